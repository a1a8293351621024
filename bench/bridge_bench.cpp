// Sequential invokes per second of a trivial command from the page, through the real bridge.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "dorv/config/context.hpp"
#include "dorv/shell/app.hpp"

namespace shell = dorv::shell;

// Builds an app with one main window, the embedded assets and the configured CSP. It answers only
// "noop", and once the page has loaded it runs a timing script in the page and prints invokes per
// second.
int main() {
  shell::AppContext context;
  context.config.identifier = "com.zyq.desktop.bench";
  context.config.csp = dorv::config::kContentSecurityPolicy;
  shell::WindowConfig main;
  main.title = "bench";
  context.config.windows.push_back(main);
  context.assets = &dorv_embedded_assets();
  shell::Builder builder;
  builder
      .invoke_handler([](shell::InvokeRequest& call) {
        // Returning false leaves every other command unhandled by this handler.
        if (call.command != "noop") return false;
        call.responder.resolve(nullptr);
        return true;
      })
      .setup([](shell::AppHandle& app) -> dorv::Status {
        WebKitWebView* view = app.webview("main");
        // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK.
        // `data` is the AppHandle passed below.
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
                           if (e != WEBKIT_LOAD_FINISHED) return;
                           // The first invoke is a warm-up outside the timing. The 4000 calls that
                           // follow are each awaited before the next, so the rate reflects
                           // complete round trips.
                           const char* body =
                               "const n = 4000; await window.__DORV__.invoke('noop', {});"
                               "const t0 = performance.now();"
                               "for (let i = 0; i < n; i++) await window.__DORV__.invoke('noop', {i});"
                               "return n / ((performance.now() - t0) / 1000);";
                           webkit_web_view_call_async_javascript_function(
                               v, body, -1, nullptr, nullptr, nullptr, nullptr,
                               +[](GObject* src, GAsyncResult* res, gpointer app) {
                                 JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                                     WEBKIT_WEB_VIEW(src), res, nullptr);
                                 // A failed script gives a null value and prints 0.
                                 std::printf("bridge: %.0f sequential invokes/s\n", value ? jsc_value_to_double(value) : 0.0);
                                 // Exiting here makes run return, so the benchmark ends once the
                                 // result is printed.
                                 static_cast<shell::AppHandle*>(app)->exit(0);
                               },
                               data);
                         }),
                         &app);
        return {};
      });
  auto app = builder.build(std::move(context));
  if (!app) return 1;
  // run expects argc/argv, so a one-element argv naming the benchmark is built here.
  char arg0[] = "bench_bridge";
  char* argv[] = {arg0, nullptr};
  return app->run(1, argv, nullptr);
}
