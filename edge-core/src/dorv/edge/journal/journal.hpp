// An open journal: the one shared handle of an account profile's `State`, and the update
// rule by which every change to it is made.
//
// Guarantees:
// - The state is only ever looked at under the journal's mutex, and only ever changed by
//   `update` (stored fields) or `change_memory_only` (fields the file never holds).
// - `update(op)`: `op` changes the state in place through a `StateEdit`, which keeps each record
//   as it was before its first change. An operation that changes nothing costs neither a copy
//   nor a write; one that changes something costs the records it touches and one write of the
//   whole snapshot, after which the change stands. The write encodes only the records changed
//   since the last one: every record keeps its encoding between writes. An operation that answers an error, throws,
//   or whose write fails is taken back whole: it commits nothing, and the state is exactly as
//   before. The mutex is held across the write, so writes of one journal never overlap and the
//   file always holds a state that was current.
// - The first failed write latches the journal: every later `update` and `read` answers
//   "acp_journal_failed: {}; restart the node after restoring storage" (the first failure's
//   text) without touching the disk, until the process ends. An encoding over 40 MiB is not a
//   storage failure: it refuses only that operation with "acp_journal_capacity: snapshot
//   exceeds 40 MiB", nothing latched.
// - A journal without storage follows the same rule without writing, and never latches.
// - The lock on `journal.lock` is held for the life of the handle (shared_ptr: until the last
//   reference is dropped).
// Blocking: an update may write with fsync; call it from the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "dorv/common/result.hpp"
#include "dorv/edge/journal/records.hpp"
#include "dorv/edge/journal/state_edit.hpp"
#include "dorv/edge/journal/wall_clock.hpp"
#include "dorv/edge/journal_lock.hpp"

namespace dorv::edge::journal {

// "acp_journal_failed: {}; restart the node after restoring storage"
std::string journal_failed_text(std::string_view write_error);

namespace detail {
template <class T>
struct UpdateResult {
  using type = Result<T>;
};
template <>
struct UpdateResult<void> {
  using type = Status;
};
template <class T>
struct UpdateResult<Result<T>> {
  using type = Result<T>;
};
template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;
}  // namespace detail

class Journal {
 public:
  // A journal that keeps its state in memory only.
  explicit Journal(State state, WallClock clock = system_wall_clock());
  // A journal written to `state_path`, owning the held lock of its root.
  Journal(std::filesystem::path state_path, JournalLock lock, State state,
          WallClock clock = system_wall_clock());
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The update rule. `op(StateEdit&)` returns nothing, a value, or a Result; `update` returns
  // Status / Result<value> / that Result: the operation's own error (nothing committed), the
  // latched text, the write's text, or the operation's value once its change is written.
  template <class Op>
  auto update(Op&& op) -> typename detail::UpdateResult<std::invoke_result_t<Op, StateEdit&>>::type;

  // `update` for a caller that must not wait (the link's thread): when the mutex is free at
  // once and `op` changes nothing, the outcome `update` would answer (its value or error, or
  // the latched text); none when the mutex is busy or `op` changed something, which is then
  // taken back whole for the caller to run through `update`. An exception of `op` is passed
  // on, the state as before.
  template <class Op>
  auto try_update_unchanged(Op&& op)
      -> std::optional<typename detail::UpdateResult<std::invoke_result_t<Op, StateEdit&>>::type>;

  // Looks at the state under the mutex; a latched failure is answered first.
  template <class Op>
  auto read(Op&& op) const ->
      typename detail::UpdateResult<std::invoke_result_t<Op, const State&>>::type;

  // Changes fields that are never stored (a running turn's reply text, its retained frames)
  // in place under the mutex: no copy, no write, whatever the latch says, since nothing of it
  // reaches the file. `op` must not change a stored field, with one exception: a running
  // turn's `last_sequence` counts its frames here and reaches the file with the next write
  // (a replay after a restart serves no frames whatever the count says).
  template <class Op>
  auto change_memory_only(Op&& op) -> std::invoke_result_t<Op, State&> {
    std::lock_guard lock(mutex_);
    struct AfterwardsDrop {
      Journal& journal;
      ~AfterwardsDrop() { journal.drop_running_encodings(); }
    } drop{*this};  // the counted `last_sequence` of a running turn reaches the next write
    return op(state_);
  }

  std::uint64_t now_ms() const { return clock_(); }
  bool has_storage() const { return storage_.has_value(); }
  // The path of `state.json`; empty for a journal without storage.
  std::filesystem::path state_path() const;

 private:
  struct Storage {
    std::filesystem::path state_path;
    JournalLock lock;
  };

  // With the mutex held, after `edit` changed the state: writes it when it changed; on a
  // failed write takes the edit back (and latches the journal unless the state was too large).
  Status commit_locked(StateEdit& edit);

  // The kept encodings of running turns' entries (see `change_memory_only`).
  void drop_running_encodings();

  template <class R, class F>
  static auto call_into(F&& f) -> typename detail::UpdateResult<R>::type;

  mutable std::mutex mutex_;
  std::optional<Storage> storage_;
  State state_;
  WallClock clock_;
};

using JournalHandle = std::shared_ptr<Journal>;

// ---- template definitions ----

template <class R, class F>
auto Journal::call_into(F&& f) -> typename detail::UpdateResult<R>::type {
  if constexpr (std::is_void_v<R>) {
    f();
    return {};
  } else {
    return f();
  }
}

template <class Op>
auto Journal::update(Op&& op) ->
    typename detail::UpdateResult<std::invoke_result_t<Op, StateEdit&>>::type {
  using R = std::invoke_result_t<Op, StateEdit&>;
  std::lock_guard lock(mutex_);
  if (state_.failure) return Err(*state_.failure);
  StateEdit edit(state_);
  try {
    if constexpr (std::is_void_v<R>) {
      op(edit);
      return commit_locked(edit);
    } else {
      R result = op(edit);
      if constexpr (detail::kIsResult<R>) {
        if (!result) {
          edit.undo();
          return result;
        }
      }
      if (auto status = commit_locked(edit); !status) return Err(std::move(status).error());
      return result;
    }
  } catch (...) {
    edit.undo();
    throw;
  }
}

template <class Op>
auto Journal::try_update_unchanged(Op&& op)
    -> std::optional<typename detail::UpdateResult<std::invoke_result_t<Op, StateEdit&>>::type> {
  using R = std::invoke_result_t<Op, StateEdit&>;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (state_.failure) return Err(*state_.failure);
  StateEdit edit(state_);
  try {
    if constexpr (std::is_void_v<R>) {
      op(edit);
      if (edit.changed()) {
        edit.undo();
        return std::nullopt;
      }
      return Status{};
    } else {
      R result = op(edit);
      if (edit.changed()) {
        edit.undo();
        return std::nullopt;
      }
      return result;
    }
  } catch (...) {
    edit.undo();
    throw;
  }
}

template <class Op>
auto Journal::read(Op&& op) const ->
    typename detail::UpdateResult<std::invoke_result_t<Op, const State&>>::type {
  using R = std::invoke_result_t<Op, const State&>;
  std::lock_guard lock(mutex_);
  if (state_.failure) return Err(*state_.failure);
  return call_into<R>([&] { return op(static_cast<const State&>(state_)); });
}

}  // namespace dorv::edge::journal
