#include "recording_helpers.hpp"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "dorv/common/wav.hpp"

namespace dorv::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
            const std::vector<std::string>& unset = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::setpgid(0, 0);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    for (const auto& name : unset) ::unsetenv(name.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

PrivatePulse::PrivatePulse() {
  if (dir_.path().empty()) return;
  const fs::path socket = dir_.path() / "native";
  server_ = "unix:" + socket.string();
  {
    std::ofstream config(dir_.path() / "pulse.pa");
    config << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=dorv_null\n"
           << "set-default-sink dorv_null\n";
  }
  pid_ = spawn({"pulseaudio", "-n", "-F", (dir_.path() / "pulse.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                "--disallow-exit", "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"},
               {{"XDG_RUNTIME_DIR", dir_.path().string()}, {"PULSE_RUNTIME_PATH", dir_.path().string()},
                {"HOME", dir_.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
               // Off the session bus: the session's own server holds its D-Bus name there.
               {"DISPLAY", "PULSE_SERVER"});
  if (pid_ < 0) return;
  for (int i = 0; i < 100 && !ok_; ++i) {
    ok_ = dorv::testing::run_command("pactl -s " + server_ + " info >/dev/null 2>&1").status == 0;
    if (!ok_) std::this_thread::sleep_for(50ms);
  }
  if (ok_) env_.emplace("PULSE_SERVER", server_);
}

PrivatePulse::~PrivatePulse() {
  for (pid_t player : players_) kill_and_reap(player);
  env_.reset();
  kill_and_reap(pid_);
}

void PrivatePulse::play_tone(double hz, double seconds, double amplitude) {
  const fs::path file = dir_.path() / ("tone-" + std::to_string(players_.size()) + ".wav");
  {
    auto writer = wav::Writer::create(file, {1, 16000, 16});
    if (!writer || !writer->write_header()) return;
    const auto count = static_cast<int>(seconds * 16000);
    for (int i = 0; i < count; ++i) {
      (void)writer->write_sample(static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * i / 16000))));
    }
    (void)writer->finalize();
  }
  players_.push_back(spawn({"paplay", "-s", server_, "-d", "dorv_null", file.string()}));
}

bool PrivatePulse::unload_sink() {
  return dorv::testing::run_command("pactl -s " + server_ + " unload-module module-null-sink 2>&1").status == 0;
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

void Gate::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return open_; });
}

bool Gate::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

namespace {

void run_scripted_mic(const std::shared_ptr<ScriptedMic>& mic, app::MicCaptureRequest request) {
  using Ready = ScriptedMic::Ready;
  if (mic->ready == Ready::Close) return;
  if (mic->ready == Ready::Error) {
    if (mic->create_file_on_error) {
      if (auto writer = wav::Writer::create(request.mic_path, {1, 16000, 16}, wav::Create::Exclusive)) {
        (void)writer->write_header();
      }
    }
    request.ready.send(Err(mic->ready_error));
    return;
  }
  if (mic->ready == Ready::WhenOpened) mic->ready_gate.wait();

  auto writer = wav::Writer::create(request.mic_path, {1, 16000, 16}, wav::Create::Exclusive);
  if (!writer || !writer->write_header()) {
    request.ready.send(Err("open mic wav: " + (writer ? std::string("header") : writer.error())));
    return;
  }
  // The data callback: 20 ms of a quiet 1 kHz tone at a time, in real time.
  std::atomic<bool> running{true};
  std::thread feeder([&] {
    std::int64_t n = 0;
    while (running.load()) {
      const bool muted = request.mute->mic.load();
      for (int k = 0; k < 320; ++k, ++n) {
        auto v = muted ? 0 : static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000 * n / 16000.0)));
        (void)writer->write_sample(v);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  request.ready.send(std::uint32_t{16000});

  auto stop_feeder = [&] {
    running.store(false);
    feeder.join();
  };
  if (mic->stop == ScriptedMic::Stop::NotListening) {
    request.stop.reset();
    stop_feeder();
    return;
  }
  auto stop = request.stop.recv();
  stop_feeder();
  if (!stop) return;  // the session was dropped: the writer completes the header
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto finalized = writer->finalize();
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
    case ScriptedMic::Stop::DropReply:
    case ScriptedMic::Stop::NotListening:
      break;
  }
}

}  // namespace

app::MicStarter ScriptedMic::starter(std::shared_ptr<ScriptedMic> mic) {
  return [mic](app::MicCaptureRequest request) -> Status {
    ++mic->starts;
    std::thread([mic, request = std::move(request)]() mutable { run_scripted_mic(mic, std::move(request)); }).detach();
    return {};
  };
}

void pump_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace dorv::test
