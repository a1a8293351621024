// Test helpers that drive a real webview from the main loop: run an async script body and get
// its JSON result, wait for a page to finish loading, run named probes one after another, and
// the start of such a test program. Header-only, used by the GUI tests of the shell and of the
// application.
#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dorv/shell/app.hpp"

namespace dorv::shell::testing {

// Call first in a GUI test's main: sets GoogleTest up and says whether to run the app (not
// when the tests are only listed, as ctest does to discover them).
inline bool init_gui_test(int& argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
  ::testing::InitGoogleTest(&argc, argv);
  return !listing;
}

using ScriptDone = std::function<void(std::string)>;

// Runs `body` as the body of an async function in `view`; hands on the JSON text of its
// result, "undefined", or "error: …" when the script threw.
inline void run_js(WebKitWebView* view, const std::string& body, ScriptDone done) {
  auto* callback = new ScriptDone(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptDone> cb(static_cast<ScriptDone*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
          (*cb)(message);
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        (*cb)(json ? json : "undefined");
        g_free(json);
        g_object_unref(value);
      },
      callback);
}

// Calls `next` once, when `view` next finishes loading.
inline void when_loaded(WebKitWebView* view, std::function<void()> next) {
  auto* fn = new std::function<void()>(std::move(next));
  g_signal_connect_data(view, "load-changed",
                        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                          if (event != WEBKIT_LOAD_FINISHED) return;
                          auto* f = static_cast<std::function<void()>*>(data);
                          if (*f) {
                            auto run = std::move(*f);
                            *f = nullptr;
                            run();
                          }
                        }),
                        fn, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                        G_CONNECT_DEFAULT);
}

// The probe running now, for the watchdog's message when a page hangs.
inline std::string running_probe;

struct Probe {
  std::string name;
  std::string body;  // an async function body; its result is recorded under `name`
};

// Runs `probes` one after another (each prefixed with `prelude`), records each result in
// `results`, then calls `finish`.
inline void run_probes(WebKitWebView* view, std::vector<Probe> probes, std::map<std::string, std::string>& results,
                       std::function<void()> finish, std::string prelude = {}) {
  struct Run {
    WebKitWebView* view;
    std::vector<Probe> probes;
    std::map<std::string, std::string>* results;
    std::function<void()> finish;
    std::string prelude;
    std::size_t next = 0;
    static void step(std::shared_ptr<Run> run) {
      if (run->next == run->probes.size()) {
        running_probe = "(after the last probe)";
        return run->finish();
      }
      const Probe& probe = run->probes[run->next];
      running_probe = probe.name;
      run_js(run->view, run->prelude + probe.body, [run, name = probe.name](std::string result) {
        (*run->results)[name] = std::move(result);
        ++run->next;
        step(run);
      });
    }
  };
  Run::step(std::make_shared<Run>(Run{view, std::move(probes), &results, std::move(finish), std::move(prelude)}));
}

// The watchdog's default: five minutes, far above what a page of short waits needs on a
// loaded machine.
inline constexpr std::chrono::seconds kPageWatchdog{300};

// Runs the app's main loop once, as the test program `name`. A watchdog ends the process
// with status 3 after `limit`, naming the probe it was in: a page that never loads must not
// hang the test run. It only catches a hang: a program whose page waits add up to more (a
// real model on a loaded machine) passes a longer limit, above the sum of its page's bounds.
// The tests' own time limit is longer, so that the watchdog speaks first.
inline void run_with_watchdog(App& app, const char* name, std::chrono::seconds limit = kPageWatchdog) {
  static long long seconds = 0;
  seconds = static_cast<long long>(limit.count());
  g_timeout_add_seconds(static_cast<guint>(seconds), +[](gpointer) -> gboolean {
    std::fprintf(stderr, "watchdog: the page did not finish within %lld s (probe: %s)\n", seconds,
                 running_probe.empty() ? "none started" : running_probe.c_str());
    std::_Exit(3);
  }, nullptr);
  std::string arg0 = name;
  char* argv[] = {arg0.data(), nullptr};
  app.run(1, argv, nullptr);
}

}  // namespace dorv::shell::testing
