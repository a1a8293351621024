// The dispatcher and the window capabilities in the real shell under X: the program's own
// front end calls commands through the real bridge — sync, async, with a channel, with bytes,
// unknown names and shell operations that the access record refuses — and the GoogleTest cases
// check the answers the page received. The app runs once (one GTK main loop per process).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "dorv/shell/app.hpp"
#include "lib/command_table.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "page_test.hpp"

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;

namespace {

using dorv::shell::testing::run_js;
namespace gui = dorv::app::gui_testing;
using dorv::shell::testing::Probe;

std::map<std::string, std::string> results;  // probe name -> JSON text of what the page got
bool ran = false;

// A pool command that reports progress on its channel before it answers.
dorv::Result<Json> progress(const app::CommandContext&, std::uint32_t steps,
                            shell::Channel channel) {
  for (std::uint32_t i = 1; i <= steps; ++i) channel.send(Json{{"step", i}});
  return Json("finished");
}
constexpr app::CommandSpec kProbeCommands[] = {
    app::pool<&progress>("progress_probe", {"steps", "onProgress"}, "progress task failed: {}"),
};

bool handle(shell::InvokeRequest& request) {
  if (app::dispatch(kProbeCommands, request)) return true;
  return app::invoke_handler(request);
}



// `invoke` that reports a rejection as {"error": text} so every outcome is a JSON value.
constexpr const char* kCall =
    "const call = async (cmd, args) => { try { return {ok: await window.__DORV__.invoke(cmd, "
    "args)}; }"
    " catch (e) { return {error: e}; } };";

void run_app_once() {
  auto builder = gui::page_builder();
  builder.invoke_handler(handle);
  ran = gui::run_page_app(
      builder, gui::page_context("dispatchtest"), "dispatcher_gui_tests",
      [](shell::AppHandle& handle, WebKitWebView* view) {
        std::vector<Probe> probes{
            {"sync", "return await call('notify', {title: 'hi'});"},
            // A real link to a closed loopback port (nothing leaves the machine), ended again.
            {"async",
             "const r = await call('ws_connect', {url: 'ws://127.0.0.1:9/ws', token: 't', debug: 1}); "
             "await call('ws_disconnect', {}); return r;"},
            {"async_bad_channel",
             "return await call('download_model', {id: 'm', onProgress: 'abc'});"},
            {"channel",
             "const got = []; const ch = new window.__DORV__.Channel((m) => got.push(m.step));"
             "const r = await call('progress_probe', {steps: 3, onProgress: ch});"
             "return {r, got: got.slice()};"},
            {"channel_stub",
             "const ch = new window.__DORV__.Channel(() => {});"
             "return await call('download_model', {id: 'm', onProgress: ch});"},
            {"bytes_refused", "return await call('notify', new Uint8Array([1, 2]));"},
            {"bytes_accepted", "return await call('device_info', new Uint8Array([1, 2]));"},
            {"unknown_case", "return await call('Recording_status', {});"},
            {"unknown_blank", "return await call('recording_status ', {});"},
            {"acl_refused", "return await call('plugin:window|set_size', {});"},
            {"acl_admitted", "return await call('plugin:app|version', {});"},
        };
        dorv::shell::testing::run_probes(view, std::move(probes), results, [&handle] { handle.exit(0); }, kCall);
      });
}

Json result(const std::string& name) { return gui::probe_result(results, name); }

Json error(const std::string& text) { return Json{{"error", text}}; }

TEST(DispatcherGui, SyncAndAsyncCommandsAnswerThroughTheBridge) {
  ASSERT_TRUE(ran);
  EXPECT_EQ(
      result("sync"),
      error("invalid args `body` for command `notify`: command notify missing required key body"));
  EXPECT_EQ(result("async"), (Json{{"ok", nullptr}}));
  EXPECT_EQ(result("async_bad_channel"),
            error("invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"));
}

TEST(DispatcherGui, ChannelMessagesReachThePageBeforeTheAnswer) {
  auto channel = result("channel");
  EXPECT_EQ(channel["r"], (Json{{"ok", "finished"}})) << channel;
  EXPECT_EQ(channel["got"], Json::parse("[1,2,3]")) << channel;
  EXPECT_EQ(result("channel_stub"), error("unknown model id: m"));
}

TEST(DispatcherGui, BytesPayloadsAndUnknownNames) {
  EXPECT_EQ(result("bytes_refused"),
            error("invalid args `title` for command `notify`: command notify expected a value for "
                  "key title but the IPC call used a bytes payload"));
  auto accepted = result("bytes_accepted");  // a command without arguments takes any payload
  ASSERT_TRUE(accepted.contains("ok")) << accepted;
  EXPECT_EQ(accepted["ok"]["os"], "Linux (x86_64)");
  EXPECT_EQ(result("unknown_case"), error("Command Recording_status not found"));
  EXPECT_EQ(result("unknown_blank"), error("Command recording_status  not found"));
}

TEST(DispatcherGui, TheMainWindowGetsOnlyItsShellOperations) {
  EXPECT_EQ(result("acl_refused"), error("Command plugin:window|set_size not allowed by ACL"));
  EXPECT_EQ(result("acl_admitted"), (Json{{"ok", dorv::config::kVersion}}));
}

}  // namespace

int main(int argc, char** argv) {
  if (gui::init_gui_test(argc, argv)) run_app_once();
  return RUN_ALL_TESTS();
}
