// An agent's running-turn table: which turns of which conversation are running, by their
// control records. The link's request handler adds a turn, the turn's release removes it, and
// the link's cancel handler reads it to find the turns of a conversation.
//
// Guarantees: a conversation whose list becomes empty leaves the table; controls are compared
// by identity. The mutex is plain: it is held across a prompt dispatch (which does not wait)
// and across a cancel, never across a wait.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/edge/acp/turn/control.hpp"

namespace dorv::edge::acp {

struct RunningTurnTable {
  std::mutex mutex;
  std::map<std::string, std::vector<std::shared_ptr<TurnControl>>, std::less<>> entries;  // guarded by mutex
};

// Adds `control` to the conversation's list.
void add_running_turn(RunningTurnTable& table, const std::string& conversation, std::shared_ptr<TurnControl> control);
// Removes every occurrence of `control` from the conversation's list, keeping the others' order.
void remove_running_turn(RunningTurnTable& table, std::string_view conversation, const TurnControl& control);
// How many turns the conversation has running (all conversations when empty).
std::size_t running_turn_count(RunningTurnTable& table, std::string_view conversation = {});

}  // namespace dorv::edge::acp
