// What a stopped session hands on: the stereo merge of its two capture files and the finalize
// step that puts the final file into the upload queue.
//
// In this build neither the merge nor the upload queue exists: the merge answers an error that
// names both files (the stop then keeps them, as on any merge error), and the finalize step
// logs that the queue refused the entry and still tells the front end that the queue changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "dorv/common/result.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::app {

// Joins the mono microphone file (left) and system file (right) into the stereo `output`;
// answers the output's size in bytes. Blocking.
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

// Queues the recording and emits "upload-queue:changed" (payload null); never fails the stop.
void finalize_recording(shell::AppHandle& app, const FinishedRecording& recording);

}  // namespace dorv::app
