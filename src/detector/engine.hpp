// The meeting detector's state machine: microphone reports and deadlines in, announcements
// out.
//
// The microphone must stay on for `arm` (2 s) before the engine looks for a meeting window; it
// looks up to `attempts` (4) times, `retry` (1 s) apart, while the microphone stays on. The
// first window found is announced once ("Detected"); a meeting ends after the microphone has
// been off for `cooling` (10 s) without interruption, and only an announced meeting announces
// its end. A meeting confirmed while a recording runs, or never confirmed, passes silently.
//
// The machine does no waiting and reads no clock: callers hand it "now" and ask for its next
// deadline (the engine thread waits on its channel until then). It writes its steps to the
// debug log through `Ports::log`. One thread owns an instance.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "detector/windows.hpp"

namespace dorv::app {

struct EngineTimings {
  std::chrono::milliseconds arm{2000};
  std::chrono::milliseconds retry{1000};
  std::chrono::milliseconds cooling{10000};
  int attempts = 4;
};

struct Announcement {
  enum class Kind { Detected, Ended };
  Kind kind;
  MeetingWindow meeting;  // Detected only
  bool operator==(const Announcement&) const = default;
};

class DetectorEngine {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { Idle, Arming, Confirming, InMeeting, Cooling };

  struct Ports {
    std::function<bool()> is_recording;
    std::function<std::optional<MeetingWindow>()> scan;
    std::function<void(std::string_view)> log;
  };

  DetectorEngine(Ports ports, EngineTimings timings = {});

  std::optional<Announcement> on_report(bool mic_on, Clock::time_point now);
  std::optional<Announcement> on_deadline(Clock::time_point now);

  std::optional<Clock::time_point> deadline() const;
  State state() const { return state_; }

 private:
  std::optional<Announcement> try_confirm(int attempt, Clock::time_point now);
  void log(const std::string& line) const;

  Ports ports_;
  EngineTimings timings_;
  State state_ = State::Idle;
  Clock::time_point deadline_{};
  int attempt_ = 0;
  bool notified_ = false;
};

// "Idle", "Arming", "Confirming", "InMeeting", "Cooling": the names the debug log shows.
std::string_view engine_state_name(DetectorEngine::State state);

}  // namespace dorv::app
