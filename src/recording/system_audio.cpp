#include "recording/system_audio.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/common/wav.hpp"
#include "recording/capture_clock.hpp"

namespace dorv::app {

// The main loop of one capture, shared with the stopper so it can wake the loop; the thread
// frees the loop under the mutex, after which a wake-up does nothing.
struct SystemAudioLoop {
  std::mutex mutex;
  pa_mainloop* loop = nullptr;
  void wake() {
    std::lock_guard lock(mutex);
    if (loop) pa_mainloop_wakeup(loop);
  }
};

namespace {

constexpr const char* kApplicationName = "Dorv Desktop";
constexpr const char* kMonitorSource = "@DEFAULT_MONITOR@";
constexpr const char* kStreamName = "system audio";
constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kUnitSamples = kSystemAudioReadBytes / 2;

std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_desktop_lib::recording");
  return log;
}

using Clock = std::chrono::steady_clock;

// Everything the capture thread owns. Callbacks of the main loop reach it through `userdata`.
struct Capture {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::optional<wav::Writer> writer;
  std::shared_ptr<const std::atomic<bool>> muted;
  SystemAudioOptions options;

  // Keeps the file on the session's clock (set up in `start_system_audio`).
  std::optional<CaptureClock> clock;
  std::int64_t written = 0;         // samples in the file, silence included
  std::vector<std::int16_t> unit;  // the 20 ms unit being gathered

  // Outcome so far: the first error that ended the stream or the capture.
  std::optional<std::string> failure;
  bool dead = false;            // the connection is gone: the capture ends
  bool stream_failed = false;   // the stream is gone; a new one is tried when the server changes
  bool reopening = false;
  bool connected = false;       // start has answered: failures from here on are faults
  std::string source;           // the monitor the stream records
  std::string pending_move;     // the monitor a move was asked for

  ~Capture() { close(); }

  void close() {
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_moved_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
  }

  void fault(const std::string& text) {
    if (!failure) failure = text;
    logger()->warn("system-audio capture: {}", text);
    if (options.on_fault) options.on_fault(text);
  }

  std::string context_error() const { return pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN); }

  // ---- writing ----

  Status write_zeros(std::int64_t count) {
    static const std::vector<std::int16_t> zeros(kUnitSamples * 5, 0);
    for (std::int64_t left = count; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros.size())));
      if (auto w = writer->write_samples({zeros.data(), n}); !w) return Err(fmt::format("system wav write: {}", w.error()));
      left -= static_cast<std::int64_t>(n);
    }
    written += count;
    return {};
  }

  // Writes the gathered unit (whole or not), mute read once for it.
  Status flush_unit() {
    if (unit.empty()) return {};
    if (muted && muted->load()) std::fill(unit.begin(), unit.end(), std::int16_t{0});
    auto w = writer->write_samples(unit);
    written += static_cast<std::int64_t>(unit.size());
    unit.clear();
    if (!w) return Err(fmt::format("system wav write: {}", w.error()));
    return {};
  }

  // Appends samples to the file in 20 ms units that keep to the file's grid, also after a
  // lead or a gap of silence.
  Status take(std::span<const std::int16_t> samples) {
    for (std::int16_t sample : samples) {
      unit.push_back(sample);
      if ((written + static_cast<std::int64_t>(unit.size())) % static_cast<std::int64_t>(kUnitSamples) == 0) {
        DORV_TRY(flush_unit());
      }
    }
    return {};
  }

  Status pad(std::int64_t count) {
    DORV_TRY(flush_unit());
    return write_zeros(count);
  }

  // The capture time of the sample at the stream's read index: a monitor hands over each
  // fragment as the sink renders it, so what this side holds was captured that long ago. (The
  // server's latency figure is not used: see capture_clock.hpp.)
  Clock::time_point read_index_time() const {
    const auto held = static_cast<double>(pa_stream_readable_size(stream)) / 2 / kRate;
    return Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(held));
  }

  // Everything the stream holds now, into the file.
  Status drain() {
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) return {};
    // Data that come while the connect's loop still runs stay in the stream until the file
    // and its clock exist (the next read, or the stop, takes them).
    if (!clock) return {};
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0) return Err(fmt::format("system-audio read: {}", context_error()));
      if (bytes == 0) break;
      const auto captured = read_index_time();
      std::vector<std::int16_t> samples(bytes / 2, 0);  // no data: a hole in the stream, silence
      if (data) std::memcpy(samples.data(), data, samples.size() * 2);  // S16LE on a little-endian host
      DORV_TRY(clock->deliver(captured, samples));
      pa_stream_drop(stream);
    }
    return {};
  }

  // ---- the stream ----

  Status open_stream() {
    static const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 1};
    pa_stream* s = pa_stream_new(context, kStreamName, &format, nullptr);
    if (!s) return Err(context_error());
    // Small record fragments: with the server's default (about 2 s) a stop would lose what was
    // captured in the meantime, and the clock could only be checked every 2 s.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = kSystemAudioReadBytes;
    pa_stream_set_read_callback(s, &Capture::on_read, this);
    pa_stream_set_state_callback(s, &Capture::on_stream_state, this);
    pa_stream_set_moved_callback(s, &Capture::on_moved, this);
    const auto flags = PA_STREAM_ADJUST_LATENCY;
    if (pa_stream_connect_record(s, kMonitorSource, &attr, flags) < 0) {
      pa_stream_unref(s);
      return Err(context_error());
    }
    stream = s;
    return {};
  }

  static void on_read(pa_stream*, std::size_t, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    if (auto drained = self->drain(); !drained) {
      if (!self->failure) self->failure = drained.error();
      self->dead = true;
      pa_mainloop_wakeup(self->loop);
    }
  }

  static void on_stream_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    const auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) {
      if (const char* name = pa_stream_get_device_name(s)) self->source = name;
      if (self->reopening) logger()->info("system-audio capture resumed on {}", self->source);
      self->reopening = false;
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      if (s != self->stream) return;
      (void)self->flush_unit();
      const std::string why = fmt::format("system-audio read: {}", self->context_error());
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_set_moved_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      self->stream = nullptr;
      if (!self->connected) return;  // the start reports it
      self->stream_failed = true;
      if (pa_context_get_state(self->context) != PA_CONTEXT_READY) return;  // the context's handler reports
      if (!self->reopening) self->fault(why);
      self->reopening = false;
      // Another output may be the default already.
      self->check_default_output();
    }
  }

  // The stream now records another monitor (moved by us or by the server): one line a change.
  static void on_moved(pa_stream* s, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    const char* name = pa_stream_get_device_name(s);
    if (!name || self->source == name) return;
    logger()->info("system-audio capture follows the default output: {} -> {}", self->source, name);
    self->source = name;
  }

  static void on_context_state(pa_context* c, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    const auto state = pa_context_get_state(c);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      if (!self->dead) self->fault(fmt::format("system-audio read: {}", self->context_error()));
      self->dead = true;
      pa_mainloop_wakeup(self->loop);
    }
  }

  // ---- following the default output ----

  static void on_server_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_NEW)) {
      self->check_default_output();
    }
  }

  void check_default_output() {
    if (dead || !context) return;
    if (pa_operation* op = pa_context_get_server_info(context, &Capture::on_server_info, this)) pa_operation_unref(op);
  }

  static void on_server_info(pa_context* c, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    if (!info || !info->default_sink_name || self->dead) return;
    if (pa_operation* op = pa_context_get_sink_info_by_name(c, info->default_sink_name, &Capture::on_default_sink, self)) {
      pa_operation_unref(op);
    }
  }

  static void on_default_sink(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
    auto* self = static_cast<Capture*>(userdata);
    if (eol != 0 || !info || !info->monitor_source_name || self->dead) return;
    const std::string monitor = info->monitor_source_name;
    if (!self->stream) {
      if (self->reopening) return;
      self->reopening = true;
      if (auto opened = self->open_stream(); !opened) {
        self->reopening = false;
        logger()->warn("system-audio capture: cannot reopen on {}: {}", monitor, opened.error());
      }
      return;
    }
    if (monitor == self->source || monitor == self->pending_move) return;
    if (pa_stream_get_state(self->stream) != PA_STREAM_READY) return;
    self->pending_move = monitor;
    pa_operation* op = pa_context_move_source_output_by_name(
        c, pa_stream_get_index(self->stream), monitor.c_str(),
        [](pa_context*, int success, void* userdata) {
          auto* capture = static_cast<Capture*>(userdata);
          if (!success) logger()->warn("system-audio capture: cannot move to {}", capture->pending_move);
          capture->pending_move.clear();
        },
        self);
    if (op) pa_operation_unref(op);
  }
};

// Runs the loop until `done` holds or the deadline passes; false on a deadline or a loop error.
template <class Done>
bool iterate_until(pa_mainloop* loop, Clock::time_point deadline, Done done) {
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(left, 100000))) < 0) return false;
    if (pa_mainloop_poll(loop) < 0) return false;
    if (pa_mainloop_dispatch(loop) < 0) return false;
  }
  return true;
}

Status connect(Capture& capture) {
  capture.loop = pa_mainloop_new();
  if (!capture.loop) return Err("connect system-audio monitor: cannot create a main loop");
  capture.context = pa_context_new(pa_mainloop_get_api(capture.loop), kApplicationName);
  if (!capture.context) return Err("connect system-audio monitor: cannot create a context");
  if (pa_context_connect(capture.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    return Err(fmt::format("connect system-audio monitor: {}", capture.context_error()));
  }
  const auto deadline = Clock::now() + kSystemAudioConnectLimit;
  auto context_settled = [&] {
    const auto state = pa_context_get_state(capture.context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  };
  if (!iterate_until(capture.loop, deadline, context_settled)) {
    return Err("connect system-audio monitor: the sound server does not answer");
  }
  if (pa_context_get_state(capture.context) != PA_CONTEXT_READY) {
    return Err(fmt::format("connect system-audio monitor: {}", capture.context_error()));
  }
  if (auto opened = capture.open_stream(); !opened) {
    return Err(fmt::format("connect system-audio monitor: {}", opened.error()));
  }
  auto stream_settled = [&] {
    const auto state = capture.stream ? pa_stream_get_state(capture.stream) : PA_STREAM_FAILED;
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  };
  // The stream's state callback handles later failures; during the connect they are errors.
  if (!iterate_until(capture.loop, deadline, stream_settled)) {
    return Err("connect system-audio monitor: the sound server does not answer");
  }
  if (!capture.stream || pa_stream_get_state(capture.stream) != PA_STREAM_READY) {
    return Err(fmt::format("connect system-audio monitor: {}", capture.context_error()));
  }
  if (const char* name = pa_stream_get_device_name(capture.stream)) capture.source = name;
  capture.connected = true;
  pa_context_set_state_callback(capture.context, &Capture::on_context_state, &capture);
  pa_context_set_subscribe_callback(capture.context, &Capture::on_server_event, &capture);
  if (pa_operation* op = pa_context_subscribe(
          capture.context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
          nullptr, nullptr)) {
    pa_operation_unref(op);
  }
  return {};
}

Status run_capture(Capture& capture, SystemAudioLoop& shared, const std::atomic<bool>& stop) {
  while (!stop.load() && !capture.dead) {
    int ret = 0;
    if (pa_mainloop_iterate(capture.loop, 1, &ret) < 0) {
      if (!capture.failure) capture.failure = "system-audio read: the main loop failed";
      break;
    }
  }
  // What the server holds is part of the session.
  if (!capture.dead) {
    if (auto drained = capture.drain(); !drained && !capture.failure) capture.failure = drained.error();
  }
  auto flushed = capture.clock->settle();  // what is held is part of the session
  if (flushed) flushed = capture.flush_unit();
  capture.close();
  {
    std::lock_guard lock(shared.mutex);
    pa_mainloop_free(capture.loop);
    shared.loop = nullptr;
    capture.loop = nullptr;
  }
  if (!flushed) {
    capture.writer.reset();  // completes the header of what was written
    return Err(flushed.error());
  }
  if (auto finalized = capture.writer->finalize(); !finalized) {
    return Err(fmt::format("system wav finalize: {}", finalized.error()));
  }
  capture.writer.reset();
  if (capture.failure) return Err(*capture.failure);
  return {};
}

}  // namespace

Result<SystemAudioCapture> start_system_audio(const std::filesystem::path& sys_path,
                                              std::shared_ptr<const std::atomic<bool>> system_muted,
                                              SystemAudioOptions options) {
  pa_sample_spec sample_format{PA_SAMPLE_S16LE, kRate, 1};
  if (!pa_sample_spec_valid(&sample_format)) return Err("invalid system-audio sample spec");

  auto capture = std::make_unique<Capture>();
  capture->muted = std::move(system_muted);
  capture->options = std::move(options);
  auto free_loop = [&] {
    capture->close();
    if (capture->loop) pa_mainloop_free(capture->loop);
    capture->loop = nullptr;
  };
  if (auto connected = connect(*capture); !connected) {
    free_loop();
    return Err(connected.error());
  }

  auto writer = wav::Writer::create(sys_path, {1, kRate, 16}, wav::Create::Exclusive);
  if (!writer) {
    free_loop();
    return Err(fmt::format("open system wav: {}", writer.error()));
  }
  if (auto header = writer->write_header(); !header) {
    free_loop();
    return Err(fmt::format("system wav header: {}", header.error()));
  }
  capture->writer = std::move(*writer);
  Capture* raw = capture.get();
  capture->clock.emplace(
      raw->options.origin, kRate, kSystemGapSamples,
      [raw](std::span<const std::int16_t> samples) { return raw->take(samples); },
      [raw](std::int64_t count) { return raw->pad(count); });

  SystemAudioCapture handle;
  handle.stop_flag = std::make_shared<std::atomic<bool>>(false);
  handle.outcome = std::make_shared<Status>(Err("system-audio thread panicked"));
  handle.loop = std::make_shared<SystemAudioLoop>();
  handle.loop->loop = capture->loop;
  try {
    handle.thread = std::thread([capture = std::move(capture), stop = handle.stop_flag, outcome = handle.outcome,
                                 shared = handle.loop]() mutable {
      try {
        *outcome = run_capture(*capture, *shared, *stop);
      } catch (...) {
        *outcome = Err("system-audio thread panicked");
      }
      capture.reset();
      std::lock_guard lock(shared->mutex);
      if (shared->loop) {
        pa_mainloop_free(shared->loop);
        shared->loop = nullptr;
      }
    });
  } catch (const std::exception& e) {
    // `capture` was not moved into a thread that never started: free it here.
    if (capture) free_loop();
    return Err(fmt::format("system-audio thread: {}", e.what()));
  }
  return handle;
}

void request_stop_system_audio(const SystemAudioCapture& capture) {
  if (capture.stop_flag) capture.stop_flag->store(true);
  if (capture.loop) capture.loop->wake();
}

Status stop_system_audio(SystemAudioCapture capture) {
  request_stop_system_audio(capture);
  if (capture.thread.joinable()) capture.thread.join();
  if (!capture.outcome) return Err("system-audio thread panicked");
  return *capture.outcome;
}

}  // namespace dorv::app
