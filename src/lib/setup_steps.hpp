// The setup steps owned by other modules (tray, upload queue and journal, meeting detector).
// Each module fills its own function; until then a step does nothing and logs nothing.
#pragma once

#include "dorv/common/result.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::app {

// The tray icon "main" with the signed-out menu; its error fails setup.
Status setup_tray_icon(shell::AppHandle& app);
// Loads the upload queue and purges it (retention 7 days); logs its own failures.
void setup_upload_queue(shell::AppHandle& app);
// Sets the upload journal's path (logs its own failure), then finishes the recordings an
// earlier run left unfinished, on a thread of its own.
void setup_upload_journal(shell::AppHandle& app);
// Starts the meeting detector's threads; logs its own failures.
void setup_meeting_detector(shell::AppHandle& app);

}  // namespace dorv::app
