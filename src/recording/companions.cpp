#include "recording/companions.hpp"

#include <algorithm>

#include "dorv/common/log.hpp"

namespace dorv::app {
namespace {
std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_desktop_lib::recording");
  return log;
}
}  // namespace

// Seam: no recorder yet, so never recording.
bool is_recording() { return false; }

// Seam: nothing can set a blocked reason yet.
std::optional<std::string> blocked_reason() { return std::nullopt; }

// Seam: with no session there is nothing to stop.
Result<Json> stop_recording_session(shell::AppHandle&) {
  return Err("recording: not available in this build");
}

// Seam: the recorder bar window is not built yet; the request is only noted.
void spawn_recorder_bar_thread(shell::AppHandle&) {
  logger()->debug("recorder bar requested (not available in this build)");
}

void close_recorder_bar(shell::AppHandle& app) {
  shell::run_on_main_thread([app = app.shared_from_this()] {
    auto labels = app->window_labels();
    if (std::find(labels.begin(), labels.end(), kRecorderBarLabel) != labels.end()) {
      app->close_window(kRecorderBarLabel);
    }
  });
}

}  // namespace dorv::app
