// A change to a journal's `State` made in place, that can be taken back whole.
//
// The update rule hands one to each operation instead of a copy of the whole state: a journal
// at its limits holds tens of MiB of records, and most operations change one entry or none.
// Every change goes through the edit, which keeps what it replaces, so the cost of a change
// grows with what it changes, and `undo` restores the state exactly (every field, in order).
//
// Guarantees:
// - Reading (`state`, `entries`, `contexts`) never records anything.
// - `entry(i)` / `context(i)` keep the record as it was and hand it out to be changed; call them
//   only for a record about to change. Appends and erasures keep what they need to be undone;
//   erased records are moved, not copied.
// - `changed()` is exact: false when every record handed out still equals what it was and
//   nothing was appended, erased or raised, so an operation that looked and changed nothing
//   writes nothing.
// - `undo()` takes every change back, newest first, and leaves the edit empty.
// Not thread-safe: the journal's mutex guards the state it edits.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "dorv/edge/journal/records.hpp"

namespace dorv::edge::journal {

class StateEdit {
 public:
  explicit StateEdit(State& state) : state_(state) {}
  StateEdit(const StateEdit&) = delete;
  StateEdit& operator=(const StateEdit&) = delete;

  const State& state() const { return state_; }
  const std::vector<Entry>& entries() const { return state_.entries; }
  const std::vector<Context>& contexts() const { return state_.contexts; }

  // The record at `index`, to change.
  Entry& entry(std::size_t index);
  Context& context(std::size_t index);
  // The same for a record found by reading (an element of `entries()` / `contexts()`).
  Entry& entry(const Entry& found) { return entry(static_cast<std::size_t>(&found - state_.entries.data())); }
  Context& context(const Context& found) {
    return context(static_cast<std::size_t>(&found - state_.contexts.data()));
  }

  // A new record at the end.
  Entry& append_entry(Entry entry);
  Context& append_context(Context context);

  // Removes every record for which `remove` holds, keeping the others in order; how many went.
  template <class Pred>
  std::size_t erase_entries(Pred remove) {
    return erase_where(state_.entries, remove, [](auto removed) { return Change{EntriesErased{std::move(removed)}}; });
  }
  template <class Pred>
  std::size_t erase_contexts(Pred remove) {
    return erase_where(state_.contexts, remove, [](auto removed) { return Change{ContextsErased{std::move(removed)}}; });
  }

  void set_admission_floor_ms(std::uint64_t floor_ms);

  bool changed() const;
  void undo();

 private:
  template <class T>
  struct Replaced {
    std::size_t index;
    T before;
  };
  template <class T>
  struct Erased {
    std::vector<std::pair<std::size_t, T>> removed;  // original positions, ascending
  };
  struct EntryAppended {};
  struct ContextAppended {};
  using EntriesErased = Erased<Entry>;
  using ContextsErased = Erased<Context>;
  struct FloorSet {
    std::uint64_t before;
  };
  using Change = std::variant<Replaced<Entry>, Replaced<Context>, EntryAppended, ContextAppended, EntriesErased,
                              ContextsErased, FloorSet>;

  template <class T, class Pred, class Wrap>
  std::size_t erase_where(std::vector<T>& records, Pred& remove, Wrap wrap) {
    std::vector<std::pair<std::size_t, T>> removed;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (remove(static_cast<const T&>(records[i]))) {
        removed.emplace_back(i, std::move(records[i]));
      } else {
        if (kept != i) records[kept] = std::move(records[i]);
        ++kept;
      }
    }
    if (removed.empty()) return 0;
    records.resize(kept);
    const std::size_t count = removed.size();
    changes_.push_back(wrap(std::move(removed)));
    return count;
  }

  State& state_;
  std::vector<Change> changes_;
};

}  // namespace dorv::edge::journal
