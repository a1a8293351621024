// The agent journal at its limits: load and write of a ~40 MiB snapshot with 1024 entries and
// 1024 contexts beside python3's json module on the same file, the peak memory of each against
// the file size, open with crash recovery of a 1024-entry journal, and 10,000 replays of a
// 32-frame page with the bytes each replay allocates.
//
//   bench_journal            runs everything (children of itself measure memory alone)
//   bench_journal load FILE  (child) loads FILE; prints seconds and peak KiB above the start
//   bench_journal write FILE (child) loads FILE, then encodes and writes it beside; same output
//   bench_journal make FILE  writes the journal at its limits to FILE (to compare by hand)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include <malloc.h>

#include <fmt/format.h>

#include "bench_helpers.hpp"
#include "journal_limits.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/replay.hpp"
#include "dorv/edge/journal/snapshot.hpp"

namespace {

// The replaced operators below pair malloc with free; GCC cannot see they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Bytes requested from operator new while counting is on (the replay's own allocations).
std::atomic<bool> counting{false};
std::atomic<std::size_t> counted_bytes{0};

}  // namespace

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) counted_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace dorv;
using namespace dorv::edge::journal;
namespace stdfs = std::filesystem;
using bench::Clock;

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Five loads in one process (each state freed before the next, as python3's runs below):
// the median time, and the peak above the starting size, which the first load sets.
int child_load(const char* file) {
  const long start = bench::status_kib("VmRSS");
  reset_peak();
  int lock = ::open("/dev/null", O_RDONLY);
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    auto state = load_journal_snapshot(file, lock);
    times.push_back(bench::seconds_of(t));
    if (!state) {
      std::fprintf(stderr, "load: %s\n", state.error().c_str());
      return 1;
    }
  }
  std::printf("%.6f %ld\n", bench::median(times), bench::status_kib("VmHWM") - start);
  return 0;
}

int child_write(const char* file) {
  int lock = ::open("/dev/null", O_RDONLY);
  const long empty = bench::status_kib("VmRSS");
  auto state = load_journal_snapshot(file, lock);
  if (!state) return 1;
  ::malloc_trim(0);
  const long start = bench::status_kib("VmRSS");
  reset_peak();
  const stdfs::path target = stdfs::path(file).parent_path() / "written" / "state.json";
  stdfs::create_directories(target.parent_path());
  std::vector<double> encode_times, write_times;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    auto encoded = encode_journal_snapshot(*state);
    encode_times.push_back(bench::seconds_of(t));
    if (!encoded) return 1;
  }
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    auto written = write_journal_snapshot(target, *state);
    write_times.push_back(bench::seconds_of(t));
    if (!written) {
      std::fprintf(stderr, "write: %s\n", written.error().c_str());
      return 1;
    }
  }
  std::printf("%.6f %.6f %ld %ld\n", bench::median(encode_times), bench::median(write_times),
              bench::status_kib("VmHWM") - start, start - empty);
  return 0;
}

std::vector<std::string> run_lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return lines;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) lines.emplace_back(buffer);
  ::pclose(pipe);
  return lines;
}

const char* kPython = R"PY(
import json, resource, sys, time
path = sys.argv[1]
data = open(path, 'rb').read()
loads, dumps = [], []
for _ in range(5):
    t = time.perf_counter(); obj = json.loads(data); loads.append(time.perf_counter() - t)
    t = time.perf_counter(); text = json.dumps(obj, separators=(',', ':'), ensure_ascii=False); dumps.append(time.perf_counter() - t)
    del text
loads.sort(); dumps.sort()
print(loads[2], dumps[2], resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
)PY";

void snapshot_bench(const std::string& self, const stdfs::path& dir) {
  const stdfs::path file = dir / "state.json";
  {
    State state = bench::journal_at_its_limits();
    auto ok = write_journal_snapshot(file, state);
    if (!ok) {
      std::printf("could not write the journal: %s\n", ok.error().c_str());
      std::exit(1);
    }
  }
  const double mib = static_cast<double>(stdfs::file_size(file)) / (1024.0 * 1024.0);
  std::vector<double> load_s, encode_s, write_s, load_peak, write_peak, state_size;
  for (int i = 0; i < 3; ++i) {
    for (const auto& line : run_lines(fmt::format("'{}' load '{}'", self, file.string()))) {
      double s = 0;
      long kib = 0;
      if (std::sscanf(line.c_str(), "%lf %ld", &s, &kib) == 2) {
        load_s.push_back(s);
        load_peak.push_back(static_cast<double>(kib));
      }
    }
    for (const auto& line : run_lines(fmt::format("'{}' write '{}'", self, file.string()))) {
      double e = 0, w = 0;
      long kib = 0, state_kib = 0;
      if (std::sscanf(line.c_str(), "%lf %lf %ld %ld", &e, &w, &kib, &state_kib) == 4) {
        encode_s.push_back(e);
        write_s.push_back(w);
        write_peak.push_back(static_cast<double>(kib));
        state_size.push_back(static_cast<double>(state_kib));
      }
    }
  }
  const stdfs::path script = dir / "python_json.py";
  std::ofstream(script) << kPython;
  double py_load = 0, py_dump = 0;
  long py_rss = 0;
  for (const auto& line : run_lines(fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), file.string())))
    std::sscanf(line.c_str(), "%lf %lf %ld", &py_load, &py_dump, &py_rss);
  if (load_s.empty() || write_s.empty()) {
    std::printf("journal snapshot: a child failed\n");
    return;
  }
  const double file_kib = mib * 1024;
  std::printf("journal snapshot, %.1f MiB (1024 entries, 1024 contexts), medians of 3 processes x 5 runs (python3: 5 runs):\n", mib);
  std::printf("  load  %7.1f ms   (python3 json.loads %7.1f ms)   peak %.0f MiB = %.2fx the file\n",
              bench::median(load_s) * 1e3, py_load * 1e3, bench::median(load_peak) / 1024, bench::median(load_peak) / file_kib);
  std::printf("  encode %6.1f ms   (python3 json.dumps %7.1f ms)\n", bench::median(encode_s) * 1e3, py_dump * 1e3);
  std::printf("  write with fsync %6.1f ms; the loaded state holds %.0f MiB, encoding adds a peak of %.0f MiB: "
              "%.2fx the file together\n",
              bench::median(write_s) * 1e3, bench::median(state_size) / 1024, bench::median(write_peak) / 1024,
              (bench::median(state_size) + bench::median(write_peak)) / file_kib);
  std::printf("  python3 peak RSS of its whole run %.0f MiB\n", static_cast<double>(py_rss) / 1024);
}

void open_bench(const stdfs::path& dir) {
  State state = bench::journal_at_its_limits();
  // A crash left the last 256 turns running: all of them are recovered on open.
  for (auto& e : state.entries) {
    if (!e.released && e.ended) {
      e.ended.reset();
      e.terminal.reset();
    }
  }
  const std::string bytes = *encode_journal_snapshot(state);
  std::vector<double> times;
  for (int i = 0; i < 9; ++i) {
    const stdfs::path root = dir / fmt::format("open-{}", i);
    stdfs::create_directories(root);
    std::ofstream(root / "state.json", std::ios::binary) << bytes;
    std::ofstream(root / "journal.lock") << "ACP1";
    auto t = Clock::now();
    auto journal = journal_open(root);
    times.push_back(bench::seconds_of(t));
    if (!journal) {
      std::printf("open: %s\n", journal.error().c_str());
      return;
    }
    stdfs::remove_all(root);  // the next open prunes it from the registry
  }
  std::printf("journal_open with recovery of 256 of 1024 entries (%.1f MiB): median of 9 %.1f ms\n",
              static_cast<double>(bytes.size()) / (1024.0 * 1024.0), bench::median(times) * 1e3);
}

void replay_bench() {
  // 256 running turns with 40 frames of about 1 KiB each: a copy of the state would cost MiBs.
  State state;
  for (std::uint64_t i = 0; i < 256; ++i) {
    Entry e;
    e.agent = "claude";
    e.conversation = fmt::format("c{}", i);
    e.turn = fmt::format("t{}", i);
    e.result_id = bench::hex_digits(i + 1, 32);
    e.generation = 1;
    e.payload_hash = bench::hex_digits(i, 64);
    e.created = unix_time_ms();
    e.started = e.created;
    e.frames_available = true;
    for (std::uint64_t seq = 1; seq <= 40; ++seq) {
      Json frame = {{"type", "acp_event"}, {"sequence", seq}, {"text", bench::prose(1000, seq)}};
      const std::uint64_t size = compact_text(frame).size();
      e.frames.push_back({std::move(frame), seq, size});
      e.retained_bytes += size;
    }
    e.last_sequence = 40;
    state.entries.push_back(std::move(e));
  }
  Journal journal{std::move(state)};
  std::vector<double> per_call;
  std::size_t page_bytes = 0;
  std::size_t allocated = 0;
  for (int batch = 0; batch < 100; ++batch) {
    auto t = Clock::now();
    for (int i = 0; i < 100; ++i) {
      const bool measure = batch == 1 && i == 0;  // a warm call
      if (measure) counted_bytes = 0, counting = true;
      auto answer = journal_replay(journal, "claude", "c200", "t200", 0);
      if (measure) {
        counting = false;
        allocated = counted_bytes;
        for (const auto& f : (*answer)["replay"]["events"]) page_bytes += compact_text(f).size();
      }
      if (!answer || (*answer)["replay"]["events"].size() != 32) {
        std::printf("replay failed\n");
        return;
      }
    }
    per_call.push_back(bench::seconds_of(t) / 100);
  }
  std::printf("journal_replay of a 32-frame page (%zu bytes of frames) among 256 turns x 40 frames: "
              "median %.1f us per replay over 10,000; one replay allocates %zu bytes (%.1fx the page)\n",
              page_bytes, bench::median(per_call) * 1e6, allocated,
              static_cast<double>(allocated) / static_cast<double>(page_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "load") return child_load(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "write") return child_write(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "make") return write_journal_snapshot(argv[2], bench::journal_at_its_limits()) ? 0 : 1;
  char dir_template[] = "/tmp/bench-journal-XXXXXX";
  const char* made = ::mkdtemp(dir_template);
  if (!made) return 1;
  const stdfs::path dir = made;
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  snapshot_bench(self, dir);
  open_bench(dir);
  replay_bench();
  stdfs::remove_all(dir);
  return 0;
}
