// The MCP panel in the real shell under X: the user adds server-everything in the form, syncs,
// sees it running with its tools, and calls `echo` through the call form; arguments that are
// not JSON are refused in the page. One app run per process.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "dorv/shell/app.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "mcp/servers.hpp"
#include "page_test.hpp"
#include "dorv/common/testing/build_tree.hpp"

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;

namespace {

using dorv::shell::testing::Probe;
using dorv::shell::testing::run_probes;
namespace gui = dorv::app::gui_testing;

// Each probe's result, as the JSON text the page returned, under the probe's name; filled while
// the app runs and read by the tests only after the main loop has ended.
std::map<std::string, std::string> results;
bool ran = false;

// Prepended to every probe. It waits for the page's ready flag and defines `panel` and `text`.
// `text` yields null when a selector matches nothing, so the `?.startsWith` waits below keep
// polling instead of throwing.
const std::string kPrelude = gui::until_js() + R"JS(
  await until(() => document.body.dataset.ready === "true");
  const panel = document.querySelector('#panel-mcp');
  const text = (selector) => panel.querySelector(selector)?.textContent ?? null;
)JS";

// The server-everything entry script inside the source tree's node peers; the sync probe hands it
// to `node`, so it must be installed there.
std::string everything_script() {
  return std::string(::dorv::build_tree::source_dir()) +
         "/tests/peers/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

void run_app_once() {
  // Stays alive until this function returns, which is after the main loop has ended and the MCP
  // servers have been stopped.
  gui::ScopedDataHome data_home{"dorv-mcp-gui-data"};
  // The textarea gets the path and "stdio" on two lines, spliced in as a JSON-encoded string, so
  // quotes or backslashes in the path stay a valid JS literal. Each `set` dispatches an input
  // event so the form takes the value. The wait needs both the status row and the echo tool row.
  const std::string sync_probe = std::string(R"JS(
    panel.querySelector('[data-mcp-add]').click();
    const form = panel.querySelector('fieldset.mcp-server');
    const inputs = form.querySelectorAll('input');
    const set = (node, value) => { node.value = value; node.dispatchEvent(new Event('input')); };
    set(inputs[0], 'everything');   // Id
    set(inputs[1], 'Everything');   // Name
    set(inputs[2], 'node');         // Command
    set(form.querySelector('textarea'), )JS") +
                                 Json(everything_script() + "\nstdio").dump() + R"JS();
    panel.querySelector('[data-mcp-sync]').click();
    await until(() => panel.querySelector('[data-mcp-status-row="everything"]') &&
                      panel.querySelector('[data-mcp-tool="everything/echo"]'));
    const row = panel.querySelector('[data-mcp-status-row="everything"]');
    return {
      status: [...row.querySelectorAll('td')].map((td) => td.textContent),
      echo: [...panel.querySelector('[data-mcp-tool="everything/echo"]').querySelectorAll('td')].map((td) => td.textContent),
      servers: [...panel.querySelectorAll('[data-mcp-call-server] option')].map((o) => o.value),
    };
  )JS";
  auto builder = gui::page_builder();
  ran = gui::run_page_app(
      builder, gui::page_context("mcppaneltest"), "mcp_panel_gui_tests",
      [sync_probe](shell::AppHandle& handle, WebKitWebView* view) {
        // The probes depend on their order. "call" uses the server that "sync" started. "bad_json"
        // reuses the call form with an unquoted-key object, which JSON rejects. "node" only asks
        // about the runtime.
        std::vector<Probe> probes{
            {"sync", sync_probe},
            {"call",
             R"JS(
               panel.querySelector('[data-mcp-call-server]').value = 'everything';
               panel.querySelector('[data-mcp-call-server]').dispatchEvent(new Event('change'));
               panel.querySelector('[data-mcp-call-tool]').value = 'echo';
               panel.querySelector('[data-mcp-call-args]').value = '{"message": "<b>hi</b> from the panel"}';
               panel.querySelector('[data-mcp-call]').click();
               await until(() => text('[data-mcp-call-output]')?.startsWith('Echo:'));
               return {output: text('[data-mcp-call-output]'),
                       injected: panel.querySelectorAll('[data-mcp-call-output] b').length};
             )JS"},
            {"bad_json",
             R"JS(
               panel.querySelector('[data-mcp-call-args]').value = '{message: hi}';
               panel.querySelector('[data-mcp-call]').click();
               await until(() => text('[data-mcp-call-output]')?.startsWith('arguments'));
               return {output: text('[data-mcp-call-output]'),
                       error: panel.querySelector('[data-mcp-call-output]').classList.contains('error')};
             )JS"},
            {"node",
             R"JS(
               panel.querySelector('[data-mcp-runtime="node"]').click();
               await until(() => text('[data-mcp-runtime-output]')?.startsWith('node:'));
               return text('[data-mcp-runtime-output]');
             )JS"},
        };
        // Once every probe has stored its result in `results`, the callback ends the main loop.
        run_probes(view, std::move(probes), results, [&handle] { handle.exit(0); }, kPrelude);
      });
  // Stops the node process the sync started and blocks until it is done, so it does not outlive
  // the tests.
  dorv::rt::block_on(app::stop_all_mcp_servers());
}

Json result(const std::string& name) { return gui::probe_result(results, name); }

TEST(McpPanelGui, SyncShowsTheServerRunningWithItsTools) {
  ASSERT_TRUE(ran);
  Json sync = result("sync");
  ASSERT_TRUE(sync.is_object()) << results["sync"];
  // The whole status row: the server id, "yes", then an empty third cell.
  EXPECT_EQ(sync["status"], (Json{"everything", "yes", ""})) << sync;
  ASSERT_EQ(sync["echo"].size(), 4u) << sync;
  EXPECT_EQ(sync["echo"][0], "everything");
  EXPECT_EQ(sync["echo"][1], "echo");
  // The tool row's fourth cell must mention the `message` argument that the call probe fills.
  EXPECT_NE(sync["echo"][3].get<std::string>().find("\"message\""), std::string::npos) << sync;
  EXPECT_EQ(sync["servers"], Json{"everything"});
}

TEST(McpPanelGui, TheCallFormShowsTheAnswerAsText) {
  Json call = result("call");
  // The markup inside the echoed message must come back as text; `injected` counts any `b`
  // elements it created.
  EXPECT_EQ(call["output"], "Echo: <b>hi</b> from the panel") << call;
  EXPECT_EQ(call["injected"], 0);
  Json bad = result("bad_json");
  EXPECT_TRUE(bad["output"].get<std::string>().starts_with("arguments are not valid JSON: ")) << bad;
  EXPECT_EQ(bad["error"], true);
  EXPECT_TRUE(result("node").get<std::string>().starts_with("node: installed (v")) << result("node");
}

}  // namespace

int main(int argc, char** argv) {
  const bool run = gui::init_gui_test(argc, argv);
  // A write to a node child's closed pipe then fails with an error instead of ending the test
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  if (run) run_app_once();
  return RUN_ALL_TESTS();
}
