// System-audio capture: what the computer plays (the monitor of the sound server's default
// output) recorded into the session's ".sys.wav", 16-bit mono at 16,000 Hz, by one thread.
//
// Guarantees:
// - `start_system_audio` either answers a running capture or an error with no thread started
//   and the stream freed; a file it already created stays (the session removes it).
// - The file is created exclusively: a capture never truncates an existing recording.
// - The thread reads 20 ms units (640 bytes) and checks its stop flag after each one, so
//   `stop_system_audio` returns within about one unit once data flow. The stream asks the
//   server for 20 ms fragments: with the server's default (about 2 s) a stop would wait that
//   long and lose what was captured in the meantime.
// - Mute replaces whole units by zeros; the file keeps its length.
// - The thread's outcome is answered by `stop_system_audio`; an exception escaping the thread
//   becomes "system-audio thread panicked".
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "dorv/common/result.hpp"

namespace dorv::app {

inline constexpr std::size_t kSystemAudioReadBytes = 640;  // 320 samples, 20 ms

struct SystemAudioCapture {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::thread thread;
  std::shared_ptr<Status> outcome;  // written by the thread before it ends
};

// Opens the default monitor and creates `sys_path`, then starts the capture thread, which reads
// `system_muted` once per unit. Errors: "invalid system-audio sample format",
// "connect system-audio monitor: {}", "open system wav: {}", "system wav header: {}".
Result<SystemAudioCapture> start_system_audio(const std::filesystem::path& sys_path,
                                              std::shared_ptr<const std::atomic<bool>> system_muted);

// Sets the stop flag, joins the thread and answers its outcome: success, "system-audio read: {}",
// "system wav write: {}", "system wav finalize: {}" or "system-audio thread panicked".
Status stop_system_audio(SystemAudioCapture capture);

}  // namespace dorv::app
