// Stop latency of a recording: from the stop's entry until both capture files are closed (the
// moment the recorder hands them to the merge), over sessions of a few seconds, beside a bare
// program that opens the same two streams with the same parameters (pa_simple on the default
// monitor, snd_pcm on "default", 16 kHz mono i16, one thread each) and stops them by a flag.
// Run it inside scripts/test-session.sh (a PulseAudio server, ALSA "default" reaching it).
//   bench_stop_latency [sessions=20] [seconds=3]
#include <alsa/asoundlib.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "recording/mic_capture.hpp"
#include "recording/recorder.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ours(const fs::path& folder, int seconds) {
  auto app = dorv::shell::testing::FakeApp::create();
  Clock::time_point entry, closed;
  dorv::app::RecorderDeps deps;
  deps.start_mic = dorv::app::start_mic_capture;
  deps.merge = [&](const fs::path&, const fs::path&, const fs::path&) -> dorv::Result<std::uint64_t> {
    closed = Clock::now();
    return dorv::Err("bench: no merge");
  };
  deps.finalize = [](dorv::shell::AppHandle&, const dorv::app::FinishedRecording&) {};
  deps.set_tray = [](dorv::shell::AppHandle&, bool) {};
  deps.open_bar = deps.close_bar = [](dorv::shell::AppHandle&) {};
  auto recorder = dorv::app::Recorder::create(deps);
  auto started = recorder->start(*app, folder.string(), std::nullopt, std::nullopt);
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  entry = Clock::now();
  (void)recorder->stop(*app);
  return ms(closed - entry);
}

double bare(int seconds) {
  std::atomic<bool> stop{false};
  std::thread system([&] {
    pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), 640};
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "bench", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "system", &format, nullptr,
                                 &attr, &error);
    if (!s) return;
    char unit[640];
    while (!stop && pa_simple_read(s, unit, sizeof unit, &error) >= 0) {}
    pa_simple_free(s);
  });
  std::thread mic([&] {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0) < 0) return;
    snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 16000, 1, 80000);
    std::int16_t frames[320];
    while (!stop) {
      auto n = snd_pcm_readi(pcm, frames, 320);
      if (n < 0) snd_pcm_recover(pcm, static_cast<int>(n), 1);
    }
    snd_pcm_close(pcm);
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto entry = Clock::now();
  stop = true;
  system.join();
  mic.join();
  return ms(Clock::now() - entry);
}

void report(const char* name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%s: median %.1f ms, max %.1f ms over %zu sessions\n", name, values[values.size() / 2], values.back(),
              values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 20;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  dorv::testing::TempDir dir("dorv-stop-bench");
  std::vector<double> our_times, bare_times;
  for (int i = 0; i < sessions; ++i) {
    our_times.push_back(ours(dir.path() / std::to_string(i), seconds));
    bare_times.push_back(bare(seconds));
  }
  report("recorder stop -> both captures closed", our_times);
  report("bare pa_simple + snd_pcm stop by flag", bare_times);
  return 0;
}
