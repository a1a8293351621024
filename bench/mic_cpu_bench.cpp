// CPU cost of the microphone path beside sox: 60 s of stereo i16 (a tone plus noise) read
// through a real ALSA `type file` PCM, unpaced, by our stream, data callback, resampler and WAV
// writer, stopped after 60 s worth of frames, each run in a process of its own; beside sox
// converting the same raw file to 16 kHz mono 16-bit WAV. CPU (user + sys) comes from wait4's
// rusage; the real-time factor is wall time ÷ 60 s. Median of 9 per row, at 48 kHz and
// 44.1 kHz, sox at "rate -q" and at its default quality.
// A process's start-up is a large share of such a short job (ours loads ALSA's whole
// configuration, PulseAudio plugin hook included), so both also run on 20 ms of input and the
// difference is printed as the cost of a minute of audio.
// Two rows put that start-up beside its like: sox recording the same ALSA PCM (so it loads the
// same configuration, hook included), and ours with a bare ALSA configuration that holds only
// the bench's PCMs (ALSA_CONFIG_PATH), which leaves out the system's part of the start-up.
// No sound server is needed: the PCMs live in an asoundrc of a temp folder.
//   bench_mic_cpu [runs=9]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/wav.hpp"
#include "recording/alsa.hpp"
#include "recording/mic_capture.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace alsa = dorv::app::alsa;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSeconds = 60;

std::string pcm_name(unsigned rate) { return "dorv_bench_file_" + std::to_string(rate); }

// The child: one capture of `target` frames from the file PCM at `rate` into `out`.
int capture_child(unsigned rate, std::uint64_t target, const fs::path& out) {
  std::mutex mutex;
  std::condition_variable reached;
  std::uint64_t delivered = 0;

  alsa::AudioHost host;
  host.default_input_device = [&] { return std::optional<std::string>(pcm_name(rate)); };
  host.input_configs = [&](const std::string&) -> dorv::Result<std::vector<alsa::InputConfig>> {
    return std::vector<alsa::InputConfig>{{rate, rate, 2, alsa::SampleFormat::I16}};
  };
  // The file PCM never runs dry (silence follows the file): hand the callback exactly the
  // target's frames, then nothing.
  host.build_stream = [&](const std::string& pcm, const alsa::StreamConfig& config, alsa::DataCallback data,
                          alsa::ErrorCallback error) {
    auto counted = [&, data = std::move(data), channels = config.channels](const void* samples, std::size_t count) {
      std::uint64_t frames = count / channels;
      {
        std::lock_guard lock(mutex);
        frames = std::min<std::uint64_t>(frames, target - delivered);
        delivered += frames;
      }
      if (frames > 0) data(samples, frames * channels);
      if (frames > 0 && delivered == target) reached.notify_all();
    };
    return alsa::AudioHost{}.build_stream(pcm, config, counted, std::move(error));
  };

  auto [ready_sender, ready_receiver] = dorv::app::make_channel<dorv::app::MicReady>();
  auto [stop_sender, stop_receiver] = dorv::app::make_channel<dorv::app::MicStopRequest>();
  std::thread thread([&, request = dorv::app::MicCaptureRequest{std::move(ready_sender), std::move(stop_receiver), out,
                                                                std::nullopt,
                                                                std::make_shared<dorv::app::MuteFlags>()}]() mutable {
    dorv::app::mic_capture_thread(std::move(request), host);
  });
  auto ready = ready_receiver.recv();
  if (!ready || !*ready) {
    std::fprintf(stderr, "capture: %s\n", ready ? ready->error().c_str() : "no answer");
    std::exit(1);
  }
  {
    std::unique_lock lock(mutex);
    reached.wait(lock, [&] { return delivered == target; });
  }
  auto [reply_sender, reply_receiver] = dorv::app::make_channel<dorv::app::MicReply>();
  stop_sender.send(dorv::app::MicStopRequest{std::move(reply_sender)});
  auto reply = reply_receiver.recv();
  thread.join();
  if (!reply || !*reply) {
    std::fprintf(stderr, "stop: %s\n", reply ? reply->error().c_str() : "no answer");
    return 1;
  }
  return 0;
}

struct Usage {
  double cpu_s = 0;
  double wall_s = 0;
};

// `extra_env` ("NAME=value", or empty) is added to this process's environment.
Usage run(const std::vector<std::string>& args, const std::string& extra_env) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** var = environ; *var; ++var) envp.push_back(*var);
  std::string added = extra_env;
  if (!added.empty()) envp.push_back(added.data());
  envp.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
    std::exit(1);
  }
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), wall};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Interleaved stereo i16: 440 Hz left, 660 Hz right, both with a little noise.
void write_signal(const fs::path& path, unsigned rate, std::uint64_t frames) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 noise(7);
  std::uniform_real_distribution<double> jitter(-0.05, 0.05);
  std::vector<std::int16_t> block;
  for (std::uint64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    block.push_back(static_cast<std::int16_t>(32767 * (0.4 * std::sin(2 * M_PI * 440 * t) + jitter(noise))));
    block.push_back(static_cast<std::int16_t>(32767 * (0.4 * std::sin(2 * M_PI * 660 * t) + jitter(noise))));
    if (block.size() >= 65536) {
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
      block.clear();
    }
  }
  out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "child") {
    return capture_child(std::stoul(argv[2]), std::stoull(argv[3]), argv[4]);
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  dorv::testing::TempDir dir("dorv-mic-cpu-bench");
  fs::create_directories(dir.path() / "alsa");
  auto raw = [&](unsigned rate, bool whole) {
    return (dir.path() / ("in-" + std::to_string(rate) + (whole ? "" : "-short") + ".raw")).string();
  };
  const fs::path bare_config = dir.path() / "bare-alsa.conf";
  {
    std::ofstream rc(dir.path() / "alsa" / "asoundrc");
    std::ofstream bare(bare_config);
    for (unsigned rate : {48000u, 44100u}) {
      write_signal(raw(rate, true), rate, std::uint64_t{rate} * kSeconds);
      write_signal(raw(rate, false), rate, rate / 50);
      const std::string body = " type file\n file \"/dev/null\"\n infile \"" + raw(rate, true) + "\"\n format \"raw\"\n";
      rc << "pcm." << pcm_name(rate) << " {\n" << body << " slave.pcm \"null\"\n}\n";
      bare << "pcm." << pcm_name(rate) << " {\n" << body << " slave.pcm { type null }\n}\n";
    }
  }
  const std::string bare_env = "ALSA_CONFIG_PATH=" + bare_config.string();
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);  // for the children

  std::printf("%d runs per row, medians; stereo i16 to 16 kHz mono WAV, each run a process of its own\n", runs);
  for (unsigned rate : {48000u, 44100u}) {
    const std::string out = (dir.path() / "out.wav").string();
    auto sox = [&](bool whole, bool quick) {
      std::vector<std::string> args = {"/usr/bin/sox", "-t", "raw", "-r", std::to_string(rate), "-e", "signed", "-b",
                                       "16", "-c", "2", raw(rate, whole), "-t", "wav", "-r", "16000", "-c", "1", "-b",
                                       "16", out, "rate"};
      if (quick) args.push_back("-q");
      return args;
    };
    // sox recording our PCM: it never runs dry, so trim ends the recording after 60 s.
    const std::vector<std::string> sox_alsa = {
        "/usr/bin/sox", "-t", "alsa", "-r", std::to_string(rate), "-e", "signed", "-b", "16", "-c", "2", pcm_name(rate),
        "-t", "wav", "-r", "16000", "-c", "1", "-b", "16", out,
        "trim", "0", std::to_string(std::uint64_t{rate} * kSeconds) + "s", "rate", "-q"};
    auto ours = [&](std::uint64_t frames) {
      return std::vector<std::string>{self, "child", std::to_string(rate), std::to_string(frames), out};
    };
    struct Row {
      const char* name;
      std::vector<std::string> args;
      std::string env;
    };
    const std::vector<Row> rows = {
        {"ours, 60 s", ours(std::uint64_t{rate} * kSeconds), ""},
        {"sox rate -q, 60 s", sox(true, true), ""},
        {"sox rate, 60 s", sox(true, false), ""},
        {"ours, 20 ms", ours(rate / 50), ""},
        {"sox rate -q, 20 ms", sox(false, true), ""},
        {"sox -q from ALSA, 60 s", sox_alsa, ""},
        {"ours bare ALSA, 60 s", ours(std::uint64_t{rate} * kSeconds), bare_env},
        {"ours bare ALSA, 20 ms", ours(rate / 50), bare_env},
    };
    std::vector<std::vector<double>> cpu(rows.size()), rtf(rows.size());
    for (int i = 0; i < runs; ++i) {
      for (std::size_t row = 0; row < rows.size(); ++row) {
        fs::remove(out);
        const Usage usage = run(rows[row].args, rows[row].env);
        cpu[row].push_back(usage.cpu_s);
        rtf[row].push_back(usage.wall_s / kSeconds);
      }
    }
    std::printf("%u Hz:\n", rate);
    for (std::size_t row = 0; row < rows.size(); ++row) {
      std::printf("  %-23s CPU %.3f s (%.2fx sox -q), real-time factor %.4f\n", rows[row].name, median(cpu[row]),
                  median(cpu[row]) / median(cpu[1]), median(rtf[row]));
    }
    // What a minute of audio adds beyond starting the process and ALSA's configuration.
    const double ours_added = median(cpu[0]) - median(cpu[3]);
    const double sox_added = median(cpu[1]) - median(cpu[4]);
    std::printf("  per minute beyond start-up: ours %.3f s, sox -q %.3f s (%.2fx)\n", ours_added, sox_added,
                ours_added / sox_added);
    // What ALSA's system configuration (its conf.d, the PulseAudio hook among them) adds to the
    // start-up of every process that opens a PCM.
    std::printf("  ALSA's system configuration at start-up: %.3f s; ours with a bare one, 60 s: %.2fx sox -q\n",
                median(cpu[3]) - median(cpu[7]), median(cpu[6]) / median(cpu[1]));
  }
  return 0;
}
