// Shared by the application's GUI tests that drive the main page in the real shell under X.
// Each such test program runs the app once (GTK allows one main loop per process), records
// what the page showed, and its GoogleTest cases then check the record. Header only; builds
// on the shell's webview script helpers (dorv/shell/testing/webview_script.hpp).
#pragma once

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "brand/picked_paths.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/config/capabilities.hpp"
#include "dorv/config/context.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/asset_table.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "lib/dispatcher.hpp"

namespace dorv::app::gui_testing {

using shell::testing::init_gui_test;

// XDG_DATA_HOME in a fresh temporary folder for one scope, so that one run's app data never
// meets another's.
struct ScopedDataHome {
  explicit ScopedDataHome(const char* prefix) : dir(prefix), env("XDG_DATA_HOME", dir.path().string()) {}
  dorv::testing::TempDir dir;
  dorv::testing::ScopedEnv env;
};

// The app's context in a test: the embedded front end and the shipped access record, under an
// identifier of the run's own ("dev.dorv.<name>.p<pid>"): the app is single-instance on the
// session bus, and tests running in parallel must not meet there.
inline shell::AppContext page_context(const std::string& name) {
  auto context = dorv::config::generate_context(&dorv_embedded_assets());
  context.config.identifier = "dev.dorv." + name + ".p" + std::to_string(getpid());
  context.access = dorv::config::build_access_record();
  return context;
}

// A builder set up as the app's own for its page: the picked-path registry and the app's
// command handler. A test adds its own state, plugins and hooks (and may replace the handler).
inline shell::Builder page_builder() {
  shell::Builder builder;
  builder.manage(std::make_shared<PickedPaths>()).invoke_handler(invoke_handler);
  return builder;
}

using PageLoaded = std::function<void(shell::AppHandle&, WebKitWebView*)>;
using BeforeLoad = std::function<void(shell::AppHandle&)>;

// Builds the app from `builder` and runs it once as the program `program`: in the app's setup,
// `before_load` (what the page must find when it loads), then `loaded` once the main page has
// loaded; `loaded` drives the page and ends the run with handle.exit(0). The shell's watchdog
// ends a run that hangs after `watchdog`. Answers whether the app's setup ran.
inline bool run_page_app(shell::Builder& builder, shell::AppContext context, const char* program, PageLoaded loaded,
                         BeforeLoad before_load = {},
                         std::chrono::seconds watchdog = shell::testing::kPageWatchdog) {
  bool ran = false;
  builder.setup([&ran, loaded = std::move(loaded), before_load = std::move(before_load)](
                    shell::AppHandle& handle) -> dorv::Status {
    ran = true;
    if (before_load) before_load(handle);
    WebKitWebView* view = handle.webview("main");
    shell::testing::when_loaded(view, [&handle, view, loaded] { loaded(handle, view); });
    return {};
  });
  auto built = builder.build(std::move(context));
  if (!built) return ran;
  shell::testing::run_with_watchdog(*built, program, watchdog);
  return ran;
}

// The page script's `until(test)`: polls test() every 25 ms, `tries` times at most, and
// answers its last value. The default, a minute's worth, only ends a page that never gets there:
// a loaded machine is given all the time it needs.
inline std::string until_js(int tries = 2400) {
  return "\n  const until = async (test) => {\n    for (let i = 0; i < " + std::to_string(tries) +
         " && !test(); i++) await new Promise((r) => setTimeout(r, 25));\n    return test();\n  };\n";
}

// What the probe `name` recorded, as JSON; "(missing)" when it never ran.
inline Json probe_result(const std::map<std::string, std::string>& results, const std::string& name) {
  auto it = results.find(name);
  if (it == results.end()) return "(missing)";
  return Json::parse(it->second, nullptr, false);
}

}  // namespace dorv::app::gui_testing
