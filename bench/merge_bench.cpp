// The stereo merge beside `sox -M` on the same pair of mono 16-bit files (warm cache), with
// the peak RSS growth of the merge; and `upload_queue_mark_uploaded` on a 300-entry queue
// beside write_file_atomically of the same bytes.
//   bench_merge [minutes...]   (default: 10 60)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/wav.hpp"
#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "recording/finalize.hpp"
#include "upload_journal/upload_journal.hpp"
#include "upload_queue/upload_queue.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ru_maxrss is the highest resident set the process has reached so far, in KiB on Linux; it never
// falls, so the difference of two readings shows only how far a step pushed the peak above every
// earlier peak.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes a mono 16-bit WAV whose sample i is (i * seed) kept to its low 16 bits, so the two inputs
// differ; for seed 3, sample 20000 gives 60000, stored as -5536. Any failure exits the whole bench
// with status 2.
void write_mono(const fs::path& path, std::uint32_t rate, std::uint64_t samples, int seed) {
  auto writer = dorv::wav::Writer::create(path, dorv::wav::Format{1, rate, 16});
  if (!writer || !writer->write_header()) std::exit(2);
  std::vector<std::int16_t> block(4096);
  for (std::uint64_t done = 0; done < samples;) {
    // Full 4096-sample blocks, then a shorter last one: 10 minutes at 16 kHz is 9,600,000 samples,
    // or 2343 full blocks and a last block of 3072.
    const auto n = std::min<std::uint64_t>(block.size(), samples - done);
    for (std::uint64_t i = 0; i < n; ++i) block[i] = static_cast<std::int16_t>((done + i) * seed);
    if (!writer->write_samples({block.data(), n})) std::exit(2);
    done += n;
  }
  if (!writer->finalize()) std::exit(2);
}

void bench_merge(const fs::path& dir, int minutes, std::uint32_t rate) {
  const fs::path mic = dir / "mic.wav", sys = dir / "sys.wav", out = dir / "out.wav", sox = dir / "sox.wav";
  // Minutes times seconds times rate; 60 minutes at 48 kHz gives 172,800,000 samples.
  const std::uint64_t samples = static_cast<std::uint64_t>(minutes) * 60 * rate;
  write_mono(mic, rate, samples, 3);
  write_mono(sys, rate, samples - rate, 5);  // the system side a second shorter
  // Warm the cache with one untimed read of each input.
  dorv::testing::run_command("cat " + mic.string() + " " + sys.string() + " > /dev/null");

  // Taken after both inputs are written, so their buffers already count toward the peak, and a
  // merge that stays below that peak shows a growth of 0.
  const long rss_before = peak_rss_kib();
  auto start = Clock::now();
  auto merged = dorv::app::merge_stereo_wav(mic, sys, out);
  const double merge_s = seconds_since(start);
  const long rss_growth = peak_rss_kib() - rss_before;
  // On failure it prints the error and returns before the sox run.
  if (!merged) {
    std::printf("merge failed: %s\n", merged.error().c_str());
    return;
  }
  // Our output is deleted before sox writes its own copy.
  fs::remove(out);
  start = Clock::now();
  auto ran = dorv::testing::run_command("sox -M " + mic.string() + " " + sys.string() + " " + sox.string());
  const double sox_s = seconds_since(start);
  start = Clock::now();
  // The sync is timed on its own so the line can compare our time with sox both without and with
  // its flush.
  dorv::testing::run_command("sync " + sox.string());
  const double sox_sync_s = seconds_since(start);
  // Ratios above 1 mean our merge took longer than sox.
  std::printf("merge %2d min %5u Hz: ours %.2f s (flush included), sox %.2f s (+ its flush %.2f s), "
              "ratio %.2f (vs sox+flush %.2f), peak RSS growth %ld KiB, sox status %d\n",
              minutes, rate, merge_s, sox_s, sox_sync_s, merge_s / sox_s, merge_s / (sox_s + sox_sync_s), rss_growth,
              ran.status);
  fs::remove(sox);
  fs::remove(mic);
  fs::remove(sys);
}

// Points a fake app's data directory inside `dir`, loads the upload queue and opens the journal
// before anything is enqueued, fills the queue with 300 entries, then times 50 marks against 50
// atomic writes of the queue's manifest text.
void bench_mark_uploaded(const fs::path& dir) {
  auto app = dorv::shell::testing::FakeApp::create();
  app->set_data_dir(dir / "data");
  dorv::app::load_upload_queue(*app);
  dorv::app::open_upload_journal(*app);
  for (int i = 0; i < 300; ++i) {
    dorv::app::UploadEntry entry;
    entry.id = "rec-" + std::to_string(i);
    entry.wav_path = (dir / (entry.id + ".wav")).string();
    entry.created_at_ms = 1'700'000'000'000 + i;
    entry.duration_secs = 1800.5;
    entry.bytes = 115'200'044;
    entry.detected_title = "Weekly meeting " + std::to_string(i);
    (void)dorv::app::enqueue_upload(entry);
  }
  constexpr int kRounds = 50;
  auto start = Clock::now();
  // Each round marks a different entry, rec-0 to rec-49, so no round repeats a mark that is
  // already done.
  for (int i = 0; i < kRounds; ++i) (void)dorv::app::mark_upload_uploaded("rec-" + std::to_string(i), "cap");
  // Mean per call in milliseconds: total seconds times 1000 divided by 50.
  const double mark_ms = seconds_since(start) * 1000 / kRounds;
  dorv::app::Manifest manifest;
  // The manifest is built from the queue as it stands after the 50 marks.
  manifest.entries = dorv::app::upload_queue_entries();
  const std::string bytes = dorv::app::manifest_text(manifest);
  start = Clock::now();
  // Each round rewrites the same file, replacing the last round's copy.
  for (int i = 0; i < kRounds; ++i) (void)dorv::edge::write_file_atomically(dir / "plain.json", bytes);
  const double plain_ms = seconds_since(start) * 1000 / kRounds;
  std::printf("mark_uploaded on 300 entries: %.2f ms; write_file_atomically of the same %zu bytes: %.2f ms; "
              "ratio %.2f\n",
              mark_ms, bytes.size(), plain_ms, mark_ms / plain_ms);
}

}  // namespace

int main(int argc, char** argv) {
  dorv::testing::TempDir dir("dorv-merge-bench");
  std::vector<int> minutes;
  // atoi turns each argument into a minute count; a non-number gives 0.
  for (int i = 1; i < argc; ++i) minutes.push_back(std::atoi(argv[i]));
  if (minutes.empty()) minutes = {10, 60};
  // The queue bench runs once; the merge then runs for every rate and minute count, four runs by
  // default (10 and 60 minutes at 16 kHz, then at 48 kHz).
  bench_mark_uploaded(dir.path());
  for (std::uint32_t rate : {16000u, 48000u}) {
    for (int m : minutes) bench_merge(dir.path(), m, rate);
  }
}
