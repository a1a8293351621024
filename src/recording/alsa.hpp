// Our small audio-input layer on ALSA: the capture devices the machine offers, what each one
// accepts, and a capture stream that calls back with interleaved buffers from a thread of its
// own.
//
// - Devices are the PCM hints in ALSA's order, minus output-only hints and PCMs that do not
//   open for capture (a busy one counts as capable: it is only in use). PCMs of JACK's plugin
//   are left out unopened: opening one asks for a JACK server to be started and prints on
//   stderr when none runs. A stream still opens one by name.
// - A stream owns its PCM on its thread. `play`, `pause` and the destructor are handed to that
//   thread through a wake-up descriptor it polls beside the PCM's own, so they return even when
//   the device delivers nothing.
// - A device that goes away (poll reports an error or a hang-up, or the PCM cannot recover)
//   ends the capture once, through `StreamConfig::lost`; the thread then only waits for its
//   commands, it never spins on a dead descriptor.
// - alsa-lib's own messages go to the log at debug level instead of stderr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv::app::alsa {

inline constexpr const char* kHostName = "Alsa";

// The sample formats the microphone takes, in the order configurations are listed.
enum class SampleFormat { F32, I16, U16, U8 };
const char* format_name(SampleFormat format);  // "f32", "i16", "u16", "u8"
std::size_t sample_bytes(SampleFormat format);

struct DeviceHint {
  std::string name;                        // the PCM name, as `snd_pcm_open` takes it
  std::optional<std::string> description;  // the hint's DESC, possibly several lines
};

struct InputConfig {
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::I16;
  bool operator==(const InputConfig&) const = default;
};

// A capture's setup asks for its device up to three times (the default's probe, the
// configurations, the stream), and opening a sound server's PCM costs a connection to the
// server each time (3-4 ms of CPU for PulseAudio's). While a `KeepOpen` lives on a thread, the
// last PCM that `default_input_device`, `input_devices` or `input_configs` opened on it stays
// open, and the next of those calls or `InputStream::build` for the same name on that thread
// takes it instead of opening again. Opening any other name first closes the kept one, so no
// more PCMs are open at a time than without it; what is still kept closes with the
// `KeepOpen`. One per thread at a time.
class KeepOpen {
 public:
  KeepOpen();
  ~KeepOpen();
  KeepOpen(const KeepOpen&) = delete;
  KeepOpen& operator=(const KeepOpen&) = delete;

  struct Slot;  // the kept PCM and its name (alsa.cpp)

 private:
  std::unique_ptr<Slot> slot_;
};

// How many capture PCMs this process has opened (a PCM taken from a `KeepOpen` does not
// count): what tests of the setup's opens read.
std::uint64_t capture_opens();

// Capture-capable PCMs in hint order. Error: ALSA's text.
Result<std::vector<DeviceHint>> input_devices();
// "default" when it opens for capture, else nothing.
std::optional<std::string> default_input_device();
// What `pcm` accepts for capture: per accepted format, per channel count (1 … min(max, 32)),
// the device's rate range. Error: ALSA's text.
Result<std::vector<InputConfig>> input_configs(const std::string& pcm);

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  SampleFormat format = SampleFormat::I16;
  // Told, on the stream thread just before a buffer's data call, when the buffer's first frame
  // was captured (monotonic clock; the device's reported delay taken into account). Optional.
  std::function<void(std::chrono::steady_clock::time_point)> buffer_time;
  // Told once when the device is gone for good (unplugged, sound server ended): no data follow
  // and `play` and `pause` answer "capture device lost". Optional; the error callback also
  // gets a line.
  std::function<void(const std::string&)> lost;
};

// `data` holds `samples` interleaved samples of the stream's format (whole frames).
using DataCallback = std::function<void(const void* data, std::size_t samples)>;
using ErrorCallback = std::function<void(const std::string& error)>;

// A capture stream as the microphone uses it; the ALSA one below, a fake in tests.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;  // drops the stream: no callback after it
  virtual Status play() = 0;
  virtual Status pause() = 0;
};

class InputStream final : public CaptureStream {
 public:
  // Opens and configures `pcm` (period ≈ 20 ms, buffer ≈ 4 periods) and starts its thread,
  // paused. Error: ALSA's or the system's text.
  static Result<std::unique_ptr<InputStream>> build(const std::string& pcm, const StreamConfig& config,
                                                    DataCallback data, ErrorCallback error);
  ~InputStream() override;  // the thread ends and the PCM closes
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  Status play() override;
  Status pause() override;

  struct Shared;  // the state the caller and the stream thread share (alsa.cpp)

 private:
  explicit InputStream(std::shared_ptr<Shared> shared);
  Status command(int which);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The host as the microphone thread and the device list see it: ALSA's by default, a fake
// one in tests of the thread's error handling.
struct AudioHost {
  std::string name = kHostName;
  std::function<Result<std::vector<DeviceHint>>()> input_devices = alsa::input_devices;
  std::function<std::optional<std::string>()> default_input_device = alsa::default_input_device;
  std::function<Result<std::vector<InputConfig>>(const std::string&)> input_configs = alsa::input_configs;
  std::function<Result<std::unique_ptr<CaptureStream>>(const std::string&, const StreamConfig&, DataCallback,
                                                       ErrorCallback)>
      build_stream = [](const std::string& pcm, const StreamConfig& config, DataCallback data,
                        ErrorCallback error) -> Result<std::unique_ptr<CaptureStream>> {
    auto stream = InputStream::build(pcm, config, std::move(data), std::move(error));
    if (!stream) return Err(stream.error());
    return std::unique_ptr<CaptureStream>(std::move(*stream));
  };
};

}  // namespace dorv::app::alsa
