// The detector's debug log (switch, file place, line format, one append per line, the
// `detector_log` command) and the diagnostics passes with scripted probes.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/recording.hpp"
#include "detector/debug_log.hpp"
#include "detector/diagnostics.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/testing/fake_app.hpp"

namespace app = dorv::app;
namespace fs = std::filesystem;
using dorv::testing::ScopedEnv;
using dorv::testing::TempDir;

namespace {

std::string read_file(const fs::path& path) {
  // Reads the whole file byte for byte; a file that does not exist gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines without their time stamps ("HH:MM:SS.mmm ").
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A time stamp such as "14:03:07.123 " is 13 characters, with a colon at index 2 and a space
    // at index 12, so "14:03:07.123 hello" becomes "hello". A line too short for that fails the
    // expectation and is kept whole.
    EXPECT_GT(line.size(), 13u) << line;
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[12], ' ');
    out.push_back(line.size() > 13 ? line.substr(13) : line);
  }
  return out;
}

class DebugLog : public ::testing::Test {
 protected:
  // The log's expected place sits under HOME's .local/share no matter what XDG_DATA_HOME holds.
  fs::path file() const { return home.path() / ".local/share/com.zyq.desktop/detector-debug.log"; }
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  // XDG_DATA_HOME points at a folder that TheSwitch checks is never created, so the log is shown
  // not to use it.
  ScopedEnv xdg{"XDG_DATA_HOME", (home.path() / "xdg").string()};  // not consulted
};

TEST_F(DebugLog, TheSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only the exact values "true", "on" and "1" turn logging on. A different case, surrounding
  // whitespace, a trailing newline, an invalid byte, an empty value or an unset variable all leave
  // it off.
  const std::vector<Case> cases = {{"true", true},  {"on", true},   {"1", true},     {"TRUE", false},
                                   {"yes", false},  {"", false},    {" 1", false},   {"1\n", false},
                                   {"On", false},   {"\xff", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // Removing .local before each case means the file exists afterwards only if that case's log
    // call wrote it.
    fs::remove_all(home.path() / ".local");
    ScopedEnv env(app::kDetectorDebugVariable, c.value);
    EXPECT_EQ(app::detector_debug_enabled(), c.on) << c.value.value_or("(unset)");
    app::detector_debug_log("probe line");
    EXPECT_EQ(fs::exists(file()), c.on) << c.value.value_or("(unset)");
  }
  EXPECT_FALSE(fs::exists(home.path() / "xdg"));
}

TEST_F(DebugLog, FolderCreatedAndLinesAppended) {
  ScopedEnv on(app::kDetectorDebugVariable, "1");
  // The folder is absent at the start, so the first log call must create it.
  ASSERT_FALSE(fs::exists(file().parent_path()));
  app::detector_debug_log("first");
  // Non-ASCII UTF-8 text is written back unchanged.
  app::detector_debug_log("second → é");
  EXPECT_EQ(messages(read_file(file())), (std::vector<std::string>{"first", "second → é"}));
  EXPECT_EQ(app::detector_debug_log_path(), file());
}

TEST_F(DebugLog, WithoutHomeNothingIsWritten) {
  ScopedEnv on(app::kDetectorDebugVariable, "1");
  // With HOME unset, or holding a byte that is never valid UTF-8, there is no log path, and
  // logging writes nothing anywhere.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("/tmp/\xff")}) {
    ScopedEnv no_home("HOME", value);
    EXPECT_EQ(app::detector_debug_log_path(), std::nullopt);
    app::detector_debug_log("lost");
  }
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DebugLog, LineFormatInLocalTime) {
  // 2026-12-13 14:03:07.123 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797170587123));
  struct Case {
    const char* tz;
    std::string line;
  };
  // POSIX TZ offsets have the opposite sign: "XYZ-2" is two hours ahead of UTC (14 becomes 16) and
  // "ABC+10" is ten hours behind (14 becomes 04).
  for (const auto& c : {Case{"UTC0", "14:03:07.123 hello\n"}, Case{"XYZ-2", "16:03:07.123 hello\n"},
                        Case{"ABC+10", "04:03:07.123 hello\n"}}) {
    ScopedEnv tz("TZ", c.tz);
    // tzset is needed after each TZ change so the local-time conversion uses the new zone.
    tzset();
    EXPECT_EQ(app::detector_debug_line(when, "hello"), c.line) << c.tz;
  }
  // Called again after the scoped TZ has been restored, so later code sees the process's own zone.
  tzset();
  // Five milliseconds after the epoch gives ".005". substr(8) skips "HH:MM:SS", whose hour depends
  // on the local zone.
  EXPECT_EQ(app::detector_debug_line(std::chrono::system_clock::time_point(std::chrono::milliseconds(5)), "x")
                .substr(8),
            ".005 x\n");
}

TEST_F(DebugLog, EveryLineIsOneAppendAcrossThreads) {
  ScopedEnv on(app::kDetectorDebugVariable, "on");
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread writes its own letter at its own length (100 + 50·t, so thread 3 writes 250
      // 'd' characters). Any mixing of two writes would show up as a line with two letters or the
      // wrong length.
      const std::string payload(100 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) app::detector_debug_log(payload);
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = messages(read_file(file()));
  // Exactly 8 × 200 = 1600 lines must arrive, so no write can be lost or split across two lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line, std::string(line.size(), line[0])) << "interleaved line";
    EXPECT_EQ(line.size(), 100u + (line[0] - 'a') * 50u);
  }
}

TEST_F(DebugLog, TheFrontEndsLinesAreWrittenUnchanged) {
  auto fake = dorv::shell::testing::FakeApp::create();
  app::CommandContext context{"detector_log", fake, ""};
  {
    ScopedEnv off(app::kDetectorDebugVariable, std::nullopt);
    // With logging off, the command still answers null and writes nothing.
    EXPECT_EQ(app::commands::detector_log(context, "dropped"), dorv::Json(nullptr));
  }
  ScopedEnv on(app::kDetectorDebugVariable, "true");
  const std::string message = "bar opened {x} %s \xE2\x80\x94 \xF0\x9F\x94\xB4\nsecond";
  EXPECT_EQ(app::commands::detector_log(context, message), dorv::Json(nullptr));
  const std::string text = read_file(file());
  // The front end's text gets a "[js] " prefix and is otherwise written unchanged, including its
  // braces, the %s, multi-byte characters and the embedded newline.
  EXPECT_EQ(text.substr(13), "[js] " + message + "\n");
}

// Diagnostics with scripted probes.
struct Script {
  // mic must not be empty: answers are given in order, and the last one repeats, so {a, b} gives
  // a, b, b, …
  std::vector<app::MicProbeAnswer> mic;  // answers in turn; the last repeats
  std::vector<app::ClientWindow> windows;
  std::size_t mic_calls = 0, list_calls = 0;
  std::vector<std::string> lines;
  // The callbacks capture this, so the Script must outlive any diagnostics built from its ports.
  app::DiagnosticsPorts ports() {
    return {[this] { return mic[std::min(mic_calls++, mic.size() - 1)]; },
            [this] {
              ++list_calls;
              return windows;
            },
            [this](std::string_view line) { lines.emplace_back(line); }};
  }
};

TEST(DetectorDiagnostics, PassesRedactEveryWindow) {
  Script s;
  s.mic = {app::MicCapture{true, true}};
  // Each listed window appears only as a count of its scalar values, for example "zoom" 4 + 3 +
  // "Zoom Meeting" 12 = 19; the gedit window is not listed, and pids are not counted.
  s.windows = {{"zoom", "Zoom Meeting", 42},
               {"gedit", "notes.txt", {}},
               {"Firefox", "Réunion — Meet", {}},  // 7 + 3 + 14 = 24 scalar values
               {"term", "waiting room", 7}};
  app::DetectorDiagnostics diagnostics(s.ports());
  diagnostics.begin();
  for (int i = 0; i < 4; ++i) diagnostics.pass();
  const std::string probe =
      "lobby-probe mic capture: any=true other=true windows=[<redacted:19> ;; <redacted:24> ;; <redacted:19>]";
  // The session start line comes from begin(). Only the first pass adds the lobby-ax line, and
  // every pass gives one probe line.
  EXPECT_EQ(s.lines, (std::vector<std::string>{"──────── detector diagnostics session start ────────", probe,
                                               "lobby-ax SKIPPED: UI inspection permission not granted", probe,
                                               probe, probe}));
  // The first and fourth counted passes list the windows a second time.
  EXPECT_EQ(s.list_calls, 6u);
  // No line may contain any window's class or title text.
  for (const auto& line : s.lines) {
    for (const auto& w : s.windows) {
      EXPECT_EQ(line.find(w.window_class), std::string::npos) << line;
      EXPECT_EQ(line.find(w.title), std::string::npos) << line;
    }
  }
}

TEST(DetectorDiagnostics, QuietPassesAndTheAudioText) {
  struct Case {
    std::string what;
    std::vector<app::MicProbeAnswer> mic;
    std::vector<app::ClientWindow> windows;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"no microphone in use", {app::MicCapture{false, false}}, {{"zoom", "Zoom Meeting", 1}}, {}},
      {"the sound server unreachable", {std::nullopt}, {{"zoom", "Zoom Meeting", 1}}, {}},
      {"no candidate window", {app::MicCapture{true, false}}, {{"gedit", "notes", 1}}, {}},
      {"the server gone at the second probe",
       {app::MicCapture{true, false}, std::nullopt},
       {{"x", "Lobby", {}}},
       {"lobby-probe audio diagnostics unavailable (cannot reach the audio server) windows=[<redacted:9>]"}},
      {"a meeting window without a pid: no lobby-ax line",
       {app::MicCapture{true, false}},
       {{"zoom", "Zoom Meeting", std::nullopt}},
       {"lobby-probe mic capture: any=true other=false windows=[<redacted:19>]"}},
  };
  for (const auto& c : cases) {
    Script s;
    s.mic = c.mic;
    s.windows = c.windows;
    app::DetectorDiagnostics diagnostics(s.ports());
    diagnostics.pass();
    EXPECT_EQ(s.lines, c.lines) << c.what;
  }
}

}  // namespace
