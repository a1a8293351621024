/*
 * Implements the transitions: on_report only changes state and sets deadlines and never announces,
 * while on_deadline runs the pending step and is the only source of announcements. With the
 * default timings, a microphone switched on at t is checked for a window at t+2, 3, 4 and 5 s;
 * after the fourth miss the engine sits in InMeeting silently.
 */
#include "detector/engine.hpp"

#include <fmt/format.h>

namespace dorv::app {

std::string_view engine_state_name(DetectorEngine::State state) {
  switch (state) {
    case DetectorEngine::State::Idle: return "Idle";
    case DetectorEngine::State::Arming: return "Arming";
    case DetectorEngine::State::Confirming: return "Confirming";
    case DetectorEngine::State::InMeeting: return "InMeeting";
    case DetectorEngine::State::Cooling: return "Cooling";
  }
  // Reached only for a value outside the five enumerators.
  return "Idle";
}

DetectorEngine::DetectorEngine(Ports ports, EngineTimings timings) : ports_(std::move(ports)), timings_(timings) {}

void DetectorEngine::log(const std::string& line) const {
  if (ports_.log) ports_.log(line);
}

// deadline_ keeps a stale value in Idle and InMeeting, so it is reported only in the three waiting
// states.
std::optional<DetectorEngine::Clock::time_point> DetectorEngine::deadline() const {
  switch (state_) {
    case State::Arming:
    case State::Confirming:
    case State::Cooling:
      return deadline_;
    default:
      return std::nullopt;
  }
}

std::optional<Announcement> DetectorEngine::on_report(bool mic_on, Clock::time_point now) {
  log(fmt::format("on_mic active={} from={}", mic_on, engine_state_name(state_)));
  switch (state_) {
    case State::Idle:
      if (mic_on) {
        state_ = State::Arming;
        deadline_ = now + timings_.arm;
      }
      break;
    case State::Arming:
    case State::Confirming:
      // A drop before confirmation abandons the attempt outright; there is no cooling before a
      // meeting is confirmed.
      if (!mic_on) state_ = State::Idle;
      break;
    case State::InMeeting:
      if (!mic_on) {
        state_ = State::Cooling;
        deadline_ = now + timings_.cooling;
      }
      break;
    case State::Cooling:
      // Back to InMeeting with notified_ untouched, so a short gap neither ends nor re-announces
      // the meeting.
      if (mic_on) state_ = State::InMeeting;
      break;
  }
  return std::nullopt;
}

std::optional<Announcement> DetectorEngine::on_deadline(Clock::time_point now) {
  switch (state_) {
    case State::Arming:
      return try_confirm(1, now);
    case State::Confirming:
      return try_confirm(attempt_ + 1, now);
    case State::Cooling: {
      log(fmt::format("cooling elapsed → Ended (notified={})", notified_));
      state_ = State::Idle;
      if (notified_) return Announcement{Announcement::Kind::Ended, {}};
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<Announcement> DetectorEngine::try_confirm(int attempt, Clock::time_point now) {
  // A missing port counts as not recording, and a missing scan as no window; a running recording
  // leaves the meeting unannounced, so its end emits nothing.
  if (ports_.is_recording && ports_.is_recording()) {
    log(fmt::format("try_confirm attempt={}: is_recording → no prompt", attempt));
    state_ = State::InMeeting;
    notified_ = false;
    return std::nullopt;
  }
  if (auto hit = ports_.scan ? ports_.scan() : std::nullopt) {
    log("try_confirm: UI inspection unavailable → Detected (ungated)");
    state_ = State::InMeeting;
    notified_ = true;
    return Announcement{Announcement::Kind::Detected, std::move(*hit)};
  }
  log(fmt::format("try_confirm attempt={}: no meeting window → retry", attempt));
  // attempt counts from 1, so with attempts 4 the fourth miss takes the else branch.
  if (attempt < timings_.attempts) {
    state_ = State::Confirming;
    attempt_ = attempt;
    deadline_ = now + timings_.retry;
  } else {
    state_ = State::InMeeting;
    notified_ = false;
  }
  return std::nullopt;
}

}  // namespace dorv::app
