// `recording_capture_screenshot`: a screenshot of the whole screen next to the running
// session's recording, named "{session id}.shot-{N}.png".
//
// Guarantees:
// - Never replaces a file: N is one more than the highest number the session has used (in the
//   pending list or as a file in the folder, so a drain by `recording_take_screenshots` does
//   not bring old numbers back), and the file is created exclusively, never through a link; a
//   taken name moves on to the next number. A partly written file is removed.
// - Captures of one session run one after the other (the pending list's lock is held across
//   the capture) and get increasing numbers; a failed capture adds nothing to the list.
// Blocking (X server round trip and PNG encoding): call it on the blocking pool.
#pragma once

#include <filesystem>

#include "dorv/common/result.hpp"
#include "recording/recorder.hpp"

namespace dorv::app {

// Errors: "no recording in progress", "recording path has no parent", the capture's texts
// ("X11 connect: {}" …, "save png: {}"), "screenshot capture failed".
Result<std::filesystem::path> capture_session_screenshot(Recorder& recorder);

}  // namespace dorv::app
