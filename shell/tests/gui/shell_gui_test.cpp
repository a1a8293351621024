// The shell in a real WebKit webview under X: page served from the embedded table under the
// policy header, commands through the real bridge, channels, events and the origin check.
// The app runs once (GTK allows one main loop per process); the cases check its record.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "dorv/common/runtime.hpp"
#include "dorv/config/context.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/testing/webview_script.hpp"

using dorv::Json;
namespace shell = dorv::shell;

namespace {

using dorv::shell::testing::run_js;
using dorv::shell::testing::when_loaded;
using dorv::shell::testing::Probe;
using dorv::shell::testing::run_probes;

struct Record {
  bool ran = false;
  std::string title;
  int width = 0, height = 0;
  std::map<std::string, std::string> results;  // probe name -> JSON text of its outcome
  std::atomic<int> echo_calls{0};
};
Record record;

// Binds `fd` to a free loopback port and returns the port.
int bind_to_loopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A loopback HTTP server: the foreign origin's page for every path but two; "/slow" is a page
// whose image "/never" is never answered (the connection is held until the server ends).
class ForeignPageServer {
 public:
  ForeignPageServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    port_ = bind_to_loopback(fd_);
    listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[4096];
        ssize_t got = read(client, buffer, sizeof buffer - 1);
        std::string request(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
        if (request.starts_with("GET /never")) {
          held_.push_back(client);  // never answered: the page that asked never finishes loading
          continue;
        }
        std::string body = request.starts_with("GET /slow")
                               ? "<!doctype html><title>slow</title><img src=\"/never\">"
                               : "<!doctype html><title>foreign</title><p>not the app</p>";
        std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!write(client, response.data(), response.size());
        close(client);
      }
    });
  }
  ~ForeignPageServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int client : held_) close(client);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;  // only the server's thread touches it until the join
  std::thread thread_;
};



// "window+view" with each part shown or not, e.g. "window:yes view:no".
std::string visibility(GtkWidget* window, GtkWidget* view) {
  return std::string("window:") + (gtk_widget_get_visible(window) ? "yes" : "no") +
         " view:" + (gtk_widget_get_visible(view) ? "yes" : "no");
}

// A loopback port nothing listens on (bound, read, closed).
int closed_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = bind_to_loopback(fd);
  close(fd);
  return port;
}

constexpr std::size_t kBinaryFileSize = 3 * 1024 * 1024 + 7;

// The checksum the page computes over a binary answer.
unsigned checksum(std::size_t size) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum = (sum * 31 + static_cast<unsigned>(i % 251)) % 65521;
  return sum;
}

void open_foreign_window(shell::AppHandle& app);
void open_slow_window(shell::AppHandle& app);

bool handle(shell::InvokeRequest& call) {
  if (call.command == "echo") {
    ++record.echo_calls;
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload)) {
      call.responder.resolve("bytes:" + std::to_string(bytes->size()));
    } else {
      call.responder.resolve(std::get<Json>(call.payload));
    }
    return true;
  }
  if (call.command == "fail") {
    call.responder.reject("fail: no such thing");
    return true;
  }
  if (call.command == "stream") {
    // Messages sent from another thread, then the answer: all messages arrive first.
    auto text = std::get<Json>(call.payload).value("onMessage", "");
    auto id = std::stoull(text.substr(std::strlen(shell::kChannelPrefix)));
    auto channel = call.channel(id);
    auto responder = call.responder;
    std::thread([channel, responder] {
      for (int i = 0; i < 3; ++i) channel.send(Json{{"n", i}});
      responder.resolve("done");
    }).detach();
    return true;
  }
  if (call.command == "binary") {
    call.responder.resolve_binary(shell::BinaryAnswer(std::vector<std::uint8_t>{0, 1, 255}));
    return true;
  }
  if (call.command == "binary_file") {
    // A file answer: streamed from an open file (already unlinked) as WebKit reads it.
    char name[] = "/tmp/dorv-binary-XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    std::vector<std::uint8_t> bytes(kBinaryFileSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    (void)!write(fd, bytes.data(), bytes.size());
    lseek(fd, 0, SEEK_SET);
    call.responder.resolve_binary(shell::BinaryAnswer(fd, bytes.size()));
    return true;
  }
  if (call.command == "emit") {
    call.app->emit("probe:event", Json::array({1, "two"}));
    call.responder.resolve(nullptr);
    return true;
  }
  return false;
}

void run_app_once() {
  shell::AppContext context;
  context.config.identifier = "com.zyq.desktop.shelltest";
  context.config.product_name = "Quorvanyle";
  context.config.version = "0.5.1";
  context.config.csp = dorv::config::kContentSecurityPolicy;
  shell::WindowConfig main;
  main.label = "main";
  main.title = "Quorvanyle";
  main.width = 1360;
  main.height = 820;
  main.min_width = 880;
  main.min_height = 560;
  context.config.windows.push_back(main);
  context.assets = &dorv_embedded_assets();

  shell::Builder builder;
  shell::Extension exit_watch;
  exit_watch.name = "exit-watch";
  exit_watch.on_run_event = [](shell::AppHandle&, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::Exit) record.results["exit_event"] = std::to_string(event.exit_code);
  };
  builder.plugin(std::move(exit_watch));
  builder.invoke_handler(handle).setup([](shell::AppHandle& app) -> dorv::Status {
    record.ran = true;
    GtkWindow* window = app.gtk_window("main");
    record.title = gtk_window_get_title(window);
    gtk_window_get_size(window, &record.width, &record.height);
    WebKitWebView* view = app.webview("main");
    // Before its page commits, a visible window is on screen without its web view.
    record.results["shown_before_commit"] = visibility(GTK_WIDGET(window), GTK_WIDGET(view));
    when_loaded(view, [&app, view, window] {
      record.results["shown_after_load"] = visibility(GTK_WIDGET(window), GTK_WIDGET(view));
      record.results["focus_on_view"] = gtk_window_get_focus(window) == GTK_WIDGET(view) ? "yes" : "no";
      std::vector<Probe> probes{
          // The page's own inline script carries a hash source; one added later has none.
          {"hashed_inline_ran", "return window.inlineRan === true;"},
          // An inline script runs as it is inserted, or the policy refuses it and says so with
          // a violation event: the answer is read once that event came (or the script ran).
          {"inline_blocked",
           "let refused = false;"
           "document.addEventListener('securitypolicyviolation', (e) => {"
           " if (e.violatedDirective.startsWith('script-src')) refused = true; });"
           "const s = document.createElement('script'); s.textContent = 'window.lateInline = true;';"
           "document.head.append(s);"
           "for (let i = 0; i < 3000 && !refused && window.lateInline !== true; i++)"
           " await new Promise((r) => setTimeout(r, 20));"
           "return window.lateInline === true ? 'ran' : refused ? 'blocked' : 'neither ran nor refused';"},
          {"module_ran", "return window.moduleRan === true;"},
          {"echo", "return await window.__DORV__.invoke('echo', {a: 1, s: 'x'});"},
          {"error", "try { await window.__DORV__.invoke('fail', {}); return 'resolved'; } catch (e) { return e; }"},
          {"unknown", "try { await window.__DORV__.invoke('nope', {}); return 'resolved'; } catch (e) { return e; }"},
          {"bytes", "return await window.__DORV__.invoke('echo', new Uint8Array([1, 2, 3]));"},
          {"binary",
           "const i = window.__DORV__.invoke; const a = await i('binary', {}); const b = await i('binary_file', {});"
           "let sum = 0; for (const x of b) sum = (sum * 31 + x) % 65521;"
           "return {small: a instanceof Uint8Array ? Array.from(a) : 'not bytes',"
           " file: b instanceof Uint8Array, length: b.length, sum};"},
          {"not_json",
           "const r = await fetch('ipc://localhost/echo', {method: 'POST', body: '{not json'});"
           "return {status: r.status, body: await r.json()};"},
          {"channel",
           "const got = []; const ch = new window.__DORV__.Channel((m) => got.push(m.n));"
           "const answer = await window.__DORV__.invoke('stream', {onMessage: ch});"
           "return {answer, got: got.slice()};"},
          {"event",
           "let seen = null; await window.__DORV__.listen('probe:event', (e) => { seen = e.payload; });"
           "await window.__DORV__.invoke('emit', {});"
           "for (let i = 0; i < 3000 && seen === null; i++) await new Promise((r) => setTimeout(r, 20));"
           "return seen;"},
          {"builtins",
           "const i = window.__DORV__.invoke; let heard = null;"
           "await window.__DORV__.listen('probe:page', (e) => { heard = e.payload; });"
           "await i('plugin:event|emit', {event: 'probe:page', payload: {k: 1}});"
           "for (let n = 0; n < 3000 && heard === null; n++) await new Promise((r) => setTimeout(r, 20));"
           "let unsupported; try { await i('plugin:menu|new', {}); } catch (e) { unsupported = e; }"
           "return {version: await i('plugin:app|version'), title: await i('plugin:window|title'),"
           " size: await i('plugin:window|inner_size'), all: await i('plugin:window|get_all_windows'),"
           " base: await i('plugin:path|basename', {path: '/a/b.wav'}), heard, unsupported};"},
      };
      run_probes(view, std::move(probes), record.results, [&app] {
        // A page that cannot load still brings its view in (with the engine's error page).
        shell::WindowConfig unreachable;
        unreachable.label = "unreachable";
        unreachable.title = "unreachable";
        unreachable.url = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/";
        if (!app.create_window(unreachable)) {
          app.exit(0);
          return;
        }
        static std::function<void()> after_failure;
        after_failure = [&app] { open_slow_window(app); };
        g_signal_connect(app.webview("unreachable"), "load-failed",
                         G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent, gchar*, GError*, gpointer) -> gboolean {
                           record.results["unreachable_view_shown"] = gtk_widget_get_visible(GTK_WIDGET(v)) ? "yes" : "no";
                           if (after_failure) std::exchange(after_failure, nullptr)();
                           return FALSE;
                         }),
                         nullptr);
      });
    });
    return {};
  });
  auto app = builder.build(std::move(context));
  if (!app) return;
  dorv::shell::testing::run_with_watchdog(*app, "shell_gui_tests");
}

ForeignPageServer& foreign_server() {
  static ForeignPageServer server;
  return server;
}

// A page that commits but never finishes loading (an image that never comes): its view joins
// the window half a second after the commit.
void open_slow_window(shell::AppHandle& app) {
  shell::WindowConfig slow;
  slow.label = "slow";
  slow.title = "slow";
  slow.url = "http://127.0.0.1:" + std::to_string(foreign_server().port()) + "/slow";
  if (!app.create_window(slow)) {
    app.exit(0);
    return;
  }
  struct Watch {
    shell::AppHandle* app;
    gint64 committed_at = 0;
    gint64 shown_after_ms = 0;  // when the poll first saw the view shown
  };
  auto* watch = new Watch{&app};
  g_signal_connect(app.webview("slow"), "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto* w = static_cast<Watch*>(data);
                     w->committed_at = g_get_monotonic_time();
                     record.results["slow_view_at_commit"] = gtk_widget_get_visible(GTK_WIDGET(v)) ? "yes" : "no";
                     // The yardstick: a timer of four times the view's half second, added after
                     // the window's own at the same commit. A late main loop runs both late and
                     // the window's first, so the view is shown when this one runs unless the
                     // window waits far longer than half a second.
                     g_timeout_add(2000, +[](gpointer data) -> gboolean {
                       auto* view = static_cast<WebKitWebView*>(data);
                       record.results["slow_view_at_yardstick"] = gtk_widget_get_visible(GTK_WIDGET(view)) ? "yes" : "no";
                       g_object_unref(view);
                       return G_SOURCE_REMOVE;
                     }, g_object_ref(v));
                     g_timeout_add(20, +[](gpointer data) -> gboolean {
                       auto* w = static_cast<Watch*>(data);
                       auto waited_ms = (g_get_monotonic_time() - w->committed_at) / 1000;
                       bool shown = gtk_widget_get_visible(GTK_WIDGET(w->app->webview("slow")));
                       if (shown && !w->shown_after_ms) w->shown_after_ms = waited_ms;
                       // Until the view is shown and the yardstick has run; the bound only ends a
                       // page that hangs.
                       const bool yardstick = record.results.count("slow_view_at_yardstick") > 0;
                       if ((!shown || !yardstick) && waited_ms < 60000) return G_SOURCE_CONTINUE;
                       if (shown) waited_ms = w->shown_after_ms;
                       record.results["slow_view_shown_after_ms"] = shown ? std::to_string(waited_ms) : "never";
                       open_foreign_window(*w->app);
                       delete w;
                       return G_SOURCE_REMOVE;
                     }, w);
                   }),
                   watch);
}

// The foreign origin: a page from a loopback web server in another window.
void open_foreign_window(shell::AppHandle& app) {
  ForeignPageServer& foreign = foreign_server();
  shell::WindowConfig other;
  other.label = "foreign";
  other.title = "foreign";
  other.url = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/";
  if (!app.create_window(other)) {
    app.exit(0);
    return;
  }
  WebKitWebView* foreign_view = app.webview("foreign");
  when_loaded(foreign_view, [&app, foreign_view] {
    int before = record.echo_calls.load();
    run_js(foreign_view,
           "try { const r = await fetch('ipc://localhost/echo', {method: 'POST', body: '{}'});"
           "return 'status ' + r.status; } catch (e) { return 'failed'; }",
           [before](std::string result) {
             record.results["foreign"] = result;
             record.results["foreign_echo_calls"] = std::to_string(record.echo_calls.load() - before);
             // The run ends the way a session manager ends the program: SIGTERM, which
             // must still lead to the Exit event rather than end the process on the spot.
             ::kill(::getpid(), SIGTERM);
           });
  });
}

std::string result(const std::string& name) {
  auto it = record.results.find(name);
  return it == record.results.end() ? "(missing)" : it->second;
}

TEST(ShellGui, MainWindowHasTheConfiguredTitleAndSize) {
  ASSERT_TRUE(record.ran);
  EXPECT_EQ(record.title, "Quorvanyle");
  EXPECT_EQ(record.width, 1360);
  EXPECT_EQ(record.height, 820);
}

// The window shows at once; its view joins it when the page has loaded, takes the focus the
// window would have given it, and joins it too when the page fails or keeps loading.
TEST(ShellGui, AVisibleWindowShowsAtOnceAndItsViewWhenThePageHasLoaded) {
  EXPECT_EQ(result("shown_before_commit"), "window:yes view:no");
  EXPECT_EQ(result("shown_after_load"), "window:yes view:yes");
  EXPECT_EQ(result("focus_on_view"), "yes");
  EXPECT_EQ(result("unreachable_view_shown"), "yes");
  // A page that never finishes loading: its view comes half a second after the commit.
  EXPECT_EQ(result("slow_view_at_commit"), "no");
  auto waited = result("slow_view_shown_after_ms");
  ASSERT_NE(waited.find_first_not_of("0123456789"), 0u) << waited;
  EXPECT_GE(std::stoi(waited), 450);
  EXPECT_EQ(result("slow_view_at_yardstick"), "yes") << "the view waited far longer than half a second";
}

TEST(ShellGui, PolicyBlocksUnhashedInlineScriptAndAllowsModules) {
  EXPECT_EQ(result("hashed_inline_ran"), "true");
  EXPECT_EQ(result("inline_blocked"), "\"blocked\"");
  EXPECT_EQ(result("module_ran"), "true");
}

TEST(ShellGui, CommandsRoundTripThroughTheBridge) {
  EXPECT_EQ(result("echo"), R"({"a":1,"s":"x"})");
  EXPECT_EQ(result("error"), "\"fail: no such thing\"");
  EXPECT_EQ(result("unknown"), "\"Command nope not found\"");
  EXPECT_EQ(result("bytes"), "\"bytes:3\"");
  auto not_json = Json::parse(result("not_json"));
  EXPECT_EQ(not_json["status"], 400);
  EXPECT_TRUE(not_json["body"].get<std::string>().starts_with("ipc: the request body is not JSON")) << not_json;
}

TEST(ShellGui, BinaryAnswersArriveAsBytes) {
  // Compared as values: the page's JSON writer orders keys its own way.
  EXPECT_EQ(nlohmann::json::parse(result("binary")),
            (nlohmann::json{{"small", {0, 1, 255}}, {"file", true}, {"length", kBinaryFileSize}, {"sum", checksum(kBinaryFileSize)}}));
}

TEST(ShellGui, ChannelMessagesArriveBeforeTheAnswer) {
  // Compared as values: the page's JSON writer orders keys its own way.
  EXPECT_EQ(nlohmann::json::parse(result("channel")), nlohmann::json::parse(R"({"answer":"done","got":[0,1,2]})"));
}

TEST(ShellGui, EventsReachListeners) { EXPECT_EQ(result("event"), R"([1,"two"])"); }

TEST(ShellGui, ShellOwnCommandFamilies) {
  // Compared as values: the page's JSON writer orders keys its own way.
  EXPECT_EQ(nlohmann::json::parse(result("builtins")),
            nlohmann::json::parse(R"({"version":"0.5.1","title":"Quorvanyle","size":{"width":1360,"height":820},"all":["main"],)"
            R"("base":"b.wav","heard":{"k":1},"unsupported":"plugin:menu|new: not supported"})"));
}

TEST(ShellGui, ForeignOriginNeverReachesCommands) {
  EXPECT_NE(result("foreign"), "\"(missing)\"");
  EXPECT_EQ(result("foreign_echo_calls"), "0");
}

}  // namespace

TEST(ShellGui, ATerminationSignalEndsTheRunThroughItsExitEvent) { EXPECT_EQ(result("exit_event"), "0"); }

int main(int argc, char** argv) {
  if (dorv::shell::testing::init_gui_test(argc, argv)) run_app_once();
  return RUN_ALL_TESTS();
}
