// Transcription jobs: live-session intake and the job record.
//
//   bench_stt_jobs intake   128 MiB of PCM in 1 MiB base64 appends through the live-session
//                           module, then the commit, beside a bare loop (EVP_DecodeBlock per
//                           piece, one write). Wall time and peak RSS above the baseline.
//   bench_stt_jobs record   write_job + read_job of a ~5 MB record (360 chunks × 10 segments ×
//                           12 words) beside /usr/bin/python3 json.dump(indent=2) + rename and
//                           json.load; then the consumer's cost for that job's 360 ChunkDone
//                           events (each re-reads the record).
// Each measurement runs in a child process of its own, so peak RSS is its own. Median of 5.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "dorv/common/base64.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"
#include "dorv/stt/job_events.hpp"
#include "dorv/stt/live_session.hpp"

namespace fs = std::filesystem;
using namespace dorv;
using Clock = std::chrono::steady_clock;

namespace {

// Pieces of 1 MiB, 128 of them, so both intake paths handle 134,217,728 bytes of PCM.
constexpr std::size_t kPiece = 1 << 20;
constexpr std::size_t kPieces = 128;

// On Linux ru_maxrss is the process's peak resident size in KiB. Callers subtract a baseline taken
// inside the same child, so the difference is the growth during the measured body.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Sample {
  double ms = 0;
  double rss_mib = 0;
};

// Runs `body` (which returns its own wall time and RSS) in a forked child.
Sample in_child(const std::function<Sample()>& body) {
  // The child runs `body`, sends the two-double Sample as raw bytes over the pipe and leaves with
  // _exit, skipping exit handlers. The parent closes its write end, blocks on the read, and aborts
  // if it gets fewer than sizeof(Sample) bytes, for example when the child exited without writing.
  // waitpid then reaps the child.
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    Sample s = body();
    if (write(fds[1], &s, sizeof s) != sizeof s) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Sample s;
  if (read(fds[0], &s, sizeof s) != sizeof s) std::abort();
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return s;
}

// Sorts by wall time and returns the whole Sample, so the RSS figure comes from the same run. With
// 5 samples that is index 2; with an even count it is the upper middle one.
Sample median(std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
  return samples[samples.size() / 2];
}

// Fills the piece with deterministic, non-constant bytes. 1,048,576 bytes leaves a remainder of 1
// mod 3, so the text is 1,398,104 characters ending in "==".
std::string piece_base64() {
  std::string pcm(kPiece, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7919 >> 3);
  return base64_encode(pcm);
}

// The message, with its base64, is built once before the baseline and the clock, so neither counts
// the encoding. The same message is appended 128 times, then a commit with the same request_id
// ends the session.
Sample intake(const fs::path& dir) {
  Json message{{"type", "input_audio_buffer.append"}, {"request_id", "bench"}, {"audio", piece_base64()}};
  stt::LiveSessionTable table;
  const long base = max_rss_kib();
  auto start = Clock::now();
  for (std::size_t i = 0; i < kPieces; ++i) stt::transcribe_session_message(table, dir, message, stt::Clock::now());
  stt::transcribe_session_message(table, dir, Json{{"type", "input_audio_buffer.commit"}, {"request_id", "bench"}},
                                  stt::Clock::now());
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return {ms, (max_rss_kib() - base) / 1024.0};
}

Sample bare(const fs::path& dir) {
  std::string text = piece_base64();
  const long base = max_rss_kib();
  auto start = Clock::now();
  // Each decode writes 1,048,578 bytes, its two pad bytes included. The last piece starts at 127
  // MiB and ends 2 bytes past 128 MiB, so the extra 3 bytes hold that overhang.
  std::vector<unsigned char> all(kPiece * kPieces + 3);
  std::size_t at = 0;
  for (std::size_t i = 0; i < kPieces; ++i) {
    int n = EVP_DecodeBlock(all.data() + at, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Advancing by n − 2 lets the next piece overwrite the two pad bytes, leaving `at` at exactly
    // 128 MiB.
    at += static_cast<std::size_t>(n) - 2;  // one "==" pad per piece
  }
  std::ofstream(dir / "bare.pcm", std::ios::binary).write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(at));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return {ms, (max_rss_kib() - base) / 1024.0};
}

// 360 chunks of 30 s, each with 10 segments starting 3 s apart and lasting 2.7 s. Each segment has
// 12 words 0.21 s apart and 0.19 s long; the last word ends at 2.50 s, inside its segment. Speaker
// labels cycle through three values.
stt::Job big_job() {
  stt::Job job;
  job.id = "bench";
  job.status = stt::JobStatus::Running;
  job.audio_file = "audio.wav";
  job.ws_request_id = "bench-request";
  for (std::uint64_t c = 0; c < 360; ++c) {
    stt::Chunk chunk{c, 30.0f * c, 30.0f * c + 30.0f, true, {}};
    for (std::uint64_t s = 0; s < 10; ++s) {
      stt::Segment segment{s, chunk.start_s + 3.0f * s, chunk.start_s + 3.0f * s + 2.7f, "", "SPEAKER_0" + std::to_string(s % 3), {}};
      for (int w = 0; w < 12; ++w) {
        float start = segment.start + 0.21f * w;
        segment.words.push_back(stt::Word{"word" + std::to_string(w), start, start + 0.19f});
        segment.text += (w ? " word" : "word") + std::to_string(w);
      }
      chunk.segments.push_back(std::move(segment));
    }
    job.chunks.push_back(std::move(chunk));
  }
  return job;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "all";
  // The directory is named by process id, so concurrent runs do not share files.
  fs::path dir = fs::temp_directory_path() / ("dorv-stt-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);

  if (what == "all" || what == "intake") {
    std::vector<Sample> ours, theirs;
    for (int i = 0; i < 5; ++i) {
      // Each intake run starts from an empty store, so earlier runs' files cannot affect it.
      fs::remove_all(dir / "store");
      ours.push_back(in_child([&] { return intake(dir / "store"); }));
      theirs.push_back(in_child([&] { return bare(dir); }));
    }
    Sample a = median(ours), b = median(theirs);
    std::printf("intake 128 MiB: ours %.1f ms (+%.1f MiB RSS), bare %.1f ms (+%.1f MiB RSS), ratio %.2f, RSS %.2f x 128 MiB\n",
                a.ms, a.rss_mib, b.ms, b.rss_mib, a.ms / b.ms, a.rss_mib / 128.0);
  }
  if (what == "all" || what == "record") {
    stt::Job job = big_job();
    std::vector<double> times;
    std::size_t bytes = 0;
    // Five write-then-read round trips on the same record; after sorting, times[2] is the median.
    for (int i = 0; i < 5; ++i) {
      auto start = Clock::now();
      if (!stt::write_job(dir, job)) return 1;
      auto back = stt::read_job(dir, job.id);
      if (!back) return 1;
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    bytes = fs::file_size(dir / job.id / "job.json");
    std::sort(times.begin(), times.end());
    std::printf("record %.2f MB: write_job + read_job %.1f ms\n", bytes / 1e6, times[2]);
    // The record's path follows the script as sys.argv[1]. The script repeats the same five-round
    // write, rename and load, and prints its median, sorted(ts)[2].
    std::string py = "/usr/bin/python3 -c '\n"
                     "import json, os, time, sys\n"
                     "p = sys.argv[1]\n"
                     "record = json.load(open(p))\n"
                     "ts = []\n"
                     "for _ in range(5):\n"
                     "    t = time.perf_counter()\n"
                     "    with open(p + \".tmp\", \"w\") as f: json.dump(record, f, indent=2)\n"
                     "    os.rename(p + \".tmp\", p)\n"
                     "    json.load(open(p))\n"
                     "    ts.append((time.perf_counter() - t) * 1000)\n"
                     "print(\"python json.dump(indent=2) + rename + json.load %.1f ms\" % sorted(ts)[2])\n"
                     "' " + (dir / job.id / "job.json").string();
    // The record is written again after the script has replaced the file, so the consumer below
    // re-reads write_job's own output.
    if (std::system(py.c_str()) != 0) return 1;
    (void)stt::write_job(dir, job);

    // The consumer: 360 ChunkDone events for that job, no link (frames are built, then dropped).
    std::vector<double> consumer;
    // Three consumer runs; consumer[1] is their median.
    for (int i = 0; i < 3; ++i) {
      auto channel = stt::JobEventChannel::create();
      std::promise<void> done;
      auto ended = done.get_future();
      auto host = std::make_shared<edge::ws::testing::QuietLinkHost>();
      // The coroutine sets the promise only after run_job_event_consumer returns. ended.wait()
      // therefore times the whole drain, and `done` outlives the task's reference to it.
      auto task = [](stt::JobEventConsumer c, stt::JobEventReceiver r, std::promise<void>& p) -> rt::Task<void> {
        co_await stt::run_job_event_consumer(std::move(c), std::move(r));
        p.set_value();
      };
      auto start = Clock::now();
      rt::spawn(task(stt::JobEventConsumer{dir, dir, "bench", host}, std::move(channel.receiver), done));
      for (std::uint64_t c = 0; c < 360; ++c)
        channel.sender.send(stt::JobEvent{job.id, stt::job_event::ChunkDone{c, 30.0f * c, 30.0f * c + 30.0f}});
      // The sender is swapped for an empty one before the wait on `ended`, after all 360 events
      // have been queued.
      channel.sender = stt::JobEventSender();
      ended.wait();
      consumer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(consumer.begin(), consumer.end());
    // Per-event cost is the median divided by 360.
    std::printf("consumer: 360 ChunkDone events of that job %.0f ms (%.2f ms each)\n", consumer[1], consumer[1] / 360);
  }
  // The early `return 1` paths leave the directory in place.
  fs::remove_all(dir);
  return 0;
}
