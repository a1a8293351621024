/*
 * Test helpers for recording sessions. They run a private PulseAudio server, drive a scripted
 * microphone thread, run one test in a child process, and read capture files back. PrivatePulse
 * writes a config into its temp dir and spawns pulseaudio with an environment that points there.
 * It polls `pactl info` until the server answers, and only then sets PULSE_SERVER; every paplay
 * child it starts stays in players_ until destruction. ScriptedMic::starter hands each capture
 * request to a detached thread that writes a 16 kHz WAV from a feeder thread and answers the
 * request's ready and stop channels as the mic's fields script. The disk helpers treat every byte
 * after wav::kHeaderBytes as 16-bit samples, and tone_level and best_level measure one frequency
 * in them.
 */
#include "recording_helpers.hpp"

#include <alsa/asoundlib.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <sstream>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/wav.hpp"

namespace dorv::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Our environment with `set` replacing and `unset` removing variables, as a child's whole env.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set,
                                          const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    // An entry without '=' makes find return npos, so its whole text counts as the name.
    std::string name(text.substr(0, text.find('=')));
    // An inherited entry is dropped when its name is in `unset` or is a key of `set`, so each key
    // of `set` ends up with only the value appended below.
    bool replaced = std::find(unset.begin(), unset.end(), name) != unset.end();
    for (const auto& [key, value] : set) replaced |= key == name;
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  return env;
}

// Prepends "-s server" so pactl talks to this server, never the session's own; false when the
// child could not run or did not exit with success.
bool run_pactl(const std::string& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", server});
  auto ran = run_child({.program = "pactl", .args = std::move(args)}, {.timeout = std::chrono::seconds(60)});
  return ran && ran->status.success();
}

// The lines pactl prints for `args` on this server, split into tab-separated fields.
std::optional<std::vector<std::vector<std::string>>> pactl_rows(const std::string& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", server});
  auto ran = run_child({.program = "pactl", .args = std::move(args), .stdout_mode = Stdio::Pipe},
                       {.timeout = std::chrono::seconds(60)});
  if (!ran || !ran->status.success()) return std::nullopt;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (!fields.empty()) rows.push_back(std::move(fields));
  }
  return rows;
}

}  // namespace

PrivatePulse::PrivatePulse() {
  // Without a temp dir nothing starts: server_ stays empty and ok_ stays false.
  if (dir_.path().empty()) return;
  const fs::path socket = dir_.path() / "native";
  server_ = "unix:" + socket.string();
  {
    // The inner scope closes the stream, so the config is flushed before pulseaudio reads it.
    std::ofstream config(dir_.path() / "pulse.pa");
    config << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=dorv_null\n"
           << "set-default-sink dorv_null\n";
  }
  // -n skips the default startup script, so only the three lines written above load; the runtime
  // paths and HOME point into the temp dir so the server's state stays there.
  auto server = spawn_child(
      {.program = "pulseaudio",
       .args = {"-n", "-F", (dir_.path() / "pulse.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                "--disallow-exit", "--use-pid-file=no", "--disable-shm=yes"},
       .env = environment_with({{"XDG_RUNTIME_DIR", dir_.path().string()},
                                {"PULSE_RUNTIME_PATH", dir_.path().string()},
                                {"HOME", dir_.path().string()},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
                               // Off the session bus: the session's own server holds its D-Bus name there.
                               {"DISPLAY", "PULSE_SERVER"})});
  // A spawn failure leaves ok_ false and PULSE_SERVER untouched.
  if (!server) return;
  server_process_ = std::move(*server);
  // A server starting on a loaded machine may take a while to answer; one that never does
  // ends the wait after a minute.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ok_ && std::chrono::steady_clock::now() < deadline) {
    ok_ = run_pactl(server_, {"info"});
    if (!ok_) std::this_thread::sleep_for(50ms);
  }
  // PULSE_SERVER is set only once the server answers, so a failed start never redirects the test
  // process.
  if (ok_) env_.emplace("PULSE_SERVER", server_);
}

PrivatePulse::~PrivatePulse() {
  // Players go first while the server still runs, then the environment is restored, then the
  // server ends; dir_, declared first, is destroyed last, after every child.
  players_.clear();  // each is killed with its group and reaped
  env_.reset();
  server_process_.reset();
}

void PrivatePulse::play_tone(double hz, double seconds, double amplitude, const std::string& sink) {
  // The file name is numbered by how many players have been started so far.
  const fs::path file = dir_.path() / ("tone-" + std::to_string(players_.size()) + ".wav");
  {
    auto writer = wav::Writer::create(file, {1, 16000, 16});
    if (!writer || !writer->write_header()) return;
    // Example: 0.5 s gives 8000 samples; at amplitude 1 the peak is 32767, which still fits int16.
    const auto count = static_cast<int>(seconds * 16000);
    for (int i = 0; i < count; ++i) {
      (void)writer->write_sample(static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * i / 16000))));
    }
    (void)writer->finalize();
  }
  std::vector<std::string> args = {"-s", server_, "-d", sink, file.string()};
  // A null sink runs at the latency its inputs ask for; the microphone feed must reach a
  // capture promptly, not in bursts of seconds.
  if (sink != "dorv_null") args.insert(args.begin(), "--latency-msec=20");
  // If paplay cannot be spawned, the tone is simply not played.
  if (auto player = spawn_child({.program = "paplay", .args = std::move(args)})) {
    players_.push_back(std::move(*player));
  }
}

bool PrivatePulse::add_mic_feed() {
  // && stops at the first failed step; modules loaded before it stay loaded.
  return run_pactl(server_, {"load-module", "module-null-sink", "sink_name=dorv_mic_feed"}) &&
         run_pactl(server_, {"load-module", "module-remap-source", "source_name=dorv_mic", "master=dorv_mic_feed.monitor"}) &&
         run_pactl(server_, {"load-module", "module-null-source", "source_name=dorv_silence"}) &&
         run_pactl(server_, {"set-default-source", "dorv_mic"});
}

bool PrivatePulse::unload_sink() {
  return run_pactl(server_, {"unload-module", "module-null-sink"});
}

bool PrivatePulse::pactl(std::vector<std::string> args) { return run_pactl(server_, std::move(args)); }

void PrivatePulse::play(const std::vector<std::int16_t>& samples, const std::string& sink) {
  const fs::path file = dir_.path() / ("sound-" + std::to_string(players_.size()) + ".wav");
  {
    auto writer = wav::Writer::create(file, {1, 16000, 16});
    // Unlike play_tone, any failed write skips playing the file.
    if (!writer || !writer->write_header() || !writer->write_samples(samples) || !writer->finalize()) return;
  }
  if (auto player = spawn_child(
          {.program = "paplay", .args = {"--latency-msec=20", "-s", server_, "-d", sink, file.string()}})) {
    players_.push_back(std::move(*player));
  }
}

bool PrivatePulse::wait_until_playing(const std::string& sink, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Both lists are read again on every 20 ms pass; a failed pactl call just leads to another try
    // until the deadline.
    auto sinks = pactl_rows(server_, {"list", "short", "sinks"});
    auto inputs = pactl_rows(server_, {"list", "short", "sink-inputs"});
    if (sinks && inputs) {
      std::optional<std::string> index;
      for (const auto& row : *sinks) {
        // Maps the sink name (column 1) to its index (column 0); an input's column 1 is the sink
        // it plays into.
        if (row.size() > 1 && row[1] == sink) index = row[0];
      }
      for (const auto& row : *inputs) {
        // Example: sink row {"2","dorv_mic_feed",…} and input row {"7","2",…} give true.
        if (index && row.size() > 1 && row[1] == *index) return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void PrivatePulse::kill_server() {
  // Only the server is killed; players and PULSE_SERVER stay until destruction.
  if (server_process_) server_process_->kill_and_reap();
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    // open_ is set under the lock before notifying, so a waiter that checks the predicate cannot
    // miss it; nothing resets it.
    open_ = true;
  }
  cv_.notify_all();
}

void Gate::wait() {
  std::unique_lock lock(mutex_);
  // The predicate returns at once if the gate is already open and absorbs spurious wakeups.
  cv_.wait(lock, [&] { return open_; });
}

bool Gate::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

namespace {

void run_scripted_mic(const std::shared_ptr<ScriptedMic>& mic, app::MicCaptureRequest request) {
  using Ready = ScriptedMic::Ready;
  // Close sends nothing on ready and drops the request.
  if (mic->ready == Ready::Close) return;
  if (mic->ready == Ready::Error) {
    if (mic->create_file_on_error) {
      // Exclusive creation fails when the file already exists, so the header-only file appears
      // only at a fresh path.
      if (auto writer = wav::Writer::create(request.mic_path, {1, 16000, 16}, wav::Create::Exclusive)) {
        (void)writer->write_header();
      }
    }
    request.ready.send(Err(mic->ready_error));
    return;
  }
  // Blocks this detached thread until the test opens ready_gate.
  if (mic->ready == Ready::WhenOpened) mic->ready_gate.wait();

  auto writer = wav::Writer::create(request.mic_path, {1, 16000, 16}, wav::Create::Exclusive);
  if (!writer || !writer->write_header()) {
    // "header" when the writer was created but its header failed, otherwise the writer's own
    // error.
    request.ready.send(Err("open mic wav: " + (writer ? std::string("header") : writer.error())));
    return;
  }
  // Taken before the feeder's clock starts, so the running time answered at the stop is never
  // less than what the file holds.
  const auto started = std::chrono::steady_clock::now();
  // The data callback: a quiet 1 kHz tone every 20 ms, as much as the wall clock says (a
  // fixed amount per sleep would fall behind on a loaded machine, as no device does).
  std::atomic<bool> running{true};
  // The feeder uses writer and running by reference; every path below joins it before they go out
  // of scope.
  std::thread feeder([&] {
    std::int64_t n = 0;
    const auto began = std::chrono::steady_clock::now();
    while (running.load()) {
      const bool muted = request.mute->mic.load();
      // due is the elapsed time × 16000; after 0.5 s it is 8000, so a late wakeup writes the
      // backlog in one pass.
      const auto due = static_cast<std::int64_t>(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() * 16000);
      for (; n < due; ++n) {
        // The mute flag is read once per pass, so it takes effect per 20 ms batch; 1 kHz is 16
        // samples a period, peaking at 8000.
        auto v = muted ? 0 : static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000 * n / 16000.0)));
        (void)writer->write_sample(v);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // Ready reports the 16000 Hz rate only after the feeder is running.
  request.ready.send(std::uint32_t{16000});

  auto stop_feeder = [&] {
    running.store(false);
    feeder.join();
  };
  if (mic->stop == ScriptedMic::Stop::NotListening) {
    // Dropping the stop receiver means no stop is ever answered.
    request.stop.reset();
    stop_feeder();
    return;
  }
  // Blocks until a stop arrives or its sender is dropped.
  auto stop = request.stop.recv();
  stop_feeder();
  if (!stop) return;  // the session was dropped: the writer completes the header
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto finalized = writer->finalize();
  // Set before the reply gate, so a test can see the stop arrived while the reply is still held.
  mic->stop_seen.store(true);
  if (mic->reply_gate) mic->reply_gate->wait();
  switch (mic->stop) {
    case ScriptedMic::Stop::Duration:
      if (finalized) {
        stop->reply.send(duration);
      } else {
        stop->reply.send(Err("wav finalize: " + finalized.error()));
      }
      break;
    case ScriptedMic::Stop::Error:
      stop->reply.send(Err(mic->stop_error));
      break;
    // The stop message, with its reply sender, is destroyed unanswered.
    case ScriptedMic::Stop::DropReply:
    case ScriptedMic::Stop::NotListening:
      break;
  }
}

}  // namespace

app::MicStarter ScriptedMic::starter(std::shared_ptr<ScriptedMic> mic) {
  // Each call counts a start and returns success at once; the detached thread holds the
  // shared_ptr, so the mic outlives the test's own reference.
  return [mic](app::MicCaptureRequest request) -> Status {
    ++mic->starts;
    std::thread([mic, request = std::move(request)]() mutable { run_scripted_mic(mic, std::move(request)); }).detach();
    return {};
  };
}

void pump_main_context() {
  // Non-blocking iterations until one dispatches nothing.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool passes_in_own_process(const std::string& suite, const std::string& test) {
  // Runs this same executable with a filter naming only the disabled test; stdout is captured so
  // it can be checked, stderr passes straight through.
  auto ran = run_child({.program = "/proc/self/exe",
                        .args = {"--gtest_also_run_disabled_tests", "--gtest_filter=" + suite + ".DISABLED_" + test},
                        .env = dorv::testing::environment_for_test_child(),
                        .stdout_mode = Stdio::Pipe,
                        .stderr_mode = Stdio::Inherit},
                       {.timeout = std::chrono::minutes(10)});
  if (!ran) {
    std::fprintf(stderr, "run %s.DISABLED_%s: %s\n", suite.c_str(), test.c_str(), ran.error().c_str());
    return false;
  }
  std::fwrite(ran->out.data(), 1, ran->out.size(), stdout);
  std::fflush(stdout);
  // A filter that matches nothing passes too: the child must say that its one test ran.
  return ran->status.success() && !ran->timed_out && ran->out.find("[  PASSED  ] 1 test.") != std::string::npos;
}

ScopedAlsaConfiguration::ScopedAlsaConfiguration(const fs::path& config_home) {
  // XDG_CONFIG_HOME is set before the global config is freed, so the next ALSA use reads the new
  // home.
  config_home_.emplace("XDG_CONFIG_HOME", config_home.string());
  snd_config_update_free_global();
}

ScopedAlsaConfiguration::~ScopedAlsaConfiguration() {
  config_home_.reset();
  snd_config_update_free_global();
}

std::vector<std::int16_t> samples_on_disk(const fs::path& path) {
  // A missing file reads as no bytes.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Bytes up to the header give no samples, and an odd trailing byte is dropped: 44 + 11 bytes
  // give 5 samples.
  std::vector<std::int16_t> samples(bytes.size() > wav::kHeaderBytes ? (bytes.size() - wav::kHeaderBytes) / 2 : 0);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + wav::kHeaderBytes, samples.size() * 2);
  return samples;
}

std::size_t sample_count_on_disk(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A missing file sets ec and counts as 0.
  return ec || size < wav::kHeaderBytes ? 0 : static_cast<std::size_t>((size - wav::kHeaderBytes) / 2);
}

bool wait_for_samples_on_disk(const fs::path& path, std::size_t count) {
  return dorv::testing::eventually([&] { return sample_count_on_disk(path) >= count; }, dorv::testing::kEventuallyLimit,
                                   std::chrono::milliseconds(20));
}

double tone_level(const std::vector<std::int16_t>& s, std::size_t from, std::size_t count, double hz) {
  // Goertzel at w per sample; the loop stops at the end of `s` but still divides by `count`, so a
  // window past the end reads lower.
  const double w = 2 * M_PI * hz / 16000;
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + count && i < s.size(); ++i) {
    double s0 = s[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // For a steady sine of amplitude A over the whole window, power ≈ (A·count/2)², so this returns
  // ≈ A; max() guards against a slightly negative rounding result.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

double best_level(const std::vector<std::int16_t>& s, double hz, std::size_t from, std::size_t window) {
  double best = 0;
  // Only full windows count: 4000 samples with window 1600 start at 0, 800, 1600 and 2400; with no
  // full window the result is 0.
  for (std::size_t at = from; at + window <= s.size(); at += window / 2) {
    best = std::max(best, tone_level(s, at, window, hz));
  }
  return best;
}

bool wait_for_tone_on_disk(const fs::path& path, double hz, std::size_t window) {
  // Re-reads the whole file on each 50 ms poll; the threshold is about 6553.
  return dorv::testing::eventually([&] { return best_level(samples_on_disk(path), hz, 0, window) > 0.2 * 32767; },
                                   dorv::testing::kEventuallyLimit, std::chrono::milliseconds(50));
}

}  // namespace dorv::test
