// System-audio capture: what the computer plays (the monitor of the sound server's default
// output) recorded into the session's ".sys.wav", 16-bit mono at 16,000 Hz, by one thread that
// runs its own PulseAudio main loop.
//
// Guarantees:
// - `start_system_audio` either answers a running capture or an error with no thread started
//   and the connection closed; a file it already created stays (the session removes it).
//   Connecting waits at most `kSystemAudioConnectLimit` for a server that does not answer.
// - The file is created exclusively: a capture never truncates an existing recording.
// - The file keeps to the clock (capture_clock.hpp): its first sample stands for the
//   session's origin (the first data are preceded by silence for the time before they were
//   captured), and data that arrive more than `kSystemGapSamples` later than the samples
//   written so far (a suspended or moved output, dropped fragments) are preceded by silence
//   for the gap, where it occurred. Holes the server reports are silence.
// - The capture follows the default output: when the server's default sink changes (a headset
//   plugged in), the stream moves to the new default's monitor (logged once per change). A
//   stream the server ends (its sink unloaded) is reopened on the default monitor as soon as
//   there is one; meanwhile the file falls behind and is padded when data return.
// - Every loss is told once through `on_fault` (from the capture thread) and logged once: the
//   stream ended, or the server went away (which ends the capture; the file is completed).
// - `stop_system_audio` returns promptly whatever the server does (suspended sink, no data,
//   a server that no longer answers): the stop wakes the loop instead of waiting for data.
// - Mute replaces whole 20 ms units (counted from the first captured sample) by zeros; the
//   file keeps its length.
// - The thread's outcome is answered by `stop_system_audio`: success, or the error that ended
//   the capture, also when the capture resumed later ("system-audio read: {}"); an exception
//   escaping the thread becomes "system-audio thread panicked".
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dorv/common/result.hpp"

namespace dorv::app {

inline constexpr std::size_t kSystemAudioReadBytes = 640;  // 320 samples, 20 ms
inline constexpr std::chrono::seconds kSystemAudioConnectLimit{10};
// Data this far (100 ms) behind the clock are preceded by silence; less is latency jitter.
inline constexpr std::int64_t kSystemGapSamples = 1600;

struct SystemAudioOptions {
  // The session's time origin (see above); without it the first data start the file.
  std::optional<std::chrono::steady_clock::time_point> origin;
  // Told once per loss, from the capture thread.
  std::function<void(const std::string&)> on_fault;
};

struct SystemAudioLoop;  // the thread's main loop, reachable for a wake-up (system_audio.cpp)

struct SystemAudioCapture {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::thread thread;
  std::shared_ptr<Status> outcome;  // written by the thread before it ends
  std::shared_ptr<SystemAudioLoop> loop;
};

// Opens the default monitor and creates `sys_path`, then starts the capture thread, which reads
// `system_muted` once per unit. Errors: "invalid system-audio sample spec",
// "connect system-audio monitor: {}", "open system wav: {}", "system wav header: {}".
Result<SystemAudioCapture> start_system_audio(const std::filesystem::path& sys_path,
                                              std::shared_ptr<const std::atomic<bool>> system_muted,
                                              SystemAudioOptions options = {});

// Sets the stop flag and wakes the thread only: it writes what the server holds, completes the
// file and closes the connection while the caller goes on (the recorder stops the microphone
// meanwhile). Harmless to repeat.
void request_stop_system_audio(const SystemAudioCapture& capture);

// Sets the stop flag, joins the thread and answers its outcome: success, "system-audio read: {}",
// "system wav write: {}", "system wav finalize: {}" or "system-audio thread panicked".
Status stop_system_audio(SystemAudioCapture capture);

}  // namespace dorv::app
