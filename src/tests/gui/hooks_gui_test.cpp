// The application's hooks in the real shell and a real webview: closing "main" hides it, a
// second start of the program hands its arguments over the session bus (deep link event to
// the page, window shown again), dropped files and touchpad pinches reach the page as events,
// and setup registers the deep-link handler with the desktop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "brand/picked_paths.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/config/context.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/extensions/deep_link.hpp"
#include "lib/setup.hpp"
#include "lib/window_events.hpp"
#include "page_zoom.hpp"
#include "dorv/shell/testing/webview_script.hpp"

// Passed to posix_spawn, so the second process inherits this one's environment, including the XDG
// variables set in run_app_once.
extern char** environ;

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;
namespace fs = std::filesystem;

namespace {

using dorv::shell::testing::run_js;
using dorv::shell::testing::when_loaded;

// `ran` is set only once drive starts, and the first test asserts it before any result is trusted.
struct Record {
  bool ran = false;
  std::map<std::string, std::string> results;
};
Record record;
// Filled from /proc/self/exe in main, so second_start can launch this same binary again.
std::string self_path;
fs::path work;

// The pid keeps concurrent runs apart. The second process gets this same id through its argv,
// which is how GApplication finds the running instance.
std::string app_id() { return "dev.dorv.hookstest.p" + std::to_string(getpid()); }

shell::AppContext test_context(const std::string& id) {
  shell::AppContext context;
  context.config.identifier = id;
  context.config.product_name = "Quorvanyle";
  context.config.version = "0.5.1";
  context.config.csp = dorv::config::kContentSecurityPolicy;
  context.config.plugins.emplace("deep-link", Json{{"desktop", {{"schemes", {"zyq-desktop"}}}}});
  context.config.plugins.emplace("brand-guard", Json{{"allowedHosts", {"API.example.com"}}, {"secretKeys", {"k"}}});
  shell::WindowConfig main;
  main.label = "main";
  main.title = "untitled";
  context.config.windows.push_back(main);
  context.assets = &dorv_embedded_assets();
  return context;
}

// Both processes build with the same hooks. In the first process, single_instance's
// on_second_start is what gets the arguments a later start forwards.
shell::Builder hooked_builder(const std::vector<std::string>& args) {
  shell::Builder builder;
  builder.single_instance(app::on_second_start)
      .manage(std::make_shared<app::PickedPaths>())
      .plugin(shell::make_deep_link_extension(args))
      .on_page_load(app::on_page_load)
      .on_window_event(app::on_window_event)
      .invoke_handler([](shell::InvokeRequest&) { return false; });
  return builder;
}



// Starts this program a second time with `args`; `done` gets its exit status on the main loop.
void second_start(const std::vector<std::string>& args, std::function<void(int)> done) {
  // argv is laid out as binary, "--second-start", app id, then the links; second_start_main reads
  // the id at index 2 and the links from index 3.
  std::vector<std::string> argv_text = {self_path, "--second-start", app_id()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // When the spawn fails, `done` runs at once, synchronously, with -1.
  if (posix_spawn(&pid, self_path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return done(-1);
  auto* callback = new std::function<void(int)>(std::move(done));
  // The child watch reaps the process and calls back on the main loop once. An exit by signal is
  // reported as -1.
  g_child_watch_add(pid, +[](GPid, gint status, gpointer data) {
    std::unique_ptr<std::function<void(int)>> cb(static_cast<std::function<void(int)>*>(data));
    (*cb)(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }, callback);
}

void after(unsigned ms, std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_timeout_add(ms, +[](gpointer data) -> gboolean {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
    (*f)();
    return G_SOURCE_REMOVE;
  }, f);
}

// Builds a two-finger touchpad pinch and delivers it straight to the webview. The event holds its
// own reference to the GDK window, which gdk_event_free releases.
void pinch(WebKitWebView* view, GdkTouchpadGesturePhase phase, double scale) {
  GdkEvent* event = gdk_event_new(GDK_TOUCHPAD_PINCH);
  event->touchpad_pinch.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view))));
  event->touchpad_pinch.phase = phase;
  event->touchpad_pinch.scale = scale;
  event->touchpad_pinch.n_fingers = 2;
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(GTK_WIDGET(view), event);
  gdk_event_free(event);
}

// Double-quoted the same way as any returned string; seen() undoes the extra layer.
constexpr const char* kSeen = "return JSON.stringify(window.__seen);";

// One chain on the main loop: listeners, close, second start with one link, close again, third
// start with two links, a drop, a pinch, a read of the page, and exit.
void drive(shell::AppHandle& handle) {
  record.ran = true;
  GtkWindow* window = handle.gtk_window("main");
  WebKitWebView* view = handle.webview("main");
  record.results["title"] = gtk_window_get_title(window);
  when_loaded(view, [&handle, window, view] {
    run_js(view,
           "window.__seen = {links: [], drops: [], pinches: []};"
           "const {listen} = window.__DORV__;"
           "await listen('deep-link://new-url', (e) => window.__seen.links.push(e.payload));"
           "await listen('brand://file-drop', (e) => window.__seen.drops.push(e.payload));"
           "await listen('zoom:pinch', (e) => window.__seen.pinches.push(e.payload));"
           "return true;",
           [&handle, window, view](std::string) {
             // Closing "main" hides it (the close request arrives as an event).
             gtk_window_close(window);
             // The close request arrives as an event, so its effect is read only after a pause.
             after(200, [&handle, window, view] {
             record.results["visible_after_close"] = gtk_widget_get_visible(GTK_WIDGET(window)) ? "yes" : "no";
             // "yes" means the handle still hands out the same GtkWindow, so the close hid the
             // window rather than destroying it.
             record.results["alive_after_close"] = handle.gtk_window("main") == window ? "yes" : "no";
             second_start({"zyq-desktop://open/item?id=7"}, [&handle, window, view](int status) {
               record.results["second_status"] = std::to_string(status);
               after(300, [&handle, window, view] {
                 record.results["visible_after_second"] = gtk_widget_get_visible(GTK_WIDGET(window)) ? "yes" : "no";
                 // The name of a widget still holding a GTK grab after the window is shown again,
                 // or "none".
                 GtkWidget* grab = gtk_grab_get_current();
                 record.results["grab_after_second"] = grab ? G_OBJECT_TYPE_NAME(grab) : "none";
                 // Closing works again once the window is back.
                 gtk_window_close(window);
                 after(200, [] {});
                 while (gtk_events_pending()) gtk_main_iteration();
                 // Read after the pending events have been drained in place, so the second close
                 // has been handled.
                 record.results["visible_after_second_close"] = gtk_widget_get_visible(GTK_WIDGET(window)) ? "yes" : "no";
                 // Hidden here so that only the third start can make the window visible again.
                 gtk_widget_hide(GTK_WIDGET(window));
                 // With two links the test expects the page's link list to stay at one entry; this
                 // start only shows the window.
                 second_start({"zyq-desktop://a", "zyq-desktop://b"}, [&handle, window, view](int status2) {
                   record.results["third_status"] = std::to_string(status2);
                   after(300, [&handle, window, view] {
                     record.results["visible_after_third"] = gtk_widget_get_visible(GTK_WIDGET(window)) ? "yes" : "no";
                     // Dropped files through the window-event handler, then a pinch gesture.
                     std::ofstream(work / "dropped.wav") << "RIFF";
                     // The handler is called directly with one existing and one absent path
                     // (gone.wav is never created), and the test expects only dropped.wav in the
                     // event.
                     app::on_window_event(handle, shell::WindowEvent{shell::WindowEventKind::DragDrop, "main",
                                                                     {(work / "dropped.wav").string(),
                                                                      (work / "gone.wav").string()},
                                                                     nullptr});
                     // Scales 1.0, 1.1 and 1.21: the test expects two events of 1.1 each, the
                     // ratio between successive scales (1.1/1.0 and 1.21/1.1), and a webview zoom
                     // left at 1.0.
                     pinch(view, GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1.0);
                     pinch(view, GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.1);
                     pinch(view, GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.21);
                     pinch(view, GDK_TOUCHPAD_GESTURE_PHASE_END, 1.21);
                     after(300, [&handle, view] {
                       record.results["zoom_level"] = std::to_string(webkit_web_view_get_zoom_level(view));
                       run_js(view, kSeen, [&handle](std::string seen) {
                         record.results["seen"] = seen;
                         handle.exit(0);
                       });
                     });
                   });
                 });
               });
             });
             });
           });
  });
}

void run_app_once() {
  work = fs::temp_directory_path() / ("dorv-hooks-" + std::to_string(getpid()));
  fs::create_directories(work);
  // The XDG data and config homes point into `work`, so the desktop registration that setup
  // triggers writes there and is removed with it.
  setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  // Points at a path under `work` that is never created.
  setenv("DORV_EDGE_LLAMA_SERVER", (work / "no-llama-server").c_str(), 1);

  auto builder = hooked_builder({self_path});
  builder.setup([](shell::AppHandle& handle) -> dorv::Status {
    // A failing setup_app aborts setup with its status, and drive never runs.
    auto status = app::setup_app(handle);
    if (!status) return status;
    record.results["setup_title"] = gtk_window_get_title(handle.gtk_window("main"));
    // The scheme registration runs beside the first window; its outcome is what is checked.
    app::desktop_work_done().wait();
    // stderr is merged in, so a failed query shows up in the compared text.
    auto query = dorv::testing::run_command("xdg-mime query default x-scheme-handler/zyq-desktop 2>&1");
    record.results["xdg_mime"] = query.output;
    drive(handle);
    return {};
  });
  auto built = builder.build(test_context(app_id()));
  if (!built) return;
  dorv::shell::testing::run_with_watchdog(*built, "hooks_gui_tests");
}

// The second process: the same application id, so GApplication hands the arguments to the
// running instance and this process ends with the instance's answer.
int second_start_main(int argc, char** argv) {
  // The deep-link extension gets the binary name plus the links, without the flag and the id.
  std::vector<std::string> args = {argv[0]};
  for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
  auto built = hooked_builder(args).build(test_context(argv[2]));
  // The build failure shows up as a nonzero exit status, which second_status and third_status then
  // report.
  if (!built) return 70;
  std::vector<char*> run_argv = {argv[0]};
  for (int i = 3; i < argc; ++i) run_argv.push_back(argv[i]);
  run_argv.push_back(nullptr);
  // The application sees only the links; the value run returns becomes this process's exit status,
  // which the first instance receives in second_start.
  return built->run(static_cast<int>(run_argv.size() - 1), run_argv.data(), nullptr);
}

std::string result(const std::string& name) {
  auto it = record.results.find(name);
  return it == record.results.end() ? "(missing)" : it->second;
}

Json seen() {
  auto text = result("seen");
  // allow_exceptions is false, so unreadable text yields a discarded value rather than throwing.
  auto parsed = Json::parse(text, nullptr, false);
  if (parsed.is_string()) parsed = Json::parse(parsed.get<std::string>(), nullptr, false);
  return parsed;
}

TEST(AppHooksGui, SetupTitlesTheWindowAndRegistersTheDeepLinkHandler) {
  ASSERT_TRUE(record.ran);
  EXPECT_EQ(result("setup_title"), "Quorvanyle");
  // The default scheme handler is expected to be a desktop file named after this executable.
  EXPECT_EQ(result("xdg_mime"), fs::path(self_path).filename().string() + "-handler.desktop\n");
}

TEST(AppHooksGui, CloseHidesAndASecondStartShowsTheWindowAndForwardsTheLink) {
  EXPECT_EQ(result("visible_after_close"), "no");
  EXPECT_EQ(result("alive_after_close"), "yes");
  EXPECT_EQ(result("second_status"), "0");
  EXPECT_EQ(result("visible_after_second"), "yes");
  EXPECT_EQ(result("grab_after_second"), "none");
  EXPECT_EQ(result("visible_after_second_close"), "no");
  // A single event for the one-link start, and its payload is the list of that one URL.
  EXPECT_EQ(seen()["links"], Json::array({Json::array({"zyq-desktop://open/item?id=7"})}));
}

TEST(AppHooksGui, TwoLinksOnlyShowTheWindow) {
  EXPECT_EQ(result("third_status"), "0");
  EXPECT_EQ(result("visible_after_third"), "yes");
  EXPECT_EQ(seen()["links"].size(), 1u);
}

TEST(AppHooksGui, DroppedFilesAndPinchesReachThePage) {
  auto page = seen();
  fs::path dropped = fs::canonical(work / "dropped.wav");
  EXPECT_EQ(page["drops"], Json::array({Json::array({{{"path", dropped.string()}, {"name", "dropped.wav"}}})})) << page;
  ASSERT_EQ(page["pinches"].size(), 2u) << page;
  EXPECT_NEAR(page["pinches"][0].get<double>(), 1.1, 1e-9);
  EXPECT_NEAR(page["pinches"][1].get<double>(), 1.1, 1e-9);
  EXPECT_EQ(result("zoom_level"), "1.000000");
}

}  // namespace

int main(int argc, char** argv) {
  self_path = fs::read_symlink("/proc/self/exe").string();
  // The spawned copy takes this branch before GTK or GoogleTest starts, so it only forwards its
  // links and exits.
  if (argc >= 3 && std::strcmp(argv[1], "--second-start") == 0) return second_start_main(argc, argv);
  if (dorv::shell::testing::init_gui_test(argc, argv)) run_app_once();
  int status = RUN_ALL_TESTS();
  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing after the tests have run.
  fs::remove_all(work, ec);
  return status;
}
