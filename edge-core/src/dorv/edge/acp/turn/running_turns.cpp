/*
 * Keeps each conversation's running turns as a list of shared control records in one mutex-guarded
 * map. Adding appends, removing filters by pointer identity, and counting reads the list sizes.
 */
#include "dorv/edge/acp/turn/running_turns.hpp"

#include <algorithm>

namespace dorv::edge::acp {

void add_running_turn(RunningTurnTable& table, const std::string& conversation, std::shared_ptr<TurnControl> control) {
  std::lock_guard lock(table.mutex);
  table.entries[conversation].push_back(std::move(control));
}

void remove_running_turn(RunningTurnTable& table, std::string_view conversation, const TurnControl& control) {
  // Declared before the guard, so it is destroyed after the mutex is released.
  std::vector<std::shared_ptr<TurnControl>> removed;  // dropped after the lock
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(conversation);
  if (it == table.entries.end()) return;
  auto& list = it->second;
  // Non-matching controls stay in front in their order, and every entry pointing at `control` goes
  // to the tail.
  auto keep = std::stable_partition(list.begin(), list.end(), [&](const auto& c) { return c.get() != &control; });
  std::move(keep, list.end(), std::back_inserter(removed));
  list.erase(keep, list.end());
  if (list.empty()) table.entries.erase(it);
}

std::size_t running_turn_count(RunningTurnTable& table, std::string_view conversation) {
  std::lock_guard lock(table.mutex);
  if (!conversation.empty()) {
    auto it = table.entries.find(conversation);
    return it == table.entries.end() ? 0 : it->second.size();
  }
  std::size_t n = 0;
  for (const auto& [key, list] : table.entries) n += list.size();
  return n;
}

}  // namespace dorv::edge::acp
