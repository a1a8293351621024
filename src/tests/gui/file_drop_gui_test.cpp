// Dragging files onto the main window, driven by a real XDND drag source in its own process
// (tests/peers/xdnd_source.cpp) against the real shell, webview and window-event handler:
// a file carried over the window and released elsewhere leaves no trace (not registered, no
// event, its drag not ended by us); a file dropped is registered and announced once.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "brand/picked_paths.hpp"
#include "dorv/config/context.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "lib/window_events.hpp"

// Last: it brings gdkx.h.
#include "xdnd_drag.hpp"
#include "dorv/common/testing/build_tree.hpp"

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;
namespace fs = std::filesystem;

namespace {

using dorv::shell::testing::run_js;
using dorv::shell::testing::when_loaded;

// Maps each step's name to what the drag source printed or what the page returned. The tests read
// it only after the main loop has ended, and a step that never ran reads as "(missing)".
std::map<std::string, std::string> results;
// A directory for this process under the temp directory, made in run_app_once and removed at the
// end of main.
fs::path work;

// Runs `fn` once on the main loop after `ms` milliseconds. The heap copy is owned by a unique_ptr
// inside the callback, so it is freed right after the one call.
void after(unsigned ms, std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_timeout_add(ms, +[](gpointer data) -> gboolean {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
    (*f)();
    return G_SOURCE_REMOVE;
  }, f);
}

// The drag source in `mode` ("hover" or "drop"); `done` gets what it printed, on the main thread.
void drag(const std::string& mode, unsigned long window, const fs::path& file, std::function<void(std::string)> done) {
  // The drag source binary is looked up in the build tree, so the test runs against the helper
  // built with it.
  dorv::app::gui_testing::run_xdnd_source(::dorv::build_tree::binary_dir() + "/tests/dorv_xdnd_source", mode, window, file,
                                          std::move(done));
}

// The page returns a string, so the callback gets that string JSON-quoted once more: an empty list
// arrives as "\"[]\"", and the tests parse it twice.
constexpr const char* kDrops = "return JSON.stringify(window.__drops);";

// Each step starts from the callback of the one before: install the listener, hover, wait, check
// the registry and the page, then drop, wait, check again, and exit.
void drive(shell::AppHandle& handle) {
  WebKitWebView* view = handle.webview("main");
  // The listener must be in place before any drag, or a drop event could reach the page unheard.
  when_loaded(view, [&handle, view] {
    run_js(view,
           "window.__drops = [];"
           "await window.__DORV__.listen('brand://file-drop', (e) => window.__drops.push(e.payload));"
           "return true;",
           [&handle, view](std::string) {
             auto registry = handle.state<app::PickedPaths>();
             // The X window id of the main window, which the external drag source targets.
             auto xid = dorv::app::gui_testing::x_window_id(handle.gtk_window("main"));
             // Both files exist before the drags, because fs::canonical in the checks throws on a
             // path that does not exist.
             std::ofstream(work / "hovered.wav") << "RIFF";
             std::ofstream(work / "dropped.wav") << "RIFF";
             // The hover runs first and the drop only after it, so the hover is checked before the
             // drop can register or announce anything.
             drag("hover", xid, work / "hovered.wav", [&handle, view, registry, xid](std::string hover) {
               results["hover"] = hover;
               // The pause gives a late reaction to the hover time to arrive, so a "no" below is
               // not just an early reading.
               after(300, [&handle, view, registry, xid] {
                 results["hover_registered"] = registry->contains(fs::canonical(work / "hovered.wav")) ? "yes" : "no";
                 run_js(view, kDrops, [&handle, view, registry, xid](std::string drops) {
                   results["drops_after_hover"] = drops;
                   drag("drop", xid, work / "dropped.wav", [&handle, view, registry](std::string drop) {
                     results["drop"] = drop;
                     // A longer pause than after the hover, so registration and the page event
                     // have both landed before they are read.
                     after(500, [&handle, view, registry] {
                       results["drop_registered"] = registry->contains(fs::canonical(work / "dropped.wav")) ? "yes" : "no";
                       run_js(view, kDrops, [&handle](std::string drops) {
                         results["drops_after_drop"] = drops;
                         // Ends the main loop, so run_with_watchdog returns and main goes on to
                         // RUN_ALL_TESTS.
                         handle.exit(0);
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
  // The pid in the directory and the identifier keeps concurrent runs of this test apart.
  work = fs::temp_directory_path() / ("dorv-drop-" + std::to_string(getpid()));
  fs::create_directories(work);
  shell::AppContext context;
  context.config.identifier = "dev.dorv.droptest.p" + std::to_string(getpid());
  context.config.product_name = "Quorvanyle";
  context.config.version = "0.5.1";
  context.config.csp = dorv::config::kContentSecurityPolicy;
  shell::WindowConfig main;
  main.label = "main";
  main.title = "drop";
  main.width = 640;
  main.height = 480;
  context.config.windows.push_back(main);
  context.assets = &dorv_embedded_assets();

  shell::Builder builder;
  // PickedPaths is managed so that handle.state finds it in drive. The real window-event handler
  // does the drop work, and no command is handled.
  builder.manage(std::make_shared<app::PickedPaths>())
      .on_window_event(app::on_window_event)
      .invoke_handler([](shell::InvokeRequest&) { return false; })
      .setup([](shell::AppHandle& handle) -> dorv::Status {
        drive(handle);
        return {};
      });
  auto built = builder.build(std::move(context));
  // On a failed build nothing runs, so every result reads "(missing)" and the tests fail.
  if (!built) return;
  dorv::shell::testing::run_with_watchdog(*built, "file_drop_gui_tests");
}

std::string result(const std::string& name) {
  auto it = results.find(name);
  return it == results.end() ? "(missing)" : it->second;
}

TEST(FileDropGui, AFileCarriedOverTheWindowLeavesNoTrace) {
  // WebKit asked for the data while the file passed over: the case that must not count.
  EXPECT_NE(result("hover").find("data-request"), std::string::npos) << result("hover");
  EXPECT_NE(result("hover").find("status"), std::string::npos) << result("hover");
  EXPECT_EQ(result("hover").find("finished"), std::string::npos) << "our code ended the drag:\n" << result("hover");
  EXPECT_NE(result("hover").find("done"), std::string::npos) << result("hover");
  EXPECT_EQ(result("hover_registered"), "no");
  // The empty list, quoted twice as described at kDrops: the hover announced nothing.
  EXPECT_EQ(result("drops_after_hover"), "\"[]\"");
}

TEST(FileDropGui, ADroppedFileIsRegisteredAndAnnouncedOnce) {
  // The drag source's report that the window took the drop.
  EXPECT_NE(result("drop").find("finished accepted=1"), std::string::npos) << result("drop");
  EXPECT_EQ(result("drop_registered"), "yes");
  fs::path dropped = fs::canonical(work / "dropped.wav");
  auto drops = Json::parse(Json::parse(result("drops_after_drop")).get<std::string>());
  // Exactly one event, whose payload is a list of one {path, name} entry for the canonical path.
  EXPECT_EQ(drops, Json::array({Json::array({{{"path", dropped.string()}, {"name", "dropped.wav"}}})})) << drops;
}

}  // namespace

int main(int argc, char** argv) {
  // The tests run even when init_gui_test declines, and then they fail on missing results.
  if (dorv::shell::testing::init_gui_test(argc, argv)) run_app_once();
  int status = RUN_ALL_TESTS();
  std::error_code ec;
  // The error_code form keeps a failed removal, or one of a `work` that was never set, from
  // throwing.
  fs::remove_all(work, ec);
  return status;
}
