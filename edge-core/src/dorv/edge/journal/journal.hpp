// An open journal: the one shared handle of an account profile's `State`, and the update
// rule by which every change to it is made.
//
// Guarantees:
// - The state is only ever looked at under the journal's mutex, and only ever replaced by
//   `update`: the operation changes a copy; a copy equal to the current state (every stored
//   and memory-only field) writes nothing; otherwise the whole snapshot is written and only
//   then does the copy become current. The mutex is held across the write, so writes of one
//   journal never overlap and the file always holds a state that was current.
// - The first failed write latches the journal: the state keeps its last written content and
//   every later `update` and `read` answers "acp_journal_failed: {}; restart the node after
//   restoring storage" (the first failure's text) without touching the disk, until the process
//   ends. An encoding over 40 MiB is not a storage failure: it refuses only that operation with
//   "acp_journal_capacity: snapshot exceeds 40 MiB", the state unchanged and nothing latched.
// - An operation that throws leaves the state as it was (it only ever held the copy); the
//   mutex is released by unwinding, so nothing is left poisoned.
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

  // The update rule. `op(State& copy)` returns nothing, a value, or a Result; `update` returns
  // Status / Result<value> / that Result, failing with the latched or the write's text.
  template <class Op>
  auto update(Op&& op) -> typename detail::UpdateResult<std::invoke_result_t<Op, State&>>::type;

  // The update rule for an operation that may refuse: `op(State& copy)` returns a Result; an
  // error drops the copy (nothing written, the state as it was) and is returned as it is; a
  // value commits the copy as `update` does.
  template <class Op>
  auto update_unless_refused(Op&& op) -> std::invoke_result_t<Op, State&>;

  // The update rule for an operation that changes the state only through `change` and then
  // only reads: `would_change(state)` tells, without copying, whether `change` would alter
  // the state. When it would not, `read_op` sees the current state directly (no copy, no
  // write); otherwise `change` runs on a copy, `read_op` on the changed copy, and the copy is
  // committed as by `update`. Same outcome as `update`, without copying a state it keeps.
  template <class WouldChange, class Change, class ReadOp>
  auto update_then_read(WouldChange&& would_change, Change&& change, ReadOp&& read_op) ->
      typename detail::UpdateResult<std::invoke_result_t<ReadOp, const State&>>::type;

  // Looks at the state under the mutex; a latched failure is answered first.
  template <class Op>
  auto read(Op&& op) const ->
      typename detail::UpdateResult<std::invoke_result_t<Op, const State&>>::type;

  // Changes fields that are never stored (a running turn's reply text, its retained frames)
  // in place under the mutex: no copy, no write, whatever the latch says, since nothing of it
  // reaches the file. `op` must not change a stored field.
  template <class Op>
  auto change_memory_only(Op&& op) -> std::invoke_result_t<Op, State&> {
    std::lock_guard lock(mutex_);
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

  // With the mutex held: writes `copy` when it differs and makes it current.
  Status commit_locked(State&& copy);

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
    typename detail::UpdateResult<std::invoke_result_t<Op, State&>>::type {
  using R = std::invoke_result_t<Op, State&>;
  std::lock_guard lock(mutex_);
  if (state_.failure) return Err(*state_.failure);
  State copy = state_;
  if constexpr (std::is_void_v<R>) {
    op(copy);
    return commit_locked(std::move(copy));
  } else {
    R result = op(copy);
    if (auto status = commit_locked(std::move(copy)); !status) return Err(std::move(status).error());
    return result;
  }
}

template <class Op>
auto Journal::update_unless_refused(Op&& op) -> std::invoke_result_t<Op, State&> {
  std::lock_guard lock(mutex_);
  if (state_.failure) return Err(*state_.failure);
  State copy = state_;
  auto result = op(copy);
  if (!result) return result;
  if (auto status = commit_locked(std::move(copy)); !status) return Err(std::move(status).error());
  return result;
}

template <class WouldChange, class Change, class ReadOp>
auto Journal::update_then_read(WouldChange&& would_change, Change&& change, ReadOp&& read_op) ->
    typename detail::UpdateResult<std::invoke_result_t<ReadOp, const State&>>::type {
  using R = std::invoke_result_t<ReadOp, const State&>;
  std::lock_guard lock(mutex_);
  if (state_.failure) return Err(*state_.failure);
  if (!would_change(static_cast<const State&>(state_))) {
    return call_into<R>([&] { return read_op(static_cast<const State&>(state_)); });
  }
  State copy = state_;
  change(copy);
  if constexpr (std::is_void_v<R>) {
    read_op(static_cast<const State&>(copy));
    return commit_locked(std::move(copy));
  } else {
    R result = read_op(static_cast<const State&>(copy));
    if (auto status = commit_locked(std::move(copy)); !status) return Err(std::move(status).error());
    return result;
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
