// What a stopped session hands on: the stereo merge of its two capture files and the finalize
// step that puts the final file into the upload queue.
//
// The merge never touches its inputs; on an error after the output was created, the output
// holds the frames written before it. It answers only once the output is flushed to disk,
// because the stop deletes the sources right after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "dorv/common/result.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::app {

// Joins the mono microphone file (left) and system file (right) into the stereo `output`,
// padding the shorter side with silence; answers the output's size in bytes. Blocking.
// Errors: "open {}: {}", "sample-rate mismatch: {} = {} Hz, {} = {} Hz" (nothing created),
// "create {}: {}", "read left|right: {}", "write left|right: {}", "finalize: {}",
// "stat output: {}".
Result<std::uint64_t> merge_stereo_wav(const std::filesystem::path& mic_path,
                                       const std::filesystem::path& sys_path,
                                       const std::filesystem::path& output);

// One finished recording as the upload queue receives it.
struct FinishedRecording {
  std::string id;
  std::string wav_path;  // text form of the final path
  std::uint64_t started_at_ms = 0;
  std::uint64_t bytes = 0;
  double duration_secs = 0;
  std::optional<std::string> detected_platform;
  std::optional<std::string> detected_title;
  std::optional<std::string> explicit_title;
};

// Queues the recording (a refusal is logged) and always emits "upload-queue:changed"
// (payload null) on the main thread; never fails the stop.
void finalize_recording(shell::AppHandle& app, const FinishedRecording& recording);

}  // namespace dorv::app
