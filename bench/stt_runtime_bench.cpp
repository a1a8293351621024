// The transcription runtime's idle cost and its pick-up delay:
// - CPU time per tick of a loaded runtime whose store holds 1,000 completed jobs (every tick
//   lists the store and re-reads each record), measured with getrusage over 20 one-second ticks;
// - then 20 times: a pending job written to the store at an arbitrary moment, and the time until
//   the worker starts it (what a commit waits for before `Started`), median and max.
// The engine load and the job run are replaced (nothing here needs a model); the model and
// voice-activity files are small stand-ins pinned by a catalog of this program.
//
//   bench_stt_runtime [jobs] [ticks]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "dorv/common/sha256.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"
#include "dorv/stt/runtime.hpp"

namespace fs = std::filesystem;
using namespace dorv;

namespace {

edge::ModelFile stand_in(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  Sha256 hash;
  hash.update(text);
  return {path.filename().string(), "", hash.hex_digest(), text.size()};
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct StatusHost final : edge::ws::testing::QuietLinkHost {
  std::atomic<int> statuses{0};
  void transcription_status(std::string_view) override { ++statuses; }
};

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int ticks = argc > 2 ? std::atoi(argv[2]) : 20;
  testing::TempDir data("dorv-stt-runtime-bench");
  const fs::path models = data.path() / "models";
  fs::create_directories(models / "m");

  auto catalog = std::make_shared<edge::ModelCatalog>();
  edge::SttModel model;
  model.id = model.label = model.folder = "m";
  model.encoder = "encoder.onnx";
  model.decoder = "decoder.onnx";
  model.tokens = "tokens.txt";
  for (const char* name : {"encoder.onnx", "decoder.onnx", "tokens.txt"})
    model.files.push_back(stand_in(models / "m" / name, name));
  catalog->stt_models.push_back(model);
  catalog->vad = stand_in(models / "silero_vad.onnx", "vad");

  for (int i = 0; i < jobs; ++i) {
    stt::Job job;
    job.id = "ws_" + std::to_string(i);
    job.status = stt::JobStatus::Completed;
    job.audio_file = "audio.wav";
    job.transcript_text = "done";
    if (!stt::write_job(data.path() / "transcribe", job)) return 1;
  }

  stt::RuntimeOptions options;
  options.catalog = catalog;
  options.load = [](const stt::SttLoadRequest&) -> Result<std::pair<stt::SttEngine, stt::Provider>> {
    std::pair<stt::SttEngine, stt::Provider> loaded;
    loaded.first.options.language = "auto";
    return loaded;
  };
  std::mutex started_mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> started;
  options.worker.run_job = [&](stt::Job job, const fs::path&, const stt::SttEngine&, const stt::JobEventSender&) {
    std::lock_guard lock(started_mutex);
    started.emplace_back(job.id, std::chrono::steady_clock::now());
  };
  auto host = std::make_shared<StatusHost>();
  auto sender = stt::start_transcription_runtime(data.path(), "m", host, stt::ProviderPreference::Cpu, options);
  while (host->statuses < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first ticks

  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(ticks));
  const double spent = cpu_seconds() - before;
  std::printf("%d completed jobs: %.2f ms CPU per 1 s tick (%d ticks)\n", jobs, spent * 1000 / ticks, ticks);

  std::mt19937 random(7);
  std::vector<double> delays;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
    stt::Job job;
    job.id = "pending_" + std::to_string(i);
    job.audio_file = "audio.wav";
    const auto written = std::chrono::steady_clock::now();
    if (!stt::write_job(data.path() / "transcribe", job)) return 1;
    for (;;) {
      {
        std::lock_guard lock(started_mutex);
        if (!started.empty() && started.back().first == job.id) {
          delays.push_back(std::chrono::duration<double, std::milli>(started.back().second - written).count());
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::sort(delays.begin(), delays.end());
  std::printf("pending job -> worker start: median %.0f ms, max %.0f ms (20 jobs)\n", delays[delays.size() / 2],
              delays.back());
  sender.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}
