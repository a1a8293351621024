// Process-group primitives of the coding-agent runtime: signal a whole group, and find out
// whether a group still has a live member.
//
// Guarantees:
// - `signal_process_group` never signals group 0, 1, a negative id or this program's own group:
//   those are refused with a text, so a mistake cannot take down the program or the session.
// - `kill_process_group_scan` blocks at most about 3 seconds and looks at no more than 65,536
//   entries of /proc; it reads at most 4,097 bytes of one "stat" file and keeps only one open.
//   A zombie or dead member counts as live while it still has two or more threads.
// - Neither sends anything but the given signal (the scan sends only signal 0).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"

namespace dorv::edge::acp {

enum class GroupSignal { Delivered, NoSuchGroup };

// "ACP cleanup signal {} to group {}: {}" on failure (ESRCH is `NoSuchGroup`, not a failure).
Result<GroupSignal> signal_process_group(pid_t group, int signal);

// The fields of a /proc "stat" text the scan needs (read after the last ")").
struct ProcessStat {
  char state = 0;
  std::uint32_t group = 0;
  std::uint32_t threads = 0;
};
// "ACP cleanup invalid process stat" when the text does not have them.
Result<ProcessStat> parse_process_stat(std::string_view text);
// Whether a member in this state still counts as alive.
bool stat_counts_as_live(const ProcessStat& stat);

struct GroupScanLimits {
  std::size_t max_entries = 65'536;
  std::chrono::milliseconds budget{3000};
  std::filesystem::path proc_root = "/proc";
};

// Whether `group` still has a live member (blocking; run it on the blocking pool).
Result<bool> kill_process_group_scan(pid_t group, const GroupScanLimits& limits = {});

}  // namespace dorv::edge::acp
