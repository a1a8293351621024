// Recordings a program end interrupted (killed, crashed, power lost): every session leaves a
// marker in the local data folder while it runs, "recordings-in-progress/{id}.json", naming its
// files; the stop removes it once the recording is queued. At the next program start each
// marker left over is finished like a normal stop: the capture files are merged into the final
// file (they are already aligned to the session's clock, and their headers are kept current
// while recording), the recording is queued, the front end is told, a line is logged and a
// notification shown. Nothing is deleted that was not merged: a merge that fails keeps the
// files and the marker for the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/shell/app.hpp"
#include "recording/finalize.hpp"

namespace dorv::app {

struct SessionMarker {
  std::string session_id;
  std::filesystem::path wav_path, mic_path, sys_path;
  std::uint64_t started_at_ms = 0;
  std::optional<std::string> detected_platform, detected_title, title;
};

// "recordings-in-progress" in `data_dir`.
std::filesystem::path session_markers_folder(const std::filesystem::path& data_dir);
// Written atomically (the folder is created). Error: the writer's text.
Status write_session_marker(const std::filesystem::path& data_dir, const SessionMarker& marker);
void remove_session_marker(const std::filesystem::path& data_dir, const std::string& session_id);
// The ids of the markers present (sessions running, or interrupted).
std::vector<std::string> session_marker_ids(const std::filesystem::path& data_dir);

struct RecoveryDeps {
  std::function<Result<std::uint64_t>(const std::filesystem::path& mic, const std::filesystem::path& sys,
                                      const std::filesystem::path& out)>
      merge = merge_stereo_wav;
  std::function<void(shell::AppHandle&, const FinishedRecording&)> finalize = finalize_recording;
  std::function<void(std::string title, std::string body)> notify;  // default: a desktop notification
};

// Finishes the interrupted sessions of the app's local data folder (`only` those ids, else every
// marker: never call it that way while a session may run); answers the ids finished.
// Blocking (merges): run it off the main thread.
std::vector<std::string> recover_interrupted_recordings(shell::AppHandle& app, RecoveryDeps deps = {},
                                                        std::optional<std::vector<std::string>> only = std::nullopt);

// The program's start: lists the markers left over now, then finishes them on a thread of its
// own. Call it before the front end can start a session.
void spawn_interrupted_recordings_recovery(shell::AppHandle& app);

}  // namespace dorv::app
