#include "recording/finalize.hpp"

#include <fmt/format.h>

#include "dorv/common/log.hpp"

namespace dorv::app {

Result<std::uint64_t> merge_stereo_wav(const std::filesystem::path& mic_path,
                                       const std::filesystem::path& sys_path,
                                       const std::filesystem::path&) {
  return Err(fmt::format("stereo merge: not available in this build; the recording stays in {} and {}",
                         mic_path.string(), sys_path.string()));
}

void finalize_recording(shell::AppHandle& app, const FinishedRecording&) {
  log::logger("dorv_desktop_lib::recording::finalize")
      ->error("upload_queue enqueue failed: {}", "upload queue not available in this build");
  shell::run_on_main_thread([app = app.shared_from_this()] { app->emit("upload-queue:changed", nullptr); });
}

}  // namespace dorv::app
