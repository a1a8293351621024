// The recorder's companions that the tray, the general commands and the meeting detector call.
//
// They answer for the process's recorder (recording/recorder.hpp) and its bar
// (recording/recorder_bar.hpp).
#pragma once

#include <optional>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::app {

inline constexpr const char* kRecorderBarLabel = "recorder-bar";

// Whether a recording session is present. Any thread.
bool is_recording();

// The reason recording is blocked (set through `recording_set_blocked`), if any. Any thread.
std::optional<std::string> blocked_reason();

// Starts a session (blocking: call it on the blocking pool). Answers the `StartedRecording`
// record or the error text.
Result<Json> start_recording_session(shell::AppHandle& app, const std::optional<std::string>& output_dir,
                                     const std::optional<std::string>& input_device,
                                     const std::optional<std::string>& title);

// Stops the current session (blocking: call it on the blocking pool). Answers the
// `StoppedRecording` record or the error text.
Result<Json> stop_recording_session(shell::AppHandle& app);

// Opens the recorder bar: the build is queued on the main loop (also from the main thread), so
// callers never wait for the window. `app` must be owned by a shared_ptr (the queued build
// keeps a reference).
void spawn_recorder_bar_thread(shell::AppHandle& app);

// Closes the window labelled "recorder-bar" if it exists; failures are dropped. Any thread:
// the window work runs on the main thread.
void close_recorder_bar(shell::AppHandle& app);

}  // namespace dorv::app
