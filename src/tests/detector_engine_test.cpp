// The detector's state machine as one scripted table (a fake clock, scripted probes, the
// announcements and debug lines it produces), the running detector's effects with scripted
// probes, and one end-to-end run with everything real: PulseAudio, X, threads, the shell's
// events and a notification service on a private session bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "detector/detector.hpp"
#include "detector/engine.hpp"
#include "detector_helpers.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "native_text.hpp"
#include "recording_helpers.hpp"
#include "xvfb_helpers.hpp"

namespace app = dorv::app;
using app::Announcement;
using app::DetectorEngine;
using app::MeetingWindow;
using dorv::Json;
using namespace std::chrono_literals;

namespace {

// Title first and platform second, as the detected event's payload shows.
const MeetingWindow kZoom{"Zoom Meeting", "Zoom"};

struct Step {
  enum Kind { On, Off, Deadline } kind;
  // For On and Off, the time the report is made, as milliseconds after t0.
  int at_ms;  // for Deadline: the deadline the engine must be waiting for
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::optional<MeetingWindow>> scans;  // answers of successive scans
  bool recording = false;
  std::vector<std::string> lines;
  std::vector<Announcement> announcements;
  // The state once all steps have run.
  DetectorEngine::State final_state;
};

// A detection carries the meeting it found, while kEnded carries an empty one.
Announcement detected(MeetingWindow meeting) { return {Announcement::Kind::Detected, std::move(meeting)}; }
const Announcement kEnded{Announcement::Kind::Ended, {}};

TEST(DetectorEngine, ScriptedTable) {
  using S = DetectorEngine::State;
  // The timings the table relies on: the first look comes 2000 ms after the microphone turns on,
  // and a retry follows every 1000 ms for four attempts. The end comes 10000 ms after the
  // microphone goes off, for example an off at 30000 ends at 40000.
  const std::vector<Scenario> scenarios = {
      {"on and off within the arming time: no scan, no event",
       {{Step::On, 0}, {Step::Off, 1500}},
       {},
       false,
       {"on_mic active=true from=Idle", "on_mic active=false from=Arming"},
       {},
       S::Idle},
      {"a Zoom window at the first look, then the microphone off for the cooling time",
       {{Step::On, 0}, {Step::Deadline, 2000}, {Step::Off, 30000}, {Step::Deadline, 40000}},
       {kZoom},
       false,
       {"on_mic active=true from=Idle", "try_confirm: UI inspection unavailable → Detected (ungated)",
        "on_mic active=false from=InMeeting", "cooling elapsed → Ended (notified=true)"},
       {detected(kZoom), kEnded},
       S::Idle},
      {"off for 5 s during a meeting and back: no end, no second detection",
       {{Step::On, 0}, {Step::Deadline, 2000}, {Step::Off, 10000}, {Step::On, 15000}, {Step::Off, 20000},
        {Step::On, 29000}},
       {kZoom},
       false,
       {"on_mic active=true from=Idle", "try_confirm: UI inspection unavailable → Detected (ungated)",
        "on_mic active=false from=InMeeting", "on_mic active=true from=Cooling", "on_mic active=false from=InMeeting",
        "on_mic active=true from=Cooling"},
       {detected(kZoom)},
       S::InMeeting},
      {"no window within four looks: nothing, also when the microphone goes off",
       {{Step::On, 0}, {Step::Deadline, 2000}, {Step::Deadline, 3000}, {Step::Deadline, 4000}, {Step::Deadline, 5000},
        {Step::Off, 8000}, {Step::Deadline, 18000}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       false,
       {"on_mic active=true from=Idle", "try_confirm attempt=1: no meeting window → retry",
        "try_confirm attempt=2: no meeting window → retry", "try_confirm attempt=3: no meeting window → retry",
        "try_confirm attempt=4: no meeting window → retry", "on_mic active=false from=InMeeting",
        "cooling elapsed → Ended (notified=false)"},
       {},
       S::Idle},
      {"a window only at the third look (4 s after the microphone came on)",
       {{Step::On, 0}, {Step::Deadline, 2000}, {Step::Deadline, 3000}, {Step::Deadline, 4000}},
       {std::nullopt, std::nullopt, MeetingWindow{"Meet - abc", "Google Meet"}},
       false,
       {"on_mic active=true from=Idle", "try_confirm attempt=1: no meeting window → retry",
        "try_confirm attempt=2: no meeting window → retry",
        "try_confirm: UI inspection unavailable → Detected (ungated)"},
       {detected({"Meet - abc", "Google Meet"})},
       S::InMeeting},
      {"a recording already runs: no scan, no event, also at the end",
       {{Step::On, 0}, {Step::Deadline, 2000}, {Step::Off, 3000}, {Step::Deadline, 13000}},
       {},
       true,
       {"on_mic active=true from=Idle", "try_confirm attempt=1: is_recording → no prompt",
        "on_mic active=false from=InMeeting", "cooling elapsed → Ended (notified=false)"},
       {},
       S::Idle},
      {"a repeated on keeps the arming deadline (the seed, then the watcher's first report)",
       {{Step::On, 0}, {Step::On, 900}, {Step::Deadline, 2000}},
       {kZoom},
       false,
       {"on_mic active=true from=Idle", "on_mic active=true from=Arming",
        "try_confirm: UI inspection unavailable → Detected (ungated)"},
       {detected(kZoom)},
       S::InMeeting},
      {"on while confirming keeps the attempt and deadline; off while confirming ends it",
       {{Step::On, 0}, {Step::Deadline, 2000}, {Step::On, 2500}, {Step::Deadline, 3000}, {Step::Off, 3500},
        {Step::Off, 3600}},
       {std::nullopt, std::nullopt},
       false,
       {"on_mic active=true from=Idle", "try_confirm attempt=1: no meeting window → retry",
        "on_mic active=true from=Confirming", "try_confirm attempt=2: no meeting window → retry",
        "on_mic active=false from=Confirming", "on_mic active=false from=Idle"},
       {},
       S::Idle},
      {"off repeated while cooling keeps the first deadline",
       {{Step::On, 0}, {Step::Deadline, 2000}, {Step::Off, 5000}, {Step::Off, 9000}, {Step::Deadline, 15000}},
       {kZoom},
       false,
       {"on_mic active=true from=Idle", "try_confirm: UI inspection unavailable → Detected (ungated)",
        "on_mic active=false from=InMeeting", "on_mic active=false from=Cooling", "cooling elapsed → Ended (notified=true)"},
       {detected(kZoom), kEnded},
       S::Idle},
  };

  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> lines;
    std::size_t scans = 0;
    // The ports in order are whether a recording runs, the window scan, and the debug line sink.
    // Any scan beyond the scripted answers fails an expectation and finds no window.
    DetectorEngine engine({[&] { return s.recording; },
                           [&]() -> std::optional<MeetingWindow> {
                             EXPECT_LT(scans, s.scans.size()) << "an unexpected scan";
                             return scans < s.scans.size() ? s.scans[scans++] : std::nullopt;
                           },
                           [&](std::string_view line) { lines.emplace_back(line); }});
    const auto t0 = DetectorEngine::Clock::time_point{} + 1h;
    std::vector<Announcement> announcements;
    for (const auto& step : s.steps) {
      const auto now = t0 + std::chrono::milliseconds(step.at_ms);
      std::optional<Announcement> a;
      if (step.kind == Step::Deadline) {
        // A Deadline step first asserts that the engine is waiting for exactly that time and only
        // then fires it. A mismatch ends the whole test, not just the scenario.
        ASSERT_EQ(engine.deadline(), now) << "deadline at " << step.at_ms;
        a = engine.on_deadline(now);
      } else {
        // A repeated report is passed on unchanged: the engine itself decides whether to keep its
        // deadline.
        a = engine.on_report(step.kind == Step::On, now);
      }
      if (a) announcements.push_back(*a);
    }
    EXPECT_EQ(lines, s.lines);
    EXPECT_EQ(announcements, s.announcements);
    EXPECT_EQ(scans, s.scans.size());
    EXPECT_EQ(engine.state(), s.final_state) << app::engine_state_name(engine.state());
    // Only the waiting states keep a deadline; Idle and InMeeting must have none pending.
    if (s.final_state == S::Idle || s.final_state == S::InMeeting) {
      EXPECT_EQ(engine.deadline(), std::nullopt);
    }
  }
}

// What the running detector did, through its ports.
struct Effects {
  // Ports are called from the detector's own threads while the test reads, so every access goes
  // through the mutex.
  std::mutex mutex;
  std::vector<std::string> list;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(what));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return list;
  }
};

std::vector<std::string> event_names(const dorv::shell::testing::FakeApp& fake) {
  std::vector<std::string> names;
  for (const auto& e : fake.emitted()) names.push_back(e.event);
  return names;
}

std::string notification_body(const std::string& platform) {
  std::string body = app::native_text("native.meeting_detected");
  // 10 is the length of "{platform}", the placeholder replaced by the platform name.
  body.replace(body.find("{platform}"), 10, platform);
  return body;
}

app::DetectorPorts fast_ports(Effects& effects) {
  app::DetectorPorts ports;
  // Short timings and a 20 ms watch interval keep the running tests quick. Every effect port
  // records a prefixed line into Effects, and the debug log is off.
  ports.timings = {100ms, 50ms, 300ms, 4};
  ports.watch_interval = 20ms;
  ports.open_bar = [&](dorv::shell::AppHandle&) { effects.add("bar open"); };
  ports.close_bar = [&](dorv::shell::AppHandle&) { effects.add("bar close"); };
  ports.notify = [&](std::string title, std::string body) { effects.add("notify " + title + ": " + body); };
  ports.log = [&](std::string_view line) { effects.add("log " + std::string(line)); };
  ports.debug_enabled = [] { return false; };
  return ports;
}

TEST(MeetingDetector, AnnouncementsWithTheBlockedReasonAndARecordingAtTheEnd) {
  struct Case {
    bool blocked, recording_at_end;
    std::vector<std::string> effects;
  };
  // A blocked reason still lets both events out but suppresses the bar and the notification,
  // leaving only the closing of the bar. A recording still running at the end leaves the bar open.
  const std::vector<Case> cases = {
      {false, false, {"bar open", "notify Dorv: " + notification_body("Zoom"), "bar close"}},
      {true, false, {"bar close"}},
      {false, true, {"bar open", "notify Dorv: " + notification_body("Zoom")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "blocked " << c.blocked << ", recording at end " << c.recording_at_end);
    auto fake = dorv::shell::testing::FakeApp::create();
    // The notification title stays "Dorv" even though a different product name is set here.
    fake->mutable_context().config.product_name = "Dorv Desktop";
    Effects effects;
    std::atomic<bool> mic{false}, recording{false};
    auto ports = fast_ports(effects);
    // Both capture flags follow the one switch, so the microphone looks in use by another program
    // whenever it is on.
    ports.probe_mic = [&] { return app::MicProbeAnswer(app::MicCapture{mic.load(), mic.load()}); };
    ports.scan = [] { return std::optional<MeetingWindow>(kZoom); };
    ports.is_recording = [&] { return recording.load(); };
    ports.blocked_reason = [&] { return c.blocked ? std::optional<std::string>("busy") : std::nullopt; };
    {
      auto detector = app::MeetingDetector::start(*fake, ports);
      mic = true;
      ASSERT_TRUE(dorv::test::wait_until([&] { return fake->emitted().size() == 1; }));
      // The recording flag is set before the microphone goes off, so the end already sees it.
      recording = c.recording_at_end;
      mic = false;
      ASSERT_TRUE(dorv::test::wait_until([&] { return fake->emitted().size() == 2; }));
    }
    ASSERT_EQ(event_names(*fake), (std::vector<std::string>{"meeting:detected", "meeting:ended"}));
    EXPECT_EQ(fake->emitted()[0].payload, (Json{{"active", true}, {"platform", "Zoom"}, {"title", "Zoom Meeting"}}));
    EXPECT_TRUE(fake->emitted()[1].payload.is_null());
    std::vector<std::string> done;
    for (auto& e : effects.snapshot()) {
      // Log lines are dropped, leaving the bar and notification effects in their order.
      if (!e.starts_with("log ")) done.push_back(e);
    }
    EXPECT_EQ(done, c.effects);
  }
}

TEST(MeetingDetector, UnavailableProbesSendNothingAndTheEngineStaysIdle) {
  auto fake = dorv::shell::testing::FakeApp::create();
  Effects effects;
  auto ports = fast_ports(effects);
  std::atomic<int> probes{0};
  ports.probe_mic = [&] {
    ++probes;
    // A default answer is an unavailable probe. After five of them, with a window always present,
    // nothing at all must have happened, not even a log line.
    return app::MicProbeAnswer();
  };
  ports.scan = [] { return std::optional<MeetingWindow>(kZoom); };
  {
    auto detector = app::MeetingDetector::start(*fake, ports);
    ASSERT_TRUE(dorv::test::wait_until([&] { return probes >= 5; }));
  }
  EXPECT_TRUE(fake->emitted().empty());
  EXPECT_TRUE(effects.snapshot().empty());
}

TEST(MeetingDetector, AMicrophoneInUseAtStartSeedsArming) {
  dorv::test::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ok());
  ASSERT_TRUE(pulse.add_mic_feed());
  dorv::test::RecordingStream zoom("dorv_silence", "Zoom");
  // Waits until the real probe sees the capture, so the detector's start-up check finds the
  // microphone already active.
  ASSERT_TRUE(dorv::test::wait_until([] { auto mic = app::probe_mic_capture(); return mic && mic->any; }));

  auto fake = dorv::shell::testing::FakeApp::create();
  Effects effects;
  auto ports = fast_ports(effects);
  std::atomic<int> probes{0};
  ports.probe_mic = [&probes] {  // the real probe, counted
    ++probes;
    return app::probe_mic_capture();
  };
  // With a 60 s first look, no scan can happen during the test, so only the two on reports can be
  // logged.
  ports.timings.arm = 60s;  // stays in Arming for the whole test
  auto detector = app::MeetingDetector::start(*fake, ports);
  // The seed is handled first; the watcher's first report (on) then finds Arming already.
  ASSERT_TRUE(dorv::test::wait_until([&] { return effects.snapshot().size() >= 3; }));
  // Ten more watcher rounds: any further report would have been sent in one of them.
  const int seen = probes.load();
  ASSERT_TRUE(dorv::test::wait_until([&] { return probes.load() >= seen + 10; }));
  EXPECT_EQ(effects.snapshot(),
            (std::vector<std::string>{"log start: mic already active → seeding initial mic-on",
                                      "log on_mic active=true from=Idle", "log on_mic active=true from=Arming"}));
}

// The notifications go over a session bus of the test's own, and the process keeps the first
// session bus it connected to: run alone (see `passes_in_own_process`).
TEST(MeetingDetector, EndToEndDetectedNotifiedEnded) {
  // Runs the disabled copy below on its own; the DISABLED_ prefix keeps gtest from running it in
  // ordinary runs.
  EXPECT_TRUE(dorv::test::passes_in_own_process("MeetingDetector", "EndToEndDetectedNotifiedEnded"));
}

TEST(MeetingDetector, DISABLED_EndToEndDetectedNotifiedEnded) {
  dorv::test::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ok());
  ASSERT_TRUE(pulse.add_mic_feed());
  dorv::test::NotificationPeer notifications;  // first: starting the bus unsets DISPLAY
  ASSERT_TRUE(notifications.ok());
  dorv::test::PrivateXvfb xvfb(320, 240, 24);
  ASSERT_TRUE(xvfb.ok());
  dorv::testing::ScopedEnv display("DISPLAY", xvfb.display());
  // Two X clients: a term window titled notes, and the Zoom Meeting window with pid 99 that the
  // scan is expected to find.
  dorv::test::X11Clients windows({"window", "class:term", "netname:notes", "window", "class:zoom\\x00zoom\\x00",
                                  "netname:Zoom Meeting", "pid:99"});
  ASSERT_TRUE(windows.ok());

  auto fake = dorv::shell::testing::FakeApp::create();
  fake->mutable_context().config.product_name = "Dorv Desktop";
  // Default ports are the real ones; only the bar, the timings and a counting wrapper around the
  // probe are replaced.
  app::DetectorPorts ports;  // real probes, recorder state, notifications and debug log
  Effects bar;
  ports.open_bar = [&](dorv::shell::AppHandle&) { bar.add("open"); };  // no windows in a FakeApp
  ports.close_bar = [&](dorv::shell::AppHandle&) { bar.add("close"); };
  ports.timings = {300ms, 100ms, 800ms, 4};
  ports.watch_interval = 100ms;
  std::atomic<int> probes{0};
  // The default probe is copied into the lambda before ports.probe_mic is overwritten, so the
  // wrapper calls the real probe and not itself.
  ports.probe_mic = [&probes, real = ports.probe_mic] {  // the real probe, counted
    ++probes;
    return real();
  };
  auto detector = app::MeetingDetector::start(*fake, ports);

  // Held in an optional so that reset() can release the microphone partway through the test.
  auto meeting = std::make_optional<dorv::test::RecordingStream>("dorv_mic", "Zoom");
  ASSERT_TRUE(dorv::test::wait_until([&] { return !fake->emitted().empty(); }));
  EXPECT_EQ(fake->emitted()[0].event, "meeting:detected");
  EXPECT_EQ(fake->emitted()[0].payload, (Json{{"active", true}, {"platform", "Zoom"}, {"title", "Zoom Meeting"}}));
  ASSERT_TRUE(dorv::test::wait_until([&] { return notifications.received().size() == 1; }));
  EXPECT_EQ(notifications.received()[0].summary, "Dorv");
  EXPECT_EQ(notifications.received()[0].body, notification_body("Zoom"));

  meeting.reset();  // the call ends: the microphone is released
  ASSERT_TRUE(dorv::test::wait_until([&] { return fake->emitted().size() == 2; }));
  EXPECT_EQ(fake->emitted()[1].event, "meeting:ended");
  EXPECT_EQ(bar.snapshot(), (std::vector<std::string>{"open", "close"}));
  // Three more watcher rounds: a further report would have been sent in one of them.
  const int seen = probes.load();
  ASSERT_TRUE(dorv::test::wait_until([&] { return probes.load() >= seen + 3; }));
  // Still two events and one notification: the end of the meeting sent no further notification.
  EXPECT_EQ(fake->emitted().size(), 2u);
  EXPECT_EQ(notifications.received().size(), 1u);
}

}  // namespace
