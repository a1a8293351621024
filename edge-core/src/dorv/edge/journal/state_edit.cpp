#include "dorv/edge/journal/state_edit.hpp"

namespace dorv::edge::journal {
namespace {

template <class T>
void put_back(std::vector<T>& records, std::vector<std::pair<std::size_t, T>>& removed) {
  // Ascending original positions: each one is where it stood among those already back.
  for (auto& [index, record] : removed) records.insert(records.begin() + static_cast<std::ptrdiff_t>(index), std::move(record));
}

}  // namespace

// A record handed out to be changed loses its kept encoding; the one kept for undo keeps it.
Entry& StateEdit::entry(std::size_t index) {
  changes_.push_back(Replaced<Entry>{index, state_.entries.at(index)});
  state_.entries[index].encoding.drop();
  return state_.entries[index];
}

Context& StateEdit::context(std::size_t index) {
  changes_.push_back(Replaced<Context>{index, state_.contexts.at(index)});
  state_.contexts[index].encoding.drop();
  return state_.contexts[index];
}

Entry& StateEdit::append_entry(Entry entry) {
  entry.encoding.drop();
  state_.entries.push_back(std::move(entry));
  changes_.push_back(EntryAppended{});
  return state_.entries.back();
}

Context& StateEdit::append_context(Context context) {
  context.encoding.drop();
  state_.contexts.push_back(std::move(context));
  changes_.push_back(ContextAppended{});
  return state_.contexts.back();
}

void StateEdit::set_admission_floor_ms(std::uint64_t floor_ms) {
  if (floor_ms == state_.admission_floor_ms) return;
  changes_.push_back(FloorSet{state_.admission_floor_ms});
  state_.admission_floor_ms = floor_ms;
}

bool StateEdit::changed() const {
  // An append, an erasure or a raised floor is a change whatever else happened, and it may
  // have moved records away from the index a replacement kept (a removal in front of a
  // released entry shifts it, and the last index may be past the end): only when every change
  // is a replacement does each replaced record still stand at its index to be compared.
  for (const auto& change : changes_) {
    if (!std::holds_alternative<Replaced<Entry>>(change) && !std::holds_alternative<Replaced<Context>>(change)) {
      return true;
    }
  }
  for (const auto& change : changes_) {
    if (const auto* entry = std::get_if<Replaced<Entry>>(&change)) {
      if (!(state_.entries[entry->index] == entry->before)) return true;
    } else if (const auto* context = std::get_if<Replaced<Context>>(&change)) {
      if (!(state_.contexts[context->index] == context->before)) return true;
    }
  }
  return false;
}

void StateEdit::undo() {
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Replaced<Entry>>) {
            state_.entries[c.index] = std::move(c.before);
          } else if constexpr (std::is_same_v<C, Replaced<Context>>) {
            state_.contexts[c.index] = std::move(c.before);
          } else if constexpr (std::is_same_v<C, EntryAppended>) {
            state_.entries.pop_back();
          } else if constexpr (std::is_same_v<C, ContextAppended>) {
            state_.contexts.pop_back();
          } else if constexpr (std::is_same_v<C, EntriesErased>) {
            put_back(state_.entries, c.removed);
          } else if constexpr (std::is_same_v<C, ContextsErased>) {
            put_back(state_.contexts, c.removed);
          } else {
            state_.admission_floor_ms = c.before;
          }
        },
        *change);
  }
  changes_.clear();
}

}  // namespace dorv::edge::journal
