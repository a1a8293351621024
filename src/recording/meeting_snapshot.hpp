// What the recorder asks of the meeting detector: the meeting seen when a session starts, and
// the detector's debug log (detector/debug_log.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "detector/debug_log.hpp"

namespace dorv::app {

struct MeetingSnapshot {
  std::optional<std::string> platform;
  std::optional<std::string> title;
};

// Platform and title of the meeting window when an application is capturing audio, else none.
// Blocking (it may ask the sound server and the X server).
MeetingSnapshot take_meeting_snapshot();

}  // namespace dorv::app
