// What the recorder asks of the meeting detector: the meeting seen when a session starts, and
// the detector's diagnostics log.
//
// In this build there is no detector: the microphone probe is unavailable, so a snapshot has
// neither platform nor title, and the diagnostics log writes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorv::app {

struct MeetingSnapshot {
  std::optional<std::string> platform;
  std::optional<std::string> title;
};

// Platform and title of the meeting window when an application is capturing audio, else none.
// Blocking (it may ask the sound server and the X server).
MeetingSnapshot take_meeting_snapshot();

// Appends one line to the detector's diagnostics log when that log is switched on.
void detector_debug_log(std::string_view line);

}  // namespace dorv::app
