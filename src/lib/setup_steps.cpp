#include "lib/setup_steps.hpp"

#include "detector/detector.hpp"
#include "recording/interrupted.hpp"
#include "tray/tray.hpp"
#include "upload_journal/upload_journal.hpp"
#include "upload_queue/upload_queue.hpp"

namespace dorv::app {

Status setup_tray_icon(shell::AppHandle& app) { return create_tray(app); }

void setup_upload_queue(shell::AppHandle& app) { load_upload_queue(app); }

void setup_upload_journal(shell::AppHandle& app) {
  open_upload_journal(app);
  // With the queue and the journal in place, recordings the last run left unfinished are
  // finished in the background.
  spawn_interrupted_recordings_recovery(app);
}

void setup_meeting_detector(shell::AppHandle& app) { start_meeting_detector(app); }

}  // namespace dorv::app
