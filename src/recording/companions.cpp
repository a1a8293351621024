#include "recording/companions.hpp"

#include <glib.h>

#include <algorithm>

#include "recording/recorder.hpp"
#include "recording/recorder_bar.hpp"

namespace dorv::app {

bool is_recording() { return process_recorder().is_recording(); }

std::optional<std::string> blocked_reason() { return process_recorder().blocked_reason(); }

Result<Json> start_recording_session(shell::AppHandle& app, const std::optional<std::string>& output_dir,
                                     const std::optional<std::string>& input_device,
                                     const std::optional<std::string>& title) {
  return process_recorder().start(app, output_dir, input_device, title);
}

Result<Json> stop_recording_session(shell::AppHandle& app) { return process_recorder().stop(app); }

void spawn_recorder_bar_thread(shell::AppHandle& app) {
  // Queued rather than run in place: callers (a start on the blocking pool, the tray on the
  // main thread) never wait for a window to be built, and no thread is needed for it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        build_recorder_bar(**static_cast<shell::AppHandlePtr*>(data));
        return G_SOURCE_REMOVE;
      },
      new shell::AppHandlePtr(app.shared_from_this()),
      +[](gpointer data) { delete static_cast<shell::AppHandlePtr*>(data); });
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
