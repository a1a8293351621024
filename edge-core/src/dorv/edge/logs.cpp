#include "dorv/edge/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include "dorv/common/runtime.hpp"

namespace dorv::edge {
namespace {

namespace stdfs = std::filesystem;

// Serialises this process's appends, trims and file reads: a trim rewrites the file in place,
// and without this a line appended between its read and its rewrite would be lost, and a
// reader could see the file empty.
std::mutex& edge_log_mutex() {
  static auto* mutex = new std::mutex;  // lives until exit: the flush at exit takes it
  return *mutex;
}

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_all(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

// The file's lines: each ends at "\n" (a "\r" before it is not part of the line); a last line
// without "\n" counts, an empty piece after the final "\n" does not.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Rewrites the file to its newest whole lines within kEdgeLogKeep bytes. Lines are taken as
// bytes: one torn or non-UTF-8 line must not stop trimming for good.
void trim_edge_log(const stdfs::path& path) {
  auto data = read_all(path);
  if (!data) return;
  const auto lines = split_lines(*data);
  std::uint64_t total = 0;
  std::size_t first_kept = lines.size();
  while (first_kept > 0) {
    const std::uint64_t with_newline = lines[first_kept - 1].size() + 1;
    if (total + with_newline > kEdgeLogKeep) break;
    total += with_newline;
    --first_kept;
  }
  std::string kept;
  kept.reserve(total + 1);
  for (std::size_t i = first_kept; i < lines.size(); ++i) {
    if (i > first_kept) kept.push_back('\n');
    kept.append(lines[i]);
  }
  kept.push_back('\n');
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, kept);
  ::close(fd);
}

}  // namespace

namespace {

std::string record_line(std::uint64_t ts, std::string_view kind, const Json& entry) {
  Json record = Json::object();
  record["ts"] = ts;
  record["kind"] = std::string(kind);
  record["entry"] = entry;
  std::string line = to_compact(record);
  line.push_back('\n');
  return line;
}

// Appends whole lines (each ended by "\n") to the file and trims it when it has grown too
// large. The caller holds `edge_log_mutex()`.
void append_lines_locked(const stdfs::path& data_dir, std::string lines) {
  const stdfs::path path = data_dir / kEdgeLogFile;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // A line torn by a crash or a full disk has no "\n"; without one of our own this record
  // would be glued onto it and lost with it.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    lines.insert(lines.begin(), '\n');
  }
  // One write for the lines (O_APPEND), so even another process's lines cannot interleave.
  write_all(fd, lines);
  const bool sized = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!sized || static_cast<std::uint64_t>(st.st_size) <= kEdgeLogTrimAbove) return;
  trim_edge_log(path);
}

// Records queued by `queue_edge_log_append`, oldest first, already stamped.
struct QueuedRecord {
  stdfs::path data_dir;
  std::uint64_t ts = 0;
  std::string kind;
  Json entry;
};

struct EdgeLogQueue {
  std::mutex mutex;
  std::deque<QueuedRecord> records;  // guarded by `mutex`
  bool drain_posted = false;         // guarded by `mutex`: a drain job is on its way
};

EdgeLogQueue& edge_log_queue() {
  static auto* queue = new EdgeLogQueue;  // lives until exit: the flush at exit drains it
  return *queue;
}

// Writes every queued record, in order, with one append per run of records for the same
// folder. The caller holds `edge_log_mutex()`, so batches are written in the order they were
// taken and a synchronous append or a read comes after every record queued before it.
void drain_queue_locked() {
  auto& queue = edge_log_queue();
  for (;;) {
    std::deque<QueuedRecord> batch;
    {
      std::lock_guard lock(queue.mutex);
      batch.swap(queue.records);
      queue.drain_posted = false;  // what is queued from now on posts a drain of its own
    }
    if (batch.empty()) return;
    std::size_t i = 0;
    while (i < batch.size()) {
      std::string lines;
      std::size_t j = i;
      for (; j < batch.size() && batch[j].data_dir == batch[i].data_dir; ++j) {
        try {
          lines += record_line(batch[j].ts, batch[j].kind, batch[j].entry);
        } catch (...) {
          // (A record that cannot be written loses only itself.)
        }
      }
      append_lines_locked(batch[i].data_dir, std::move(lines));
      i = j;
    }
  }
}

void flush_at_exit() { flush_edge_log(); }

}  // namespace

void append_edge_log(const std::filesystem::path& data_dir, std::string_view kind, const Json& entry) {
  try {
    std::string line = record_line(now_ms(), kind, entry);
    std::lock_guard lock(edge_log_mutex());
    drain_queue_locked();  // what was queued before comes first
    append_lines_locked(data_dir, std::move(line));
  } catch (...) {
    // The edge log is best effort: a producer's work never fails because of it.
  }
}

void queue_edge_log_append(const std::filesystem::path& data_dir, std::string_view kind, Json entry) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(flush_at_exit); });
  try {
    auto& queue = edge_log_queue();
    bool post = false;
    {
      std::lock_guard lock(queue.mutex);
      queue.records.push_back(QueuedRecord{data_dir, now_ms(), std::string(kind), std::move(entry)});
      post = !std::exchange(queue.drain_posted, true);
    }
    if (post) {
      boost::asio::post(rt::blocking_pool(), [] {
        try {
          std::lock_guard lock(edge_log_mutex());
          drain_queue_locked();
        } catch (...) {
        }
      });
    }
  } catch (...) {
    // Best effort, as above.
  }
}

void flush_edge_log() {
  try {
    std::lock_guard lock(edge_log_mutex());
    drain_queue_locked();
  } catch (...) {
  }
}

std::vector<Json> read_edge_logs(const std::filesystem::path& data_dir, const std::optional<std::string>& kind,
                                 std::uint64_t limit) {
  std::optional<std::string> data;
  {
    std::lock_guard lock(edge_log_mutex());
    drain_queue_locked();  // a reader sees every record queued before it asked
    data = read_all(data_dir / kEdgeLogFile);
  }
  if (!data || limit == 0) return {};
  std::vector<Json> records;
  for (std::string_view line : split_lines(*data)) {
    auto parsed = parse_json(line);
    if (!parsed) continue;
    if (kind) {
      const Json* member = json_member(*parsed, "kind");
      if (!member || !member->is_string() || member->get_ref<const std::string&>() != *kind) continue;
    }
    records.push_back(std::move(*parsed));
  }
  if (records.size() > limit) records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(limit));
  return records;
}

Json edge_logs(const std::filesystem::path& data_dir, std::uint64_t limit, const std::optional<std::string>& kind) {
  Json array = Json::array();
  for (Json& record : read_edge_logs(data_dir, kind, limit)) array.push_back(std::move(record));
  return array;
}

}  // namespace dorv::edge
