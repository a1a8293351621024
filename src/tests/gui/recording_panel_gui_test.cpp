// The Recording panel in the real shell: the page lists the input devices, starts a session through the bridge (scripted
// microphone, a PulseAudio server of the test's own), shows the live "recording:state", mutes
// the microphone and stops; this build's merge seam keeps both capture files and the page
// shows its error as text. The app runs once.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "dorv/shell/app.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "recording/recorder.hpp"
#include "recording_helpers.hpp"
#include "page_test.hpp"

using dorv::Json;
namespace fs = std::filesystem;
namespace shell = dorv::shell;
namespace app = dorv::app;

namespace {

using dorv::shell::testing::run_js;
namespace gui = dorv::app::gui_testing;

// Holds the text the drive script answered, parsed only once the app has exited; it stays empty
// when the run never reached the script's answer.
std::string page_state;
// Set from run_page_app, so the test can fail first when the app's setup never ran, before reading
// anything else.
bool ran = false;
// Made in main before the run, so the script can be given its path and the test can look at the
// files there after the app exits.
std::unique_ptr<dorv::testing::TempDir> folder;

// Waits on both the state text and the start answer because either may arrive first; the stop
// likewise waits for "idle" and an answer that begins with "{". The token FOLDER is replaced
// before the script runs.
constexpr const char* kDrive = R"JS(
  const until = async (test) => {
    for (let i = 0; i < 2400 && !test(); i++) await new Promise((r) => setTimeout(r, 25));
    return test();
  };
  await until(() => document.body.dataset.ready === "true");
  const panel = document.getElementById("panel-recording");
  const state = () => panel.querySelector("[data-recording-state]").textContent;
  const out = () => panel.querySelector("[data-recording-out]").textContent;
  const mutes = () => panel.querySelector("[data-recording-mutes]").textContent;
  const select = panel.querySelector("select[name=inputDevice]");
  await until(() => select.options.length > 1);
  const devices = [...select.options].map((o) => `${o.value}|${o.dataset.default ?? ""}|${o.textContent}`);
  const deviceChoice = select.value;
  panel.querySelector("input[name=outputDir]").value = FOLDER;
  panel.querySelector("input[name=title]").value = "Panel test";
  panel.querySelector("[data-action=recording-start]").click();
  // The event may come before the answer: wait for both.
  const recording = await until(() => state().startsWith("recording") && out().includes("session_id"));
  const started = out();
  const stateText = state();
  [...panel.querySelectorAll("button")].find((b) => b.textContent === "Mute microphone").click();
  const muted = await until(() => mutes().startsWith("microphone muted"));
  await new Promise((r) => setTimeout(r, 300));
  panel.querySelector("[data-action=recording-stop]").click();
  const idle = await until(() => state() === "idle" && out().startsWith("{"));
  return {devices, deviceChoice, recording, started, stateText, muted, idle, stopped: out(),
          stopError: panel.querySelector("[data-recording-out]").classList.contains("error")};
)JS";

// Runs the app once; the page drive ends the run itself, after the script's answer.
void run_app_once() {
  auto builder = gui::page_builder();
  ran = gui::run_page_app(
      builder, gui::page_context("recpaneltest"), "recording_panel_gui_tests",
      [](shell::AppHandle& handle, WebKitWebView* view) {
        std::string script = kDrive;
        // "FOLDER" is six characters, hence the 6 below; dumping the path as JSON quotes and
        // escapes it, so it lands as a valid JS string literal.
        auto at = script.find("FOLDER");
        script.replace(at, 6, Json(folder->path().string()).dump());
        // Exits only after the answer comes back, so the stop and its files are done before the
        // test looks at them.
        run_js(view, script, [&handle](std::string state) {
          page_state = std::move(state);
          handle.exit(0);
        });
      });
}

TEST(RecordingPanelGui, StartsAndStopsThroughTheBridge) {
  ASSERT_TRUE(ran);
  // Parsed without exceptions: bad text gives a non-object, and the assertion prints the raw
  // answer instead.
  Json state = Json::parse(page_state, nullptr, false);
  ASSERT_TRUE(state.is_object()) << page_state;
  // The device list: the default entry first, then ALSA's devices with the default marked.
  ASSERT_TRUE(state["devices"].is_array()) << state;
  // The default entry has an empty value, no data-default mark and the text "(default device)".
  EXPECT_EQ(state["devices"][0], "||(default device)");
  bool default_marked = false;
  // Any entry may carry the mark; the loop only asks that one of them does.
  for (const auto& entry : state["devices"]) {
    default_marked |= entry.get<std::string>().starts_with("Alsa:default|true|") &&
                      entry.get<std::string>().ends_with("(Alsa:default) [default]");
  }
  EXPECT_TRUE(default_marked) << state["devices"];
  EXPECT_EQ(state["deviceChoice"], "");  // no inputDevice: the default
  ASSERT_EQ(state["recording"], true) << state;
  // The start answer is itself JSON text inside the page's output, so it is parsed again.
  Json started = Json::parse(state["started"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(started.is_object()) << state["started"];
  const std::string id = started["session_id"];
  EXPECT_EQ(started["channels"], 2);
  EXPECT_EQ(started["sample_rate"], 16000);
  // The live state text must name the same session the start answered with.
  EXPECT_NE(state["stateText"].get<std::string>().find(id), std::string::npos) << state["stateText"];
  EXPECT_EQ(state["muted"], true);
  EXPECT_EQ(state["idle"], true) << state;
  EXPECT_EQ(state["stopError"], false);
  // The stop merges both captures into one stereo file and removes them.
  const fs::path dir = folder->path();
  Json stopped = Json::parse(state["stopped"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(stopped.is_object()) << state["stopped"];
  EXPECT_EQ(stopped["session_id"], id);
  EXPECT_EQ(stopped["wav_path"], (dir / (id + ".wav")).string());
  EXPECT_TRUE(fs::exists(dir / (id + ".wav")));
  EXPECT_FALSE(fs::exists(dir / (id + ".mic.wav")));
  EXPECT_FALSE(fs::exists(dir / (id + ".sys.wav")));
}

}  // namespace

// The PulseAudio server and the scripted microphone are set up before the app starts, so the
// process recorder uses them; if the server failed, the app never runs and the test fails on ran.
int main(int argc, char** argv) {
  const bool run = gui::init_gui_test(argc, argv);
  std::unique_ptr<dorv::test::PrivatePulse> pulse;
  if (run) {
    pulse = std::make_unique<dorv::test::PrivatePulse>();
    folder = std::make_unique<dorv::testing::TempDir>("dorv-recpanel");
    auto deps = app::RecorderDeps::program();
    deps.start_mic = dorv::test::ScriptedMic::starter(std::make_shared<dorv::test::ScriptedMic>());
    app::set_process_recorder_deps(std::move(deps));
    if (pulse->ok()) run_app_once();
  }
  return RUN_ALL_TESTS();
}
