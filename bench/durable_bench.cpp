// Durable files on this disk: edge-log appends per second, and atomic writes per second of a
// 4 KiB document beside the two bare fsyncs (file and folder) that bound them.
//
// The files go to a scratch folder next to this binary, so the numbers are for the disk that
// holds the build tree (not a RAM-backed /tmp).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/journal_lock.hpp"
#include "dorv/edge/logs.hpp"

namespace {

namespace stdfs = std::filesystem;

struct Scratch {
  stdfs::path path;
  Scratch() {
    std::string tmpl = (stdfs::read_symlink("/proc/self/exe").parent_path() / "durable-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~Scratch() { stdfs::remove_all(path); }
};

const std::string kDocument(4096, 'd');

void BM_AtomicWrite4KiB(benchmark::State& state) {
  Scratch dir;
  const auto target = dir.path / "doc.json";
  for (auto _ : state) {
    if (!dorv::edge::write_file_atomically(target, kDocument)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtomicWrite4KiB)->UseRealTime();

// The floor of a durable replacement: rewrite 4 KiB in place, fsync the file, fsync its folder.
void BM_TwoBareFsyncs4KiB(benchmark::State& state) {
  Scratch dir;
  const auto target = dir.path / "doc.json";
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0600);
  for (auto _ : state) {
    if (::pwrite(fd, kDocument.data(), kDocument.size(), 0) != 4096) state.SkipWithError("pwrite");
    ::fsync(fd);
    int dir_fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoBareFsyncs4KiB)->UseRealTime();

// The same two fsyncs when each has metadata to commit, as a replacement must: a freshly
// truncated file written and flushed, then its folder flushed.
void BM_TwoFsyncsOfAFreshFile4KiB(benchmark::State& state) {
  Scratch dir;
  const auto target = dir.path / "doc.json";
  for (auto _ : state) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, kDocument.data(), kDocument.size()) != 4096) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    int dir_fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoFsyncsOfAFreshFile4KiB)->UseRealTime();

void BM_OneBareFsync4KiB(benchmark::State& state) {
  Scratch dir;
  int fd = ::open((dir.path / "doc.json").c_str(), O_WRONLY | O_CREAT, 0600);
  for (auto _ : state) {
    if (::pwrite(fd, kDocument.data(), kDocument.size(), 0) != 4096) state.SkipWithError("pwrite");
    ::fsync(fd);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneBareFsync4KiB)->UseRealTime();

// Appends of a typical record (an inference summary), trims included: the file cycles between
// 2 and 4 MiB, so a long run pays its share of trims.
void BM_EdgeLogAppend(benchmark::State& state) {
  static Scratch dir;  // shared by the thread counts; appends serialise anyway
  const dorv::Json entry = {{"backend", "llama"},        {"messages", 12},       {"tools", 3},
                            {"prompt_tokens", 1834},     {"completion_tokens", 211},
                            {"status", "ok"},            {"conversation_id", "c-5f2e9a"}};
  for (auto _ : state) dorv::edge::append_edge_log(dir.path, "inference", entry);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EdgeLogAppend)->UseRealTime()->Threads(1)->Threads(8);

void BM_EdgeLogRead(benchmark::State& state) {
  Scratch dir;
  const dorv::Json entry = {{"tool", "fetch"}, {"ok", true}, {"ms", 120}};
  // Just under the trim threshold: the largest file a reader meets.
  const auto file = dir.path / "logs.jsonl";
  while (!stdfs::exists(file) || stdfs::file_size(file) < dorv::edge::kEdgeLogTrimAbove - 200) {
    dorv::edge::append_edge_log(dir.path, "tool", entry);
  }
  for (auto _ : state) benchmark::DoNotOptimize(dorv::edge::edge_logs(dir.path, 200, std::string("tool")));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stdfs::file_size(dir.path / "logs.jsonl")));
}
BENCHMARK(BM_EdgeLogRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LockAcquireRelease(benchmark::State& state) {
  Scratch dir;
  const auto path = dir.path / "journal.lock";
  for (auto _ : state) {
    auto outcome = dorv::edge::journal_lock_acquire(path);
    if (!std::holds_alternative<dorv::edge::Locked>(outcome)) state.SkipWithError("not locked");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockAcquireRelease)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
