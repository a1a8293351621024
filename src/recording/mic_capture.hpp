// The recorder's only way to the microphone: a capture started by one starter and reached
// through three channels afterwards.
//
// - ready (capture → session start): exactly one message, the sample rate written to the file
//   or an error text; a channel closed without a message means the capture ended before it
//   was ready.
// - stop (session stop → capture): at most one `MicStopRequest`; closing it (the session was
//   dropped) ends the capture too.
// - reply (capture → session stop): exactly one message, the running time in seconds or an
//   error text; the microphone file is complete when it is sent.
//
// Timing (capture_clock.hpp): the first buffer is preceded by silence for the time between
// the session's origin and its capture; a buffer whose capture time lies more than
// `kMicGapSamples` behind the samples written so far (the device dropped audio, or stalled)
// is preceded by silence for the gap, so the file keeps to the clock where the gap occurred. A device lost mid-session ends the
// capture: `on_lost` is told once and the stop answers the running time of what was written.
//
// The capture owns `mic_path` and creates it exclusively. It reads the session's
// `mic_muted` flag (from `mute`) at least once per audio buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dorv/common/result.hpp"
#include "recording/alsa.hpp"
#include "recording/channel.hpp"

namespace dorv::app {

// The two mute flags of the recorder, shared with the capture threads.
struct MuteFlags {
  std::atomic<bool> mic{false};
  std::atomic<bool> system{false};
};

// A stream that falls this far behind the clock (100 ms) is padded: less is jitter of the
// device's reported delay.
inline constexpr std::int64_t kMicGapSamples = 1600;

using MicReady = Result<std::uint32_t>;  // sample rate, or the capture's error
using MicReply = Result<double>;         // running time in seconds, or the error

struct MicStopRequest {
  Sender<MicReply> reply;
};

struct MicCaptureRequest {
  Sender<MicReady> ready;
  Receiver<MicStopRequest> stop;
  std::filesystem::path mic_path;
  std::optional<std::string> input_device;
  std::shared_ptr<const MuteFlags> mute;
  // The session's time origin: the file's first sample stands for this moment. The first
  // buffer is preceded by silence for the time between the origin and its capture, so files
  // of one session line up sample for sample. Without it the first buffer starts the file.
  std::optional<std::chrono::steady_clock::time_point> origin;
  // Told once, from the stream's thread, when the device is lost mid-session.
  std::function<void(const std::string&)> on_lost;
};

// Starts a capture that answers through the request's channels. An error means no capture
// was started (the thread could not be created); the session start treats it like a capture
// that reported that error.
using MicStarter = std::function<Status(MicCaptureRequest)>;

// The program's starter: the capture thread below on ALSA's host, detached (it meets the
// session only through the channels).
Status start_mic_capture(MicCaptureRequest request);

// The capture thread's body on `host`: chooses the device and configuration, creates the file,
// runs the stream until the stop request (or until the stop channel closes) and answers. Every
// setup failure is sent on the ready channel and ends the thread.
void mic_capture_thread(MicCaptureRequest request, const alsa::AudioHost& host);

}  // namespace dorv::app
