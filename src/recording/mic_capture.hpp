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
// The capture owns `mic_path` and creates it exclusively. It reads the session's
// `mic_muted` flag (from `mute`) at least once per audio buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dorv/common/result.hpp"
#include "recording/channel.hpp"

namespace dorv::app {

// The two mute flags of the recorder, shared with the capture threads.
struct MuteFlags {
  std::atomic<bool> mic{false};
  std::atomic<bool> system{false};
};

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
};

// Starts a capture that answers through the request's channels. An error means no capture
// was started (the thread could not be created); the session start treats it like a capture
// that reported that error.
using MicStarter = std::function<Status(MicCaptureRequest)>;

// The program's starter. In this build there is no microphone capture: it answers "microphone
// capture: not available in this build" on the ready channel, so no session ever records
// without a microphone file.
Status start_mic_capture(MicCaptureRequest request);

inline constexpr const char* kMicNotAvailable = "microphone capture: not available in this build";

}  // namespace dorv::app
