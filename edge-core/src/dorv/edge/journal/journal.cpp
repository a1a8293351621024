/*
 * Builds the journal and its commit step. Both constructors clear any failure the given state
 * carries and drop its kept encodings, so the first write encodes every record anew. `update`
 * calls `commit_locked` with the mutex held. It writes only when the edit changed something. On a
 * failed write it undoes the edit, then returns a capacity error alone or latches the failure
 * text, which `update` and `read` answer first.
 */
#include "dorv/edge/journal/journal.hpp"

#include <fmt/format.h>

#include "dorv/edge/journal/snapshot.hpp"

namespace dorv::edge::journal {

std::string journal_failed_text(std::string_view write_error) {
  return fmt::format("acp_journal_failed: {}; restart the node after restoring storage",
                     write_error);
}

namespace {

// A state handed to a journal may carry encodings kept elsewhere, of records changed since.
void drop_kept_encodings(const State& state) {
  for (const auto& entry : state.entries) entry.encoding.drop();
  for (const auto& context : state.contexts) context.encoding.drop();
}

}  // namespace

Journal::Journal(State state, WallClock clock) : state_(std::move(state)), clock_(std::move(clock)) {
  // A state handed over with a failure text would otherwise start latched.
  state_.failure.reset();
  drop_kept_encodings(state_);
}

Journal::Journal(std::filesystem::path state_path, JournalLock lock, State state, WallClock clock)
    : storage_(Storage{std::move(state_path), std::move(lock)}),
      state_(std::move(state)),
      clock_(std::move(clock)) {
  state_.failure.reset();
  drop_kept_encodings(state_);
}

void Journal::drop_running_encodings() {
  // Only running turns: `change_memory_only` may count their `last_sequence`, so their kept
  // encodings are stale.
  for (const auto& entry : state_.entries)
    if (!entry.ended) entry.encoding.drop();
}

std::filesystem::path Journal::state_path() const {
  return storage_ ? storage_->state_path : std::filesystem::path();
}

Status Journal::commit_locked(StateEdit& edit) {
  // An unchanged edit neither writes nor latches.
  if (!edit.changed()) return {};
  if (storage_) {
    if (auto written = write_journal_snapshot(storage_->state_path, state_, KeptEncodings::UseAndKeep); !written) {
      // Undone first, so the state again matches what the file last held.
      edit.undo();
      // Too large for the file is this operation's fault, not the storage's: refuse it alone.
      if (written.error() == kSnapshotCapacityError) return Err(std::move(written).error());
      // Latched: every later `update` and `read` returns this text without writing.
      state_.failure = journal_failed_text(written.error());
      return Err(*state_.failure);
    }
  }
  return {};
}

}  // namespace dorv::edge::journal
