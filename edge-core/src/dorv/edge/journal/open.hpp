// Opening an account profile's journal: one shared handle per root for the whole process,
// the root's lock held while the handle lives, and the repair of what a crash left behind.
//
// Guarantees:
// - At most 32 roots are open at once; opens of the same root (equal bytes, or equal
//   component by component: repeated or trailing separators and "." do not matter; no link is
//   resolved) return the same handle, even a latched one. Roots that can no longer be queried
//   are dropped from the registry before the count is taken.
// - All opens of the process are serialised by the registry's mutex, held for the whole open
//   (including the up to 500 ms wait for `journal.lock`). A failed open leaves nothing in the
//   registry and releases the lock, so the next open tries again from the start.
// - The root is a real directory of mode 0700 (created so when missing, never a symbolic
//   link); `state.json` in it has mode 0600. Nothing outside the root is written.
// - After a successful open, every turn the file showed unfinished is ended with
//   "acp_turn_uncertain: node restarted before recording a terminal result; work was not
//   rerun" (and noted as an interruption of its conversation), the snapshot has been
//   rewritten, and `journal.lock` holds "ACP1".
// Blocking (directory creation, lock wait, read, durable writes): call from the blocking pool.
#pragma once

#include <filesystem>
#include <optional>

#include "dorv/common/result.hpp"
#include "dorv/edge/journal/journal.hpp"
#include "dorv/edge/journal/wall_clock.hpp"
#include "dorv/edge/journal_lock.hpp"

namespace dorv::edge::journal {

inline constexpr std::size_t kMaxOpenJournals = 32;
inline constexpr std::string_view kRestartUncertainError =
    "acp_turn_uncertain: node restarted before recording a terminal result; work was not rerun";

// What a journal opened for the first time is given; a reopen returns the journal as it is.
struct JournalOpenOptions {
  WallClock clock = system_wall_clock();
  JournalLockTiming lock_timing{};
};

Result<JournalHandle> journal_open(const std::filesystem::path& root, const JournalOpenOptions& options = {});

// The handle `journal_open` would return for `root` when it is open already and the registry is
// free at once (an open in progress holds it for up to the lock's wait); none otherwise. Never
// waits and never touches the disk, so a caller that must not block may call it.
std::optional<JournalHandle> journal_find_open(const std::filesystem::path& root);

}  // namespace dorv::edge::journal
