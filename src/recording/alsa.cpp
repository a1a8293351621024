#include "recording/alsa.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dorv/common/log.hpp"

namespace dorv::app::alsa {
namespace {

constexpr unsigned kMaxChannels = 32;
constexpr unsigned kPeriodMicros = 20000;
constexpr unsigned kPeriodsPerBuffer = 4;

std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_desktop_lib::recording::alsa");
  return log;
}

void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  logger()->debug("alsa-lib {}:{} {}: {}{}", file ? file : "?", line, function ? function : "?", text,
                  err ? fmt::format(" ({})", snd_strerror(err)) : std::string());
}

// Before every first ALSA call of the process, so its messages never reach stderr.
void quiet_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(alsa_message); });
}

std::string alsa_error(int err) { return snd_strerror(err); }

snd_pcm_format_t alsa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::I16: return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16_LE;
    case SampleFormat::U8: return SND_PCM_FORMAT_U8;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

}  // namespace

// Outside the unnamed namespace: `KeepOpen::Slot` holds one.
struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

namespace {

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

Result<HwParams> new_hw_params() {
  snd_pcm_hw_params_t* params = nullptr;
  if (int err = snd_pcm_hw_params_malloc(&params); err < 0) return Err(alsa_error(err));
  return HwParams(params);
}

std::atomic<std::uint64_t> opened{0};

}  // namespace

struct KeepOpen::Slot {
  std::string name;
  Pcm pcm;
};

namespace {

thread_local KeepOpen::Slot* kept = nullptr;  // the slot of the thread's `KeepOpen`, if any

// A capture open that does not wait for a busy device: the kept PCM when it has this name,
// else a new one (the kept one of another name closed first). Error: ALSA's code.
std::expected<Pcm, int> open_capture(const std::string& name) {
  if (kept && kept->pcm) {
    if (kept->name == name) return std::move(kept->pcm);
    kept->pcm.reset();
  }
  snd_pcm_t* raw = nullptr;
  if (int err = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); err < 0) {
    return std::unexpected(err);
  }
  ++opened;
  return Pcm(raw);
}

// Done with `pcm` for now: kept for the next open of `name` while the thread has a `KeepOpen`,
// else closed.
void put_back(const std::string& name, Pcm pcm) {
  if (!kept) return;
  kept->name = name;
  kept->pcm = std::move(pcm);
}

// EBUSY answers "capable": the device is only in use.
bool opens_for_capture(const std::string& name) {
  auto pcm = open_capture(name);
  if (pcm) put_back(name, std::move(*pcm));
  return pcm || pcm.error() == -EBUSY;
}

// Whether the PCM `name` is defined with type "jack". Opening one makes JACK's ALSA plugin
// (libasound2-plugins) open a JACK client, and libjack then asks for a JACK server to be
// started when none runs and prints "jack server is not running or cannot be started" on
// stderr, past alsa-lib's message handler: a listing at every start would do that each time.
bool is_jack_pcm(const std::string& name) {
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0) return false;
  bool jack = false;
  snd_config_t* pcm = nullptr;
  if (snd_config_search_definition(top, "pcm", name.c_str(), &pcm) >= 0) {
    snd_config_t* type = nullptr;
    const char* id = nullptr;
    jack = snd_config_search(pcm, "type", &type) >= 0 && snd_config_get_string(type, &id) >= 0 &&
           std::strcmp(id, "jack") == 0;
    snd_config_delete(pcm);
  }
  snd_config_unref(top);
  return jack;
}

std::optional<std::string> hint_field(void* hint, const char* id) {
  char* value = snd_device_name_get_hint(hint, id);
  if (!value) return std::nullopt;
  std::string text(value);
  std::free(value);
  return text;
}

enum Command { kNone = 0, kPlay = 1, kPause = 2, kQuit = 3 };

}  // namespace

KeepOpen::KeepOpen() : slot_(std::make_unique<Slot>()) { kept = slot_.get(); }
KeepOpen::~KeepOpen() {
  if (kept == slot_.get()) kept = nullptr;
}

std::uint64_t capture_opens() { return opened.load(); }

const char* format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return "f32";
    case SampleFormat::I16: return "i16";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U8: return "u8";
  }
  return "?";
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return 4;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::U8: return 1;
  }
  return 1;
}

Result<std::vector<DeviceHint>> input_devices() {
  quiet_alsa();
  void** hints = nullptr;
  if (int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) return Err(alsa_error(err));
  std::vector<DeviceHint> devices;
  for (void** hint = hints; *hint; ++hint) {
    auto name = hint_field(*hint, "NAME");
    if (!name) continue;
    if (hint_field(*hint, "IOID") == std::optional<std::string>("Output")) continue;
    if (is_jack_pcm(*name) || !opens_for_capture(*name)) continue;
    devices.push_back({std::move(*name), hint_field(*hint, "DESC")});
  }
  snd_device_name_free_hint(hints);
  return devices;
}

std::optional<std::string> default_input_device() {
  quiet_alsa();
  if (!opens_for_capture("default")) return std::nullopt;
  return std::string("default");
}

Result<std::vector<InputConfig>> input_configs(const std::string& pcm_name) {
  quiet_alsa();
  auto opened_pcm = open_capture(pcm_name);
  if (!opened_pcm) return Err(alsa_error(opened_pcm.error()));
  Pcm pcm = std::move(*opened_pcm);
  auto params = new_hw_params();
  if (!params) return Err(params.error());
  if (int err = snd_pcm_hw_params_any(pcm.get(), params->get()); err < 0) return Err(alsa_error(err));

  unsigned min_rate = 0, max_rate = 0, min_channels = 0, max_channels = 0;
  int dir = 0;
  if (int err = snd_pcm_hw_params_get_rate_min(params->get(), &min_rate, &dir); err < 0) return Err(alsa_error(err));
  if (int err = snd_pcm_hw_params_get_rate_max(params->get(), &max_rate, &dir); err < 0) return Err(alsa_error(err));
  if (int err = snd_pcm_hw_params_get_channels_min(params->get(), &min_channels); err < 0) {
    return Err(alsa_error(err));
  }
  if (int err = snd_pcm_hw_params_get_channels_max(params->get(), &max_channels); err < 0) {
    return Err(alsa_error(err));
  }
  // A range that spans 16 kHz on a device refusing exactly that rate must not claim it: the
  // range then starts at the first rate the device takes above it.
  if (min_rate <= 16000 && 16000 <= max_rate && snd_pcm_hw_params_test_rate(pcm.get(), params->get(), 16000, 0) < 0) {
    auto above = new_hw_params();
    if (!above) return Err(above.error());
    snd_pcm_hw_params_copy(above->get(), params->get());
    unsigned floor = 16001;
    int floor_dir = 0;
    if (snd_pcm_hw_params_set_rate_min(pcm.get(), above->get(), &floor, &floor_dir) < 0 ||
        snd_pcm_hw_params_get_rate_min(above->get(), &floor, &floor_dir) < 0) {
      floor = 16001;
    }
    min_rate = std::max(floor, 16001u);
  }

  std::vector<InputConfig> configs;
  for (auto format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16, SampleFormat::U8}) {
    if (snd_pcm_hw_params_test_format(pcm.get(), params->get(), alsa_format(format)) < 0) continue;
    for (unsigned channels = std::max(min_channels, 1u); channels <= std::min(max_channels, kMaxChannels); ++channels) {
      configs.push_back({min_rate, max_rate, static_cast<std::uint16_t>(channels), format});
    }
  }
  put_back(pcm_name, std::move(pcm));
  return configs;
}

// ---- the stream --------------------------------------------------------------------------

struct InputStream::Shared {
  Pcm pcm;
  StreamConfig config;
  DataCallback data;
  ErrorCallback error;
  int wake_fd = -1;
  bool can_pause = false;
  snd_pcm_uframes_t buffer_frames = 0;  // what one read takes at most

  std::mutex mutex;
  std::condition_variable done;
  int pending = kNone;
  std::optional<Status> answer;

  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

namespace {

using Shared = InputStream::Shared;

Status configure(Shared& shared) {
  snd_pcm_t* pcm = shared.pcm.get();
  auto params = new_hw_params();
  if (!params) return Err(params.error());
  snd_pcm_hw_params_t* hw = params->get();
  if (int err = snd_pcm_hw_params_any(pcm, hw); err < 0) return Err(alsa_error(err));
  if (int err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0) {
    return Err(fmt::format("access: {}", alsa_error(err)));
  }
  if (int err = snd_pcm_hw_params_set_format(pcm, hw, alsa_format(shared.config.format)); err < 0) {
    return Err(fmt::format("format {}: {}", format_name(shared.config.format), alsa_error(err)));
  }
  if (int err = snd_pcm_hw_params_set_channels(pcm, hw, shared.config.channels); err < 0) {
    return Err(fmt::format("channels {}: {}", shared.config.channels, alsa_error(err)));
  }
  if (int err = snd_pcm_hw_params_set_rate(pcm, hw, shared.config.rate, 0); err < 0) {
    return Err(fmt::format("rate {}: {}", shared.config.rate, alsa_error(err)));
  }
  unsigned period = kPeriodMicros;
  int dir = 0;
  snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, &dir);
  unsigned buffer = kPeriodMicros * kPeriodsPerBuffer;
  dir = 0;
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, &dir);
  if (int err = snd_pcm_hw_params(pcm, hw); err < 0) return Err(fmt::format("hw params: {}", alsa_error(err)));
  shared.can_pause = snd_pcm_hw_params_can_pause(hw) == 1;
  snd_pcm_uframes_t frames = 0;
  snd_pcm_hw_params_get_buffer_size(hw, &frames);
  shared.buffer_frames = frames > 0 ? frames : shared.config.rate / 50 * kPeriodsPerBuffer;
  if (int err = snd_pcm_prepare(pcm); err < 0) return Err(fmt::format("prepare: {}", alsa_error(err)));
  return {};
}

// Runs a command on the stream thread; answers its outcome.
Status apply(Shared& shared, int command, bool& running) {
  snd_pcm_t* pcm = shared.pcm.get();
  if (command == kPlay) {
    if (running) return {};
    int err = 0;
    auto state = snd_pcm_state(pcm);
    if (state == SND_PCM_STATE_PAUSED) {
      err = snd_pcm_pause(pcm, 0);
    } else {
      if (state != SND_PCM_STATE_PREPARED) snd_pcm_prepare(pcm);
      err = snd_pcm_start(pcm);
    }
    if (err < 0) return Err(alsa_error(err));
    running = true;
    return {};
  }
  if (command == kPause) {
    if (!running) return {};
    running = false;
    if (shared.can_pause && snd_pcm_pause(pcm, 1) == 0) return {};
    // No pause on this device: drop what is queued and be ready to start again.
    snd_pcm_drop(pcm);
    if (int err = snd_pcm_prepare(pcm); err < 0) return Err(alsa_error(err));
    return {};
  }
  return {};
}

// The capture time of the first of `frames` frames just read: the frames still waiting behind
// them were captured after them, so the first was captured (waiting + frames) / rate ago.
//
// A device's delay counts exactly those. A plugin PCM (the sound server's ALSA plugin)
// answers it from the server's interpolated clock instead, which overstates it by the whole
// start-up time after a start or a resume (see capture_clock.hpp); what the plugin has ready
// but not yet handed over is known exactly, and data reach it as they are captured.
void tell_buffer_time(Shared& shared, snd_pcm_uframes_t frames) {
  if (!shared.config.buffer_time) return;
  const auto now = std::chrono::steady_clock::now();
  snd_pcm_t* pcm = shared.pcm.get();
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_type(pcm) == SND_PCM_TYPE_IOPLUG) {
    delay = snd_pcm_avail_update(pcm);
  } else if (snd_pcm_delay(pcm, &delay) < 0) {
    delay = 0;
  }
  if (delay < 0) delay = 0;
  const double behind = static_cast<double>(static_cast<snd_pcm_uframes_t>(delay) + frames) / shared.config.rate;
  shared.config.buffer_time(now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(behind)));
}

// Reads what is available, up to the device's whole buffer, in one call: a non-blocking read
// hands over all it has, so a wake-up that finds several periods waiting costs one pass
// through the plugins and one data call, not one per period. A source that never runs dry (a
// file) then gives one buffer per wake-up and never keeps the thread from its wake-up
// descriptor. False when the device is gone and capture has to end (`lost` names why).
bool read_available(Shared& shared, std::vector<std::uint8_t>& buffer, std::string& lost) {
  snd_pcm_t* pcm = shared.pcm.get();
  unsigned recoveries = 0;
  while (true) {
    snd_pcm_sframes_t got = snd_pcm_readi(pcm, buffer.data(), shared.buffer_frames);
    if (got == -EAGAIN) return true;
    if (got < 0) {
      int err = static_cast<int>(got);
      const auto what = fmt::format("capture {}: {}", err == -EPIPE ? "overrun" : err == -ESTRPIPE ? "suspended" : "read",
                                    alsa_error(err));
      // One line per event: a device that cannot be recovered (unplugged, its server gone)
      // ends the capture; so does one that fails again at once after every recovery.
      if (++recoveries > kPeriodsPerBuffer || snd_pcm_recover(pcm, err, 1) < 0) {
        lost = what;
        return false;
      }
      shared.error(what);
      if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm);
      continue;
    }
    if (got == 0) return true;
    tell_buffer_time(shared, static_cast<snd_pcm_uframes_t>(got));
    shared.data(buffer.data(), static_cast<std::size_t>(got) * shared.config.channels);
    return true;
  }
}

// The device is gone: one log line and one `lost` call; the PCM is no longer polled.
void end_as_lost(Shared& shared, const std::string& why) {
  const std::string text = why + "; device lost, capture ended";
  shared.error(text);
  if (shared.config.lost) shared.config.lost(text);
}

void stream_thread(std::shared_ptr<Shared> shared) {
  snd_pcm_t* pcm = shared->pcm.get();
  std::vector<std::uint8_t> buffer(shared->buffer_frames * shared->config.channels *
                                   sample_bytes(shared->config.format));
  int pcm_fds = std::max(snd_pcm_poll_descriptors_count(pcm), 0);
  std::vector<pollfd> fds(1 + static_cast<std::size_t>(pcm_fds));
  fds[0] = {shared->wake_fd, POLLIN, 0};
  if (pcm_fds > 0) snd_pcm_poll_descriptors(pcm, fds.data() + 1, static_cast<unsigned>(pcm_fds));
  bool running = false;
  bool lost = false;
  while (true) {
    const nfds_t watched = running && !lost ? fds.size() : 1;
    for (auto& fd : fds) fd.revents = 0;
    if (::poll(fds.data(), watched, -1) < 0 && errno != EINTR) {
      end_as_lost(*shared, fmt::format("poll: {}", std::strerror(errno)));
      lost = true;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(shared->wake_fd, &count, sizeof count);
      std::unique_lock lock(shared->mutex);
      int command = std::exchange(shared->pending, kNone);
      if (command == kQuit) {
        if (running && !lost) snd_pcm_drop(pcm);
        shared->answer = Status{};
        shared->done.notify_all();
        return;
      }
      if (command != kNone) {
        shared->answer = lost ? Status(Err("capture device lost")) : apply(*shared, command, running);
        shared->done.notify_all();
      }
    }
    if (running && !lost && watched > 1) {
      unsigned short revents = 0;
      const int err =
          snd_pcm_poll_descriptors_revents(pcm, fds.data() + 1, static_cast<unsigned>(pcm_fds), &revents);
      std::string why;
      if (err < 0) {
        why = fmt::format("capture poll: {}", alsa_error(err));
      } else if (revents & (POLLHUP | POLLNVAL)) {
        why = "capture poll: the device hung up";
      } else if (revents & (POLLIN | POLLERR)) {
        // An overrun also shows as POLLERR: the read recovers it, or finds the device gone.
        if (!read_available(*shared, buffer, why)) lost = true;
      } else {
        // A descriptor that reports an error or a hang-up the PCM does not translate keeps
        // waking poll: without this the thread would spin a whole core on a dead device.
        short raw = 0;
        for (std::size_t i = 1; i < fds.size(); ++i) raw |= fds[i].revents;
        if (raw & (POLLERR | POLLHUP | POLLNVAL)) why = "capture poll: the device's descriptor failed";
        else if (snd_pcm_state(pcm) == SND_PCM_STATE_DISCONNECTED) why = "capture: the device was disconnected";
      }
      if (!why.empty()) lost = true;
      if (lost) end_as_lost(*shared, why.empty() ? std::string("capture: the device is gone") : why);
    }
  }
}

}  // namespace

InputStream::InputStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<InputStream>> InputStream::build(const std::string& pcm_name, const StreamConfig& config,
                                                        DataCallback data, ErrorCallback error) {
  quiet_alsa();
  auto shared = std::make_shared<Shared>();
  shared->config = config;
  shared->data = std::move(data);
  shared->error = std::move(error);
  auto pcm = open_capture(pcm_name);
  if (!pcm) return Err(alsa_error(pcm.error()));
  shared->pcm = std::move(*pcm);
  if (auto configured = configure(*shared); !configured) return Err(configured.error());
  shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake_fd < 0) return Err(fmt::format("eventfd: {}", std::strerror(errno)));
  std::unique_ptr<InputStream> stream(new InputStream(shared));
  try {
    stream->thread_ = std::thread(stream_thread, shared);
  } catch (const std::system_error& failure) {
    return Err(fmt::format("stream thread: {}", failure.what()));
  }
  return stream;
}

Status InputStream::command(int which) {
  std::unique_lock lock(shared_->mutex);
  shared_->pending = which;
  shared_->answer.reset();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(shared_->wake_fd, &one, sizeof one);
  shared_->done.wait(lock, [&] { return shared_->answer.has_value(); });
  return *shared_->answer;
}

Status InputStream::play() { return command(kPlay); }
Status InputStream::pause() { return command(kPause); }

InputStream::~InputStream() {
  if (thread_.joinable()) {
    command(kQuit);
    thread_.join();
  }
}

}  // namespace dorv::app::alsa
