#include "recording/recorder.hpp"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/device.hpp"
#include "dorv/common/log.hpp"
#include "dorv/edge/utf8.hpp"
#include "dorv/shell/access.hpp"
#include "recording/companions.hpp"
#include "recording/interrupted.hpp"
#include "tray/tray.hpp"
#include "upload_queue/upload_queue.hpp"

namespace dorv::app {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_desktop_lib::recording");
  return log;
}

constexpr const char* kAlreadyRecording = "a recording is already in progress";
constexpr const char* kNoRecording = "no recording in progress";

std::string path_text(const fs::path& path) { return edge::utf8_lossy(path.native()); }

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::uint64_t epoch_ms(std::chrono::system_clock::time_point time) {
  auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool any_exists(std::initializer_list<fs::path> paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return true;
  }
  return false;
}

}  // namespace

// What went wrong with a capture while the session ran, in order: the side ("microphone" or
// "system"), when (milliseconds after the session's start) and why. Written by the capture
// threads, read by whoever builds the session's state.
struct Recorder::FaultLog {
  std::chrono::steady_clock::time_point origin;
  std::mutex mutex;
  Json faults = Json::array();

  void add(const char* side, const std::string& error) {
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin);
    Json fault = Json::object();
    fault["side"] = side;
    fault["at_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(at.count(), 0));
    fault["error"] = error;
    std::lock_guard lock(mutex);
    faults.push_back(std::move(fault));
  }
  Json snapshot() {
    std::lock_guard lock(mutex);
    return faults;
  }
};

struct Recorder::Session {
  Sender<MicStopRequest> stop_sender;
  SystemAudioCapture system_audio;
  std::uint64_t started_at_ms = 0;
  std::string session_id;
  fs::path wav_path, mic_path, sys_path;
  std::optional<std::string> detected_platform, detected_title, title;
  std::shared_ptr<FaultLog> faults = std::make_shared<FaultLog>();
  std::optional<fs::path> data_dir;  // where its marker lies, when it has one

  // A session dropped without a stop (the program ends while recording) still ends its system
  // capture, which completes the file's header.
  ~Session() {
    if (system_audio.thread.joinable()) (void)stop_system_audio(std::move(system_audio));
  }

  Json state(bool active, const char* phase) const {
    Json state = Json::object();
    state["active"] = active;
    state["phase"] = phase;
    state["started_at_ms"] = started_at_ms;
    state["session_id"] = session_id;
    state["wav_path"] = path_text(wav_path);
    state["detected_platform"] = optional_text(detected_platform);
    state["detected_title"] = optional_text(detected_title);
    // Only a session whose capture went wrong carries this key: the person must learn that a
    // side of the meeting stopped being recorded, and when.
    if (Json faulted = faults->snapshot(); !faulted.empty()) state["capture_faults"] = std::move(faulted);
    return state;
  }
};

Json idle_recording_state() {
  Json state = Json::object();
  state["active"] = false;
  state["phase"] = "idle";
  for (const char* key : {"started_at_ms", "session_id", "wav_path", "detected_platform", "detected_title"}) {
    state[key] = nullptr;
  }
  return state;
}

RecorderDeps RecorderDeps::program() {
  RecorderDeps deps;
  deps.set_tray = set_tray_recording;
  deps.open_bar = spawn_recorder_bar_thread;
  deps.close_bar = close_recorder_bar;
  return deps;
}

std::string short_product_name(const shell::AppConfig& config) {
  std::string word = first_word(config.product_name.value_or("Dorv Desktop"));
  return word.empty() ? "Dorv" : word;
}

std::string session_id_at(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &local);
  return std::string("rec-") + text;
}

std::shared_ptr<Recorder> Recorder::create(RecorderDeps deps) {
  return std::shared_ptr<Recorder>(new Recorder(std::move(deps)));
}

Recorder::Recorder(RecorderDeps deps) : deps_(std::move(deps)) {}

Recorder::~Recorder() = default;

Result<fs::path> Recorder::recordings_folder(shell::AppHandle& app, const std::optional<std::string>& output_dir) const {
  fs::path folder;
  if (output_dir && !output_dir->empty()) {
    folder = *output_dir;
  } else if (auto documents = shell::BaseDirs::from_environment(std::nullopt).document) {
    folder = *documents / short_product_name(app.config());
  } else {
    auto data = app.app_local_data_dir();
    if (!data) return Err(fmt::format("app local data dir: {}", data.error()));
    folder = *data / "recordings";
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  // A folder we cannot write into would only fail later, inside the capture, after the
  // sound server was already asked for a stream.
  if (!ec && ::access(folder.c_str(), W_OK | X_OK) != 0) ec = std::error_code(errno, std::system_category());
  if (ec) return Err(fmt::format("create recordings dir: {}", ec.message()));
  return folder;
}

std::string Recorder::unique_session_id(const fs::path& folder, const std::optional<fs::path>& data_dir,
                                        std::chrono::system_clock::time_point now) const {
  // The id names the files, the queue entry (which an entry of the same id replaces) and the
  // session's marker: it must be new to all three, whatever folder an earlier session used.
  std::vector<std::string> taken;
  for (const auto& entry : upload_queue_entries()) taken.push_back(entry.id);
  if (data_dir) {
    for (auto& id : session_marker_ids(*data_dir)) taken.push_back(std::move(id));
  }
  auto in_use = [&](const std::string& id) {
    return std::find(taken.begin(), taken.end(), id) != taken.end() ||
           any_exists({folder / (id + ".wav"), folder / (id + ".mic.wav"), folder / (id + ".sys.wav")});
  };
  const std::string base = session_id_at(now);
  std::string id = base;
  for (int n = 2; in_use(id); ++n) id = fmt::format("{}-{}", base, n);
  return id;
}

void Recorder::capture_fault(const std::shared_ptr<FaultLog>& faults, shell::AppHandlePtr app) {
  Json state;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Recording || !session_ || session_->faults != faults) return;  // the stop reports it
    state = session_->state(true, "recording");
    // Both sides can fail at once (the sound server died). Posted under the lock, the states
    // reach the page in the order they were read, so the last one names every lost side; posted
    // after it, one side's older state could arrive last. (Capture threads only: on the main
    // thread the emit would run here, under the lock.)
    if (!shell::on_main_thread()) {
      shell::run_on_main_thread([app, state] { app->emit(kRecordingStateEvent, state); });
      return;
    }
  }
  app->emit(kRecordingStateEvent, state);
}

Result<Json> Recorder::start(shell::AppHandle& app, const std::optional<std::string>& output_dir,
                             const std::optional<std::string>& input_device, const std::optional<std::string>& title) {
  if (auto reason = blocked_reason()) return Err(*reason);
  RecorderDeps deps;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Idle) return Err(kAlreadyRecording);
    phase_ = Phase::Starting;
    deps = deps_;
  }
  // Every failure below returns the recorder to idle.
  struct Abandon {
    Recorder* self;
    bool armed = true;
    ~Abandon() {
      if (!armed) return;
      std::lock_guard lock(self->mutex_);
      self->phase_ = Phase::Idle;
    }
  } abandon{this};

  mute_->mic.store(false);
  mute_->system.store(false);
  {
    std::lock_guard lock(shots_mutex_);
    screenshots_.clear();
  }
  {
    std::lock_guard lock(notes_mutex_);
    notes_.clear();
  }

  const fs::path folder = DORV_TRY(recordings_folder(app, output_dir));
  auto session = std::make_unique<Session>();
  if (auto data = app.app_local_data_dir()) session->data_dir = *data;
  session->session_id = unique_session_id(folder, session->data_dir, deps.now());
  session->wav_path = folder / (session->session_id + ".wav");
  session->mic_path = folder / (session->session_id + ".mic.wav");
  session->sys_path = folder / (session->session_id + ".sys.wav");
  session->title = title;

  // Both captures keep their files to one clock that starts here, so their samples line up in
  // the merge however late each one's first data come.
  const auto origin = std::chrono::steady_clock::now();
  session->faults->origin = origin;
  auto on_fault = [weak = weak_from_this(), faults = session->faults, app = app.shared_from_this()](const char* side) {
    return [weak, faults, app, side](const std::string& error) {
      faults->add(side, error);
      if (auto self = weak.lock()) self->capture_fault(faults, app);
    };
  };
  auto system = start_system_audio(session->sys_path, std::shared_ptr<const std::atomic<bool>>(mute_, &mute_->system),
                                   SystemAudioOptions{origin, on_fault("system")});
  if (!system) return Err(fmt::format("start system-audio capture: {}", system.error()));
  session->system_audio = std::move(*system);
  logger()->info("recording start: session={} system-audio={}", session->session_id, "on (stereo)");

  auto [stop_sender, stop_receiver] = make_channel<MicStopRequest>();
  auto [ready_sender, ready_receiver] = make_channel<MicReady>();
  session->stop_sender = std::move(stop_sender);
  auto abort_start = [&](std::string error) -> Result<Json> {
    (void)stop_system_audio(std::move(session->system_audio));
    std::error_code ec;
    fs::remove(session->sys_path, ec);
    return Err(std::move(error));
  };

  auto started = deps.start_mic(MicCaptureRequest{std::move(ready_sender), std::move(stop_receiver),
                                                  session->mic_path, input_device, mute_, origin,
                                                  on_fault("microphone")});
  if (!started) return abort_start(started.error());
  auto ready = ready_receiver.recv();
  if (!ready) return abort_start("recorder thread aborted before reporting readiness");
  if (!*ready) return abort_start(ready->error());
  const std::uint32_t sample_rate = **ready;

  session->started_at_ms = epoch_ms(deps.now());
  auto snapshot = deps.snapshot();
  session->detected_platform = std::move(snapshot.platform);
  session->detected_title = std::move(snapshot.title);
  // From here on a program end leaves files that the next start finishes.
  if (session->data_dir) {
    SessionMarker marker{session->session_id, session->wav_path, session->mic_path, session->sys_path,
                         session->started_at_ms, session->detected_platform, session->detected_title, session->title};
    if (auto written = write_session_marker(*session->data_dir, marker); !written) {
      logger()->warn("recording {}: cannot write its marker ({}); an interrupted session would not be finished",
                     session->session_id, written.error());
      session->data_dir.reset();
    }
  }

  Json started_recording = Json::object();
  started_recording["session_id"] = session->session_id;
  started_recording["wav_path"] = path_text(session->wav_path);
  started_recording["sample_rate"] = sample_rate;
  started_recording["channels"] = 2;
  Json state = session->state(true, "recording");
  {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
    phase_ = Phase::Recording;
    abandon.armed = false;
  }

  if (deps.set_tray) deps.set_tray(app, true);
  if (deps.open_bar) deps.open_bar(app);
  shell::run_on_main_thread([app = app.shared_from_this(), state = std::move(state)] {
    app->emit(kRecordingStateEvent, state);
  });
  return started_recording;
}

void Recorder::post_idle_reset(shell::AppHandle& app) {
  shell::run_on_main_thread([self = shared_from_this(), app = app.shared_from_this()] {
    RecorderDeps deps;
    {
      std::lock_guard lock(self->mutex_);
      // A newer session started while this one was finalizing: its tray image, bar and state
      // stay.
      if (self->phase_ == Phase::Recording) return;
      deps = self->deps_;
    }
    if (deps.set_tray) deps.set_tray(*app, false);
    if (deps.close_bar) deps.close_bar(*app);
    app->emit(kRecordingStateEvent, idle_recording_state());
  });
}

Result<Json> Recorder::stop(shell::AppHandle& app) {
  std::unique_ptr<Session> session;
  RecorderDeps deps;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Recording || !session_) return Err(kNoRecording);
    session = std::move(session_);
    phase_ = Phase::Idle;
    deps = deps_;
  }
  struct IdleReset {
    Recorder* self;
    shell::AppHandle& app;
    ~IdleReset() { self->post_idle_reset(app); }
  } idle_reset{this, app};

  deps.debug_log(fmt::format("recording stop() session={}", session->session_id));
  shell::run_on_main_thread([app = app.shared_from_this(), state = session->state(false, "finalizing")] {
    app->emit(kRecordingStateEvent, state);
  });

  auto fail_early = [&](std::string error) -> Result<Json> {
    (void)stop_system_audio(std::move(session->system_audio));
    return Err(std::move(error));
  };
  // Both captures wind down at once: the system-audio thread finishes its last unit, completes
  // its file and frees its stream while the microphone pauses and closes. Its outcome is still
  // taken after the microphone's answer, as before; only the waits overlap.
  request_stop_system_audio(session->system_audio);
  auto [reply_sender, reply_receiver] = make_channel<MicReply>();
  bool delivered = session->stop_sender.send(MicStopRequest{std::move(reply_sender)});
  if (!delivered) return fail_early("recorder thread is no longer listening");
  auto reply = reply_receiver.recv();
  if (!reply) return fail_early("recorder thread dropped the reply channel");
  if (!*reply) return fail_early(reply->error());
  const double duration = **reply;

  // A system capture that ended early keeps what it recorded: its file is the right channel,
  // silent from where it stopped, so the final file is stereo as the start announced.
  if (auto system = stop_system_audio(std::move(session->system_audio)); !system) {
    logger()->warn("system-audio capture failed: {}; keeping the system audio recorded until then", system.error());
  }

  const std::uint64_t bytes = DORV_TRY(deps.merge(session->mic_path, session->sys_path, session->wav_path));
  std::error_code ec;
  fs::remove(session->mic_path, ec);
  fs::remove(session->sys_path, ec);

  FinishedRecording finished{session->session_id, path_text(session->wav_path), session->started_at_ms, bytes,
                             duration, session->detected_platform, session->detected_title, session->title};
  deps.finalize(app, finished);
  if (session->data_dir) remove_session_marker(*session->data_dir, session->session_id);

  Json stopped = Json::object();
  stopped["session_id"] = session->session_id;
  stopped["wav_path"] = finished.wav_path;
  stopped["duration_secs"] = duration;
  stopped["bytes"] = bytes;
  if (Json faulted = session->faults->snapshot(); !faulted.empty()) stopped["capture_faults"] = std::move(faulted);
  return stopped;
}

Json Recorder::status() const {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Recording && session_) return session_->state(true, "recording");
  return idle_recording_state();
}

bool Recorder::is_recording() const {
  std::lock_guard lock(mutex_);
  return phase_ != Phase::Idle;
}

std::optional<std::string> Recorder::blocked_reason() const {
  std::lock_guard lock(blocked_mutex_);
  return blocked_;
}

void Recorder::set_blocked(shell::AppHandle& app, const std::optional<std::string>& reason) {
  std::optional<std::string> value;
  if (reason && !trim_whitespace(*reason).empty()) value = *reason;
  {
    std::lock_guard lock(blocked_mutex_);
    blocked_ = value;
  }
  if (value && !is_recording()) {
    RecorderDeps deps;
    {
      std::lock_guard lock(mutex_);
      deps = deps_;
    }
    if (deps.close_bar) deps.close_bar(app);
  }
}

Json Recorder::mute_state() const {
  Json state = Json::object();
  state["mic_muted"] = mute_->mic.load();
  state["system_muted"] = mute_->system.load();
  return state;
}

void Recorder::add_note(std::string text) {
  std::lock_guard lock(notes_mutex_);
  notes_.push_back(std::move(text));
}

std::vector<std::string> Recorder::take_notes() {
  std::lock_guard lock(notes_mutex_);
  return std::exchange(notes_, {});
}

void Recorder::add_pending_screenshot(fs::path path) {
  std::lock_guard lock(shots_mutex_);
  screenshots_.push_back(std::move(path));
}

Result<fs::path> Recorder::add_screenshot_with(
    const std::function<Result<fs::path>(const std::vector<fs::path>& pending)>& capture) {
  std::lock_guard lock(shots_mutex_);
  auto path = capture(screenshots_);
  if (path) screenshots_.push_back(*path);
  return path;
}

std::vector<std::string> Recorder::take_screenshots() {
  std::vector<fs::path> taken;
  {
    std::lock_guard lock(shots_mutex_);
    taken = std::exchange(screenshots_, {});
  }
  std::vector<std::string> texts;
  for (const auto& path : taken) texts.push_back(path_text(path));
  return texts;
}

std::optional<SessionFiles> Recorder::current_session() const {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Recording || !session_) return std::nullopt;
  return SessionFiles{session_->session_id, session_->wav_path};
}

namespace {
std::mutex g_process_mutex;
std::shared_ptr<Recorder> g_process_recorder;
}  // namespace

Recorder& process_recorder() {
  std::lock_guard lock(g_process_mutex);
  if (!g_process_recorder) g_process_recorder = Recorder::create(RecorderDeps::program());
  return *g_process_recorder;
}

void set_process_recorder_deps(RecorderDeps deps) { process_recorder().replace_deps(std::move(deps)); }

bool Recorder::replace_deps(RecorderDeps deps) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Idle) return false;
  deps_ = std::move(deps);
  return true;
}

}  // namespace dorv::app
