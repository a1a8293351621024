#include "dorv/edge/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace dorv::edge {
namespace {

namespace stdfs = std::filesystem;

// Serialises this process's appends, trims and file reads: a trim rewrites the file in place,
// and without this a line appended between its read and its rewrite would be lost, and a
// reader could see the file empty.
std::mutex& edge_log_mutex() {
  static std::mutex mutex;
  return mutex;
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

void append_edge_log(const std::filesystem::path& data_dir, std::string_view kind, const Json& entry) {
  try {
    Json record = Json::object();
    record["ts"] = now_ms();
    record["kind"] = std::string(kind);
    record["entry"] = entry;
    std::string line = to_compact(record);
    line.push_back('\n');

    const stdfs::path path = data_dir / kEdgeLogFile;
    std::lock_guard lock(edge_log_mutex());
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // A line torn by a crash or a full disk has no "\n"; without one of our own this record
    // would be glued onto it and lost with it.
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      line.insert(line.begin(), '\n');
    }
    // One write per line (O_APPEND), so even another process's lines cannot interleave with it.
    write_all(fd, line);
    const bool sized = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!sized || static_cast<std::uint64_t>(st.st_size) <= kEdgeLogTrimAbove) return;
    trim_edge_log(path);
  } catch (...) {
    // The edge log is best effort: a producer's work never fails because of it.
  }
}

std::vector<Json> read_edge_logs(const std::filesystem::path& data_dir, const std::optional<std::string>& kind,
                                 std::uint64_t limit) {
  std::optional<std::string> data;
  {
    std::lock_guard lock(edge_log_mutex());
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
