#include "recording/mic_capture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dorv/common/log.hpp"
#include "dorv/common/wav.hpp"
#include "recording/capture_clock.hpp"
#include "recording/mic_samples.hpp"

namespace dorv::app {
namespace {

std::shared_ptr<spdlog::logger> devices_log() {
  static auto log = dorv::log::logger("dorv_desktop_lib::recording::devices");
  return log;
}
std::shared_ptr<spdlog::logger> wav_log() {
  static auto log = dorv::log::logger("dorv_desktop_lib::recording::wav");
  return log;
}

// Set by the first failed sample write of a session, so a full disk logs one line, not 16,000
// a second.
std::atomic<bool> mic_write_error_reported{false};

// Shared by the thread and the stream's callback; the callback and the stop take turns on the
// mutex, and the stream is dropped before the stop takes the writer.
struct MicCaptureState {
  MicCaptureState(wav::Writer file, std::uint32_t rate, alsa::SampleFormat sample_format, std::uint16_t channel_count,
                  std::shared_ptr<const MuteFlags> flags)
      : writer(std::move(file)), resampler(rate), format(sample_format), channels(channel_count), mute(std::move(flags)) {}
  std::mutex mutex;
  std::optional<wav::Writer> writer;
  MicResampler resampler;
  alsa::SampleFormat format;
  std::uint16_t channels;
  std::shared_ptr<const MuteFlags> mute;
  std::vector<std::int16_t> mixed;      // one buffer mixed down, kept between callbacks
  std::vector<std::int16_t> resampled;  // the same at 16 kHz
  // Keeps the file on the session's clock; set up once the state has its address.
  std::optional<CaptureClock> clock;
  // The capture time of the buffer being delivered, told by the stream just before its data.
  std::optional<std::chrono::steady_clock::time_point> buffer_time;
  bool lost = false;
};

// A failure (a full disk) loses these samples and is logged once a session.
Status write_to_file(MicCaptureState& state, std::span<const std::int16_t> samples) {
  if (auto written = state.writer->write_samples(samples); !written) {
    if (!mic_write_error_reported.exchange(true)) {
      wav_log()->error("mic WAV write failed (further write errors this session silenced): {}", written.error());
    }
  }
  return {};
}

Status write_silence(MicCaptureState& state, std::int64_t count) {
  static const std::vector<std::int16_t> zeros(1600, 0);
  for (std::int64_t left = count; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros.size())));
    (void)write_to_file(state, {zeros.data(), n});
    left -= static_cast<std::int64_t>(n);
  }
  return {};
}

void mic_data_callback(MicCaptureState& state, const void* data, std::size_t samples) {
  std::lock_guard lock(state.mutex);
  if (!state.writer) return;
  const auto captured = std::exchange(state.buffer_time, std::nullopt).value_or(std::chrono::steady_clock::now());
  const bool muted = state.mute && state.mute->mic.load();  // once for the whole buffer
  mix_down_into(data, samples, state.format, state.channels, muted, state.mixed);
  state.resampled.clear();
  state.resampler.deliver_all(state.mixed, state.resampled);
  (void)state.clock->deliver(captured, state.resampled);  // one bulk write per buffer
}

void on_mic_stream_error(const std::string& error) { wav_log()->error("{}", error); }

// The device the capture opens: only a PCM name from the host's own list (or its default)
// reaches the stream, never the caller's text.
Result<std::string> choose_device(const MicCaptureRequest& request, const alsa::AudioHost& host) {
  if (request.input_device) {
    auto devices = host.input_devices();
    if (!devices) return Err(fmt::format("enumerate input devices: {}", devices.error()));
    for (const auto& device : *devices) {
      if (fmt::format("{}:{}", host.name, device.name) == *request.input_device) return device.name;
    }
    devices_log()->warn("input device '{}' not found, falling back to default", *request.input_device);
  }
  auto fallback = host.default_input_device();
  if (!fallback) return Err("no default input device");
  return *fallback;
}

}  // namespace

void mic_capture_thread(MicCaptureRequest request, const alsa::AudioHost& host) {
  mic_write_error_reported.store(false);
  auto fail = [&](std::string text) { request.ready.send(Err(std::move(text))); };
  // The device is opened once for the probe, the configurations and the stream.
  const alsa::KeepOpen keep_open;

  auto device = choose_device(request, host);
  if (!device) return fail(device.error());
  auto configs = host.input_configs(*device);
  if (!configs) return fail(fmt::format("query input configs: {}", configs.error()));
  auto chosen = choose_input_config(*configs);
  if (!chosen) return fail("default input device exposes no supported input config");
  const std::uint32_t rate = capture_rate(*chosen);
  wav_log()->info("mic capture: device {} Hz, writing {} Hz ({})", rate, kMicRate,
                  rate == kMicRate ? "native" : "resampled");

  auto writer = wav::Writer::create(request.mic_path, {1, kMicRate, 16}, wav::Create::Exclusive);
  if (!writer) return fail(fmt::format("open mic wav: {}", writer.error()));
  if (auto header = writer->write_header(); !header) return fail(fmt::format("wav header: {}", header.error()));

  auto state = std::make_shared<MicCaptureState>(std::move(*writer), rate, chosen->format, chosen->channels,
                                                 request.mute);
  state->clock.emplace(
      request.origin, kMicRate, kMicGapSamples,
      [raw = state.get()](std::span<const std::int16_t> samples) { return write_to_file(*raw, samples); },
      [raw = state.get()](std::int64_t count) { return write_silence(*raw, count); });
  alsa::StreamConfig config{chosen->channels, rate, chosen->format};
  config.buffer_time = [state](std::chrono::steady_clock::time_point captured) {
    std::lock_guard lock(state->mutex);
    state->buffer_time = captured;
  };
  config.lost = [state, on_lost = request.on_lost](const std::string& why) {
    {
      std::lock_guard lock(state->mutex);
      state->lost = true;
    }
    if (on_lost) on_lost(why);
  };
  auto stream = host.build_stream(
      *device, config,
      [state](const void* data, std::size_t samples) { mic_data_callback(*state, data, samples); },
      on_mic_stream_error);
  if (!stream) {
    return fail(fmt::format("build {} input stream: {}", alsa::format_name(chosen->format), stream.error()));
  }

  const auto started = std::chrono::steady_clock::now();
  (void)(*stream)->play();
  request.ready.send(kMicRate);

  auto stop = request.stop.recv();
  if (!stop) {  // dropped without a stop: the writer completes its header when the state goes
    stream->reset();
    std::lock_guard lock(state->mutex);
    if (state->writer) (void)state->clock->settle();
    return;
  }
  (void)(*stream)->pause();
  stream->reset();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  std::optional<wav::Writer> taken;
  {
    std::lock_guard lock(state->mutex);
    if (state->writer) (void)state->clock->settle();  // what is held is part of the session
    taken = std::exchange(state->writer, std::nullopt);
    // A lost device recorded only until it went: the running time is what the file holds.
    if (state->lost && taken) {
      elapsed = std::chrono::duration<double>(static_cast<double>(taken->data_bytes() / 2) / kMicRate);
    }
  }
  if (taken) {
    if (auto finalized = taken->finalize(); !finalized) {
      stop->reply.send(Err(fmt::format("wav finalize: {}", finalized.error())));
      return;
    }
  }
  stop->reply.send(elapsed.count());
}

Status start_mic_capture(MicCaptureRequest request) {
  try {
    std::thread([request = std::move(request)]() mutable { mic_capture_thread(std::move(request), alsa::AudioHost{}); })
        .detach();
  } catch (const std::system_error& failure) {
    return Err(fmt::format("spawn mic thread: {}", failure.what()));
  }
  return {};
}

}  // namespace dorv::app
