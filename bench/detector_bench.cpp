// The meeting detector's standing cost. The watcher runs the microphone probe once a second
// for the life of the process, so:
// 1. `probe_mic_capture` per call (wall and CPU of the calling thread) beside a minimal libpulse
//    program making the same connection and the same two list requests, on the same server,
//    interleaved call by call;
// 2. the idle detector's process CPU over a span (no microphone in use) beside that minimal
//    program called at 1 Hz for the same span.
//   bench_detector [calls=200] [idle_seconds=60]
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "detector/detector.hpp"
#include "detector/mic_probe.hpp"
#include "dorv/shell/testing/fake_app.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double cpu_ms(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// What any program must do to answer the question: connect, list sources, list recording
// streams, disconnect. Blocking iterations, no deadline, no filtering.
bool bare_probe() {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "bench-bare");
  bool ok = pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0;
  while (ok && pa_context_get_state(context) != PA_CONTEXT_READY) {
    ok = PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && pa_mainloop_iterate(loop, 1, nullptr) >= 0;
  }
  struct Lists {
    bool done = false;
    int streams = 0;
  } lists;
  if (ok) {
    pa_operation* op = pa_context_get_source_info_list(
        context, [](pa_context*, const pa_source_info*, int eol, void* d) {
          if (eol) static_cast<Lists*>(d)->done = true;
        },
        &lists);
    while (!lists.done && pa_mainloop_iterate(loop, 1, nullptr) >= 0) {}
    pa_operation_unref(op);
    lists.done = false;
    op = pa_context_get_source_output_info_list(
        context,
        [](pa_context*, const pa_source_output_info* info, int eol, void* d) {
          auto* state = static_cast<Lists*>(d);
          if (eol) state->done = true;
          else if (info) ++state->streams;
        },
        &lists);
    while (!lists.done && pa_mainloop_iterate(loop, 1, nullptr) >= 0) {}
    pa_operation_unref(op);
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return ok;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  if (!dorv::app::probe_mic_capture() || !bare_probe()) {
    std::fprintf(stderr, "no sound server\n");
    return 1;
  }

  std::vector<double> ours_wall, ours_cpu, bare_wall, bare_cpu;
  for (int i = 0; i < calls; ++i) {
    for (int which = 0; which < 2; ++which) {
      const double cpu0 = cpu_ms(RUSAGE_THREAD);
      const auto t0 = Clock::now();
      which == 0 ? (void)dorv::app::probe_mic_capture() : (void)bare_probe();
      const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const double cpu = cpu_ms(RUSAGE_THREAD) - cpu0;
      (which == 0 ? ours_wall : bare_wall).push_back(wall);
      (which == 0 ? ours_cpu : bare_cpu).push_back(cpu);
    }
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  std::printf("probe per call (%d calls, interleaved): ours wall median %.3f ms, CPU mean %.3f ms; "
              "bare wall median %.3f ms, CPU mean %.3f ms; wall %.2fx, CPU %.2fx\n",
              calls, median(ours_wall), mean(ours_cpu), median(bare_wall), mean(bare_cpu),
              median(ours_wall) / median(bare_wall), mean(ours_cpu) / mean(bare_cpu));

  if (idle_seconds <= 0) return 0;
  {
    auto app = dorv::shell::testing::FakeApp::create();
    const double cpu0 = cpu_ms(RUSAGE_SELF);
    {
      auto detector = dorv::app::MeetingDetector::start(*app, {});
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    }
    const double ours = cpu_ms(RUSAGE_SELF) - cpu0;
    const double cpu1 = cpu_ms(RUSAGE_SELF);
    const auto end = Clock::now() + std::chrono::seconds(idle_seconds);
    for (auto next = Clock::now(); next < end; next += std::chrono::seconds(1)) {
      bare_probe();
      std::this_thread::sleep_until(next + std::chrono::seconds(1));
    }
    const double bare = cpu_ms(RUSAGE_SELF) - cpu1;
    std::printf("idle over %d s: detector CPU %.1f ms (%.3f %%), bare 1 Hz probe CPU %.1f ms; %.2fx\n", idle_seconds,
                ours, ours / (idle_seconds * 10.0), bare, ours / bare);
  }
  return 0;
}
