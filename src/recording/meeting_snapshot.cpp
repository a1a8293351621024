/*
 * Answers the meeting window's platform and title only when the mic probe succeeds and reports
 * capture; otherwise both stay empty.
 */
#include "recording/meeting_snapshot.hpp"

#include "detector/mic_probe.hpp"
#include "detector/windows.hpp"

namespace dorv::app {

MeetingSnapshot take_meeting_snapshot() {
  auto mic = probe_mic_capture();
  if (!mic || !mic->any) return {};
  auto meeting = scan_meeting_windows();
  if (!meeting) return {};
  return {meeting->platform, meeting->title};
}

}  // namespace dorv::app
