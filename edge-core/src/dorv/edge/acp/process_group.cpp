/*
 * Signals process groups, refusing ids that would reach init, every process or this program's own
 * group. It also parses /proc stat text and scans /proc for a group's live members. The scan first
 * probes the group with signal 0, then walks directory entries within a count and a time budget.
 * It keeps pids whose getpgid and stat both name the group, and returns true at the first live
 * one.
 */
#include "dorv/edge/acp/process_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "dorv/common/child_process.hpp"
#include "dorv/edge/fs/read_bounded.hpp"

namespace dorv::edge::acp {
namespace {

constexpr std::size_t kMaxStatBytes = 4096;

std::string system_text(int error) { return std::system_category().message(error); }

// A decimal number that fills the whole text and fits `T`; one leading sign is allowed ("+"
// always, "-" for signed types).
template <class T>
bool parse_decimal(std::string_view text, T& out) {
  // from_chars accepts "-" for signed types but never "+", so one "+" is stripped here. A second
  // sign after it is refused: "+5" reads as 5, while "+-5" fails.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return false;
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  // Trailing text fails the whole parse: "12ab" stops at 'a'. A value too large for T gives
  // result_out_of_range.
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

Result<GroupSignal> signal_process_group(pid_t group, int signal) {
  // A group of 0 would mean the caller's own group to killpg, so ids of 1 or below are refused
  // along with getpgrp().
  if (group <= 1 || group == ::getpgrp()) {
    return Err(fmt::format("ACP cleanup signal {} to group {}: refused, not an agent's process group", signal, group));
  }
  if (::killpg(group, signal) == 0) return GroupSignal::Delivered;
  int error = errno;
  if (error == ESRCH) return GroupSignal::NoSuchGroup;
  return Err(fmt::format("ACP cleanup signal {} to group {}: {}", signal, group, system_text(error)));
}

Result<ProcessStat> parse_process_stat(std::string_view text) {
  const std::string invalid = "ACP cleanup invalid process stat";
  // The name between the parentheses may hold spaces or ')', so fields are counted from the last
  // ')'. pieces[0] is the state, pieces[2] the group and pieces[17] the thread count.
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Err(invalid);
  std::vector<std::string_view> pieces;
  std::size_t i = close + 1;
  // Runs of whitespace count as one separator, and splitting stops after 18 pieces.
  while (i < text.size() && pieces.size() < 18) {
    while (i < text.size() && is_white(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_white(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  if (pieces.size() < 18 || pieces[0].size() != 1) return Err(invalid);
  ProcessStat stat;
  stat.state = pieces[0][0];
  if (!parse_decimal(pieces[2], stat.group) || !parse_decimal(pieces[17], stat.threads)) return Err(invalid);
  return stat;
}

bool stat_counts_as_live(const ProcessStat& stat) {
  // A 'Z' or 'X' process counts as live only with threads ≥ 2. A zombie reporting 3 threads gives
  // true; one reporting 1 gives false.
  if (stat.state != 'Z' && stat.state != 'X') return true;
  return stat.threads >= 2;
}

Result<bool> kill_process_group_scan(pid_t group, const GroupScanLimits& limits) {
  // A group that is already gone returns false before /proc is opened. The deadline starts only
  // after this probe.
  if (DORV_TRY(signal_process_group(group, 0)) == GroupSignal::NoSuchGroup) return false;
  const auto deadline = std::chrono::steady_clock::now() + limits.budget;

  DIR* dir = ::opendir(limits.proc_root.c_str());
  if (!dir) return Err(fmt::format("ACP cleanup /proc: {}", system_text(errno)));
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};
  // Each stat file is opened relative to this descriptor, so pid names resolve under proc_root
  // rather than the working directory.
  const int dir_fd = ::dirfd(dir);

  std::size_t taken = 0;
  bool member_seen = false;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return Err(fmt::format("ACP cleanup /proc entry: {}", system_text(errno)));
      break;
    }
    // Every entry counts, "." and ".." too: the budget is of directory entries taken.
    if (taken >= limits.max_entries || std::chrono::steady_clock::now() >= deadline) {
      return Err(std::string("ACP cleanup process inspection limit exceeded"));
    }
    ++taken;

    const std::string_view name = entry->d_name;
    std::int32_t pid = 0;
    if (!parse_decimal(name, pid)) continue;
    // getpgid filters before any file is read; a process that has vanished returns -1 and is
    // skipped.
    pid_t owner = ::getpgid(pid);
    if (owner < 0 || owner != group) continue;

    std::string stat_path = std::string(name) + "/stat";
    UniqueFd stat_fd(::openat(dir_fd, stat_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat_fd) {
      // A process that exited between readdir and openat is skipped; any other open error ends the
      // scan.
      if (errno == ENOENT || errno == ESRCH) continue;
      return Err(fmt::format("ACP cleanup process stat: {}", system_text(errno)));
    }
    // Reading one byte past the limit tells a 4096-byte file from a longer one, which is refused
    // below.
    auto text = read_small_file_capped(stat_fd.get(), kMaxStatBytes + 1);
    if (!text) return Err(fmt::format("ACP cleanup process stat: {}", text.error()));
    if (text->size() > kMaxStatBytes) return Err(std::string("ACP cleanup process stat limit exceeded"));
    ProcessStat stat = DORV_TRY(parse_process_stat(*text));
    // The group is checked again from stat because it may differ from what getpgid returned
    // moments before.
    if (static_cast<pid_t>(stat.group) != group) continue;
    if (stat_counts_as_live(stat)) return true;
    member_seen = true;
  }
  // Members were found and none was live, so the result is false. With no member seen, a group
  // that vanished meanwhile is also false, but a group that still exists is an error rather than a
  // guess.
  if (member_seen) return false;
  if (DORV_TRY(signal_process_group(group, 0)) == GroupSignal::NoSuchGroup) return false;
  return Err(fmt::format("ACP cleanup could not inspect members of group {}", group));
}

}  // namespace dorv::edge::acp
