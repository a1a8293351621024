// The recorder's companions that the tray, the general commands and the meeting detector call.
//
// They belong to the recorder: until the recording sessions are built these are seams with
// the answers of a recorder that never records and is never blocked (`is_recording` false,
// `blocked_reason` none, stopping fails, the recorder bar is not built). The recording work
// replaces the bodies in companions.cpp without changing these declarations.
// `close_recorder_bar` is already complete: it only closes the bar's window.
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

// Stops the current session (blocking: call it on the blocking pool). Answers the
// `StoppedRecording` record or the error text.
Result<Json> stop_recording_session(shell::AppHandle& app);

// Opens the recorder bar on a short-lived thread of its own, so callers never wait for the
// window to be built. `app` must be owned by a shared_ptr (the thread keeps a reference).
void spawn_recorder_bar_thread(shell::AppHandle& app);

// Closes the window labelled "recorder-bar" if it exists; failures are dropped. Any thread:
// the window work runs on the main thread.
void close_recorder_bar(shell::AppHandle& app);

}  // namespace dorv::app
