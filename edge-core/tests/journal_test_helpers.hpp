// For the journal tests: valid records built from a number, files read and written whole,
// a clock the test moves, and a state whose snapshot has an exact size.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/edge/journal/records.hpp"
#include "dorv/edge/journal/wall_clock.hpp"

namespace dorv::edge::journal::testing {

// `digits` hexadecimal digits made from `n` (distinct n give distinct texts).
std::string hex_of(std::uint64_t n, std::size_t digits);

// A valid, finished (terminal + ended) entry of turn "t{n}" in conversation "c{n}".
Entry finished_entry(std::uint64_t n, std::uint64_t created = 1'000);
// A valid entry that was admitted and never ended.
Entry open_entry(std::uint64_t n, std::uint64_t created = 1'000);
// A valid context of conversation "c{n}".
Context context_of(std::uint64_t n);

// The error of `result`, or "(no error: it succeeded)", so that an expectation of a failure
// that succeeded fails with a message instead of reading an error that is not there.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("(no error: it succeeded)") : result.error();
}

std::string slurp(const std::filesystem::path& path);
void put_file(const std::filesystem::path& path, std::string_view bytes);
std::filesystem::path fixture_path(std::string_view name);

// A file's inode and mtime: what changes when it is written in place or replaced.
struct FileStamp {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
FileStamp stamp(const std::filesystem::path& p);
// The file's stamp with its mtime first set back to an instant long past, so that any write to
// it (in place, or by a file put in its place) changes the stamp, however coarse the clock.
FileStamp stamp_before_operation(const std::filesystem::path& p);

// A state whose encoded snapshot is exactly `bytes` long (padding in context dossiers).
State state_of_encoded_size(std::size_t bytes);

// A wall clock the test sets; copies share the time.
class TestClock {
 public:
  explicit TestClock(std::uint64_t now = 1'000'000) : now_(std::make_shared<std::atomic<std::uint64_t>>(now)) {}
  void set(std::uint64_t now) { now_->store(now); }
  void advance(std::uint64_t ms) { now_->fetch_add(ms); }
  std::uint64_t now() const { return now_->load(); }
  WallClock clock() const {
    return [now = now_] { return now->load(); };
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> now_;
};

}  // namespace dorv::edge::journal::testing
