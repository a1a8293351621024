#include "recording/meeting_snapshot.hpp"

namespace dorv::app {

MeetingSnapshot take_meeting_snapshot() { return {}; }

void detector_debug_log(std::string_view) {}

}  // namespace dorv::app
