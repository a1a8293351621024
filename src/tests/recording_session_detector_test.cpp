// What a recording session takes from the detector's side of the program: screenshots next to
// the recording (on a depth-24 Xvfb of the test's own) and the meeting seen at the start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "detector/mic_probe.hpp"
#include "detector_helpers.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "recording/recorder.hpp"
#include "recording/session_screenshot.hpp"
#include "recording_helpers.hpp"
#include "xvfb_helpers.hpp"

namespace app = dorv::app;
namespace fs = std::filesystem;
using dorv::Json;

namespace {

// True when the first eight bytes equal the standard PNG signature; a file shorter than that keeps
// zeros in the rest and fails.
bool is_png(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  return std::string(magic, 8) == "\x89PNG\r\n\x1a\n";
}

// Each test gets its own PulseAudio server, a 64×48 depth-24 Xvfb with DISPLAY pointing at it, a
// temporary folder and a recorder built from deps.
class SessionDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ok());
    ASSERT_TRUE(xvfb.ok());
    // A scripted microphone lets a session start without capture hardware; the shell callbacks
    // below do nothing.
    deps.start_mic = dorv::test::ScriptedMic::starter(std::make_shared<dorv::test::ScriptedMic>());
    deps.set_tray = [](dorv::shell::AppHandle&, bool) {};
    deps.open_bar = [](dorv::shell::AppHandle&) {};
    deps.close_bar = [](dorv::shell::AppHandle&) {};
    deps.finalize = [](dorv::shell::AppHandle&, const app::FinishedRecording&) {};
    // Merging always answers a fixed error.
    deps.merge = [](const fs::path&, const fs::path&, const fs::path&) -> dorv::Result<std::uint64_t> {
      return dorv::Err("test merge: not needed");
    };
  }
  // Starts a session; answers its id.
  std::string start() {
    // Recreated on each start, so a second start in one test uses a fresh recorder over the same
    // deps.
    recorder = app::Recorder::create(deps);
    auto started = recorder->start(*fake, folder().string(), std::nullopt, std::nullopt);
    EXPECT_TRUE(started) << started.error();
    // The session id from the start's JSON answer, or empty on failure so callers can assert on
    // it.
    return started ? (*started)["session_id"].get<std::string>() : "";
  }
  fs::path folder() const { return dir.path() / "rec"; }
  // The expected path of shot n: <folder>/<id>.shot-<n>.png.
  std::string shot(const std::string& id, int n) const {
    return (folder() / (id + ".shot-" + std::to_string(n) + ".png")).string();
  }
  dorv::Result<std::string> capture() {
    auto path = app::capture_session_screenshot(*recorder);
    if (!path) return dorv::Err(path.error());
    return path->string();
  }

  dorv::test::PrivatePulse pulse;
  dorv::test::PrivateXvfb xvfb{64, 48, 24};
  // Must stay declared after xvfb: members are initialised in declaration order, and this one
  // reads xvfb.display().
  dorv::testing::ScopedEnv display{"DISPLAY", xvfb.display()};
  dorv::testing::TempDir dir;
  std::shared_ptr<dorv::shell::testing::FakeApp> fake = dorv::shell::testing::FakeApp::create();
  app::RecorderDeps deps;
  // Declared last, so it is destroyed first, before the fake app and the folder it writes into.
  std::shared_ptr<app::Recorder> recorder;
};

TEST_F(SessionDetector, ScreenshotsAreNumberedAndNeverReplaceAFile) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(capture(), shot(id, n));
  EXPECT_EQ(recorder->take_screenshots(), (std::vector<std::string>{shot(id, 1), shot(id, 2), shot(id, 3)}));
  // After the drain the numbers go on: the earlier files stay as they were.
  const auto first_size = fs::file_size(shot(id, 1));
  // The drain emptied the pending list but not the counter, so numbering goes on at 4.
  EXPECT_EQ(capture(), shot(id, 4));
  EXPECT_EQ(fs::file_size(shot(id, 1)), first_size);

  // A planted file and a planted link keep their names and contents.
  std::ofstream(shot(id, 5)) << "mine";
  std::ofstream(dir.path() / "victim") << "victim";
  fs::create_symlink(dir.path() / "victim", shot(id, 7));
  // The next number goes past the highest one taken: 6 is free, but the link at 7 pushes it to 8,
  // and neither the planted file nor the link's target is written.
  EXPECT_EQ(capture(), shot(id, 8));
  std::ifstream planted(shot(id, 5));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(planted), {}), "mine");
  std::ifstream victim(dir.path() / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
  // Another session's shots and look-alike names do not count.
  std::ofstream(folder() / "rec-other.shot-50.png") << "x";
  // A different session id and a non-numeric suffix do not raise the count, so the next shot is 9.
  std::ofstream(folder() / (id + ".shot-x9.png")) << "x";
  EXPECT_EQ(capture(), shot(id, 9));
  // 5 and 7 are left out because they hold the planted text, not a capture.
  for (int n : {1, 2, 3, 4, 8, 9}) EXPECT_TRUE(is_png(shot(id, n))) << n;
  // Only the shots made since the last drain: 4, 8 and 9.
  EXPECT_EQ(recorder->take_screenshots(), (std::vector<std::string>{shot(id, 4), shot(id, 8), shot(id, 9)}));
}

TEST_F(SessionDetector, ConcurrentCapturesGetDistinctNumbers) {
  const std::string id = start();
  std::vector<std::future<dorv::Result<std::string>>> captures;
  // Four captures race on their own threads; all must succeed and together use 1 to 4 with no
  // number repeated.
  for (int i = 0; i < 4; ++i) captures.push_back(std::async(std::launch::async, [this] { return capture(); }));
  std::vector<std::string> paths;
  for (auto& c : captures) {
    auto path = c.get();
    ASSERT_TRUE(path) << path.error();
    paths.push_back(*path);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{shot(id, 1), shot(id, 2), shot(id, 3), shot(id, 4)}));
  auto pending = recorder->take_screenshots();
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, paths);
}

TEST_F(SessionDetector, FailuresAddNothing) {
  recorder = app::Recorder::create(deps);
  // With no session started, the capture fails before it touches the screen.
  auto none = app::capture_session_screenshot(*recorder);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no recording in progress");

  const std::string id = start();
  ASSERT_TRUE(capture());
  fs::remove_all(folder());
  // With the folder removed the PNG save fails, and the failed shot is not added to the pending
  // list.
  auto gone = capture();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("save png: ")) << gone.error();
  EXPECT_EQ(recorder->take_screenshots(), std::vector<std::string>{shot(id, 1)});

  // DISPLAY is unset and the folder recreated, so the X11 connection is the only step that can
  // fail, and it must leave no file behind.
  dorv::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  fs::create_directories(folder());
  auto no_x = capture();
  ASSERT_FALSE(no_x);
  EXPECT_TRUE(no_x.error().starts_with("X11 connect: ")) << no_x.error();
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_TRUE(recorder->take_screenshots().empty());
}

TEST_F(SessionDetector, TheSessionNotesTheMeetingOnScreen) {
  ASSERT_TRUE(pulse.add_mic_feed());
  // A window whose class names a meeting platform.
  dorv::test::X11Clients windows({"window", "class:Microsoft Teams", "netname:"});
  ASSERT_TRUE(windows.ok());
  {
    start();
    // No stream records a microphone yet, so the window alone yields no detected platform.
    EXPECT_EQ(recorder->status()["detected_platform"], nullptr);  // nothing records a microphone
    (void)recorder->stop(*fake);
  }
  dorv::test::RecordingStream call("dorv_mic", "Teams");
  // Waits until the probe sees a capture stream, so the next start sees it too.
  ASSERT_TRUE(dorv::test::wait_until([] { auto mic = app::probe_mic_capture(); return mic && mic->any; }));
  start();
  auto status = recorder->status();
  EXPECT_EQ(status["detected_platform"], "Microsoft Teams");
  EXPECT_EQ(status["detected_title"], "Microsoft Teams");
}

}  // namespace
