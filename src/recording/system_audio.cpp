#include "recording/system_audio.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "dorv/common/wav.hpp"

namespace dorv::app {
namespace {

constexpr const char* kApplicationName = "Dorv Desktop";
constexpr const char* kMonitorSource = "@DEFAULT_MONITOR@";
constexpr const char* kStreamName = "system audio";

struct StreamDeleter {
  void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};
using Stream = std::unique_ptr<pa_simple, StreamDeleter>;

Status capture_loop(pa_simple* stream, wav::Writer& writer, const std::atomic<bool>& stop_flag,
                    const std::atomic<bool>& system_muted) {
  std::uint8_t unit[kSystemAudioReadBytes];
  while (!stop_flag.load()) {
    int error = 0;
    if (pa_simple_read(stream, unit, sizeof unit, &error) < 0) {
      return Err(fmt::format("system-audio read: {}", pa_strerror(error)));
    }
    const bool muted = system_muted.load();
    for (std::size_t i = 0; i < sizeof unit; i += 2) {
      auto sample = muted ? std::int16_t{0} : static_cast<std::int16_t>(unit[i] | (unit[i + 1] << 8));
      if (auto written = writer.write_sample(sample); !written) {
        return Err(fmt::format("system wav write: {}", written.error()));
      }
    }
  }
  if (auto finalized = writer.finalize(); !finalized) {
    return Err(fmt::format("system wav finalize: {}", finalized.error()));
  }
  return {};
}

}  // namespace

Result<SystemAudioCapture> start_system_audio(const std::filesystem::path& sys_path,
                                              std::shared_ptr<const std::atomic<bool>> system_muted) {
  pa_sample_spec sample_format{PA_SAMPLE_S16LE, 16000, 1};
  if (!pa_sample_spec_valid(&sample_format)) return Err("invalid system-audio sample format");

  // Small record fragments: see the header.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = kSystemAudioReadBytes;
  int error = 0;
  Stream stream(pa_simple_new(nullptr, kApplicationName, PA_STREAM_RECORD, kMonitorSource, kStreamName, &sample_format,
                              nullptr, &attr, &error));
  if (!stream) return Err(fmt::format("connect system-audio monitor: {}", pa_strerror(error)));

  auto writer = wav::Writer::create(sys_path, {1, 16000, 16}, wav::Create::Exclusive);
  if (!writer) return Err(fmt::format("open system wav: {}", writer.error()));
  if (auto header = writer->write_header(); !header) {
    return Err(fmt::format("system wav header: {}", header.error()));
  }

  SystemAudioCapture capture;
  capture.stop_flag = std::make_shared<std::atomic<bool>>(false);
  capture.outcome = std::make_shared<Status>(Err("system-audio thread panicked"));
  try {
    capture.thread = std::thread([stream = std::move(stream), writer = std::move(*writer),
                                  stop = capture.stop_flag, outcome = capture.outcome,
                                  muted = std::move(system_muted)]() mutable {
      try {
        *outcome = capture_loop(stream.get(), writer, *stop, *muted);
      } catch (...) {
        *outcome = Err("system-audio thread panicked");
      }
      stream.reset();
    });
  } catch (const std::exception& e) {
    return Err(fmt::format("system-audio thread: {}", e.what()));
  }
  return capture;
}

Status stop_system_audio(SystemAudioCapture capture) {
  if (capture.stop_flag) capture.stop_flag->store(true);
  if (capture.thread.joinable()) capture.thread.join();
  if (!capture.outcome) return Err("system-audio thread panicked");
  return *capture.outcome;
}

}  // namespace dorv::app
