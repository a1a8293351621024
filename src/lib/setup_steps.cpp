#include "lib/setup_steps.hpp"

#include "tray/tray.hpp"

namespace dorv::app {

Status setup_tray_icon(shell::AppHandle& app) { return create_tray(app); }

void setup_upload_queue(shell::AppHandle&) {}

void setup_upload_journal(shell::AppHandle&) {}

void setup_meeting_detector(shell::AppHandle&) {}

}  // namespace dorv::app
