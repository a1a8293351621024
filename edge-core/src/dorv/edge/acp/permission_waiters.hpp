// The permission-waiter table: agent permission requests that were forwarded to the service
// and wait for its answer, each with the control record of the turn it belongs to.
//
// An agent turn that needs the user's permission sends "acp_permission_request" over the link
// and parks the request here under its request id with a single-answer channel. The link's
// router takes the entry out when "acp_permission_response" arrives and offers the chosen
// option; a turn that ends or is cancelled takes its own entries out
// (`forget_permission_waiters`); when the link ends, every entry is taken out and dropped. A
// channel dropped unanswered closes, and the waiting request decides by its local policy.
//
// Guarantees: a table's mutex is never held while an answer is delivered or a channel closes.
// A channel carries at most one answer; dropping its sending side without an answer closes it.
// Every agent runtime refers to the one process-wide table (request ids are unique across
// agents, and the router answers by request id alone); entries of different turns are told
// apart by their control record's identity.
//
// No coding agent runs in the desktop program, so nothing inserts entries there; the table and
// its channels exist so that the router's side is complete and tested.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dorv/edge/acp/turn/control.hpp"

namespace dorv::edge::acp {

namespace detail {
struct AnswerState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> answer;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// The side that answers: offers an option id once.
class PermissionAnswerSender {
 public:
  explicit PermissionAnswerSender(std::shared_ptr<detail::AnswerState> state)
      : state_(std::move(state)) {}
  PermissionAnswerSender(PermissionAnswerSender&&) noexcept = default;
  PermissionAnswerSender& operator=(PermissionAnswerSender&&) noexcept;
  ~PermissionAnswerSender();

  // Hands over `option_id` without waiting; false when the waiting side is gone or already
  // has an answer.
  bool offer(std::string option_id);

 private:
  void close();
  std::shared_ptr<detail::AnswerState> state_;
};

// The waiting side.
class PermissionAnswerReceiver {
 public:
  explicit PermissionAnswerReceiver(std::shared_ptr<detail::AnswerState> state)
      : state_(std::move(state)) {}
  PermissionAnswerReceiver(PermissionAnswerReceiver&&) noexcept = default;
  PermissionAnswerReceiver& operator=(PermissionAnswerReceiver&&) noexcept = default;
  ~PermissionAnswerReceiver();

  enum class State { Waiting, Answered, Closed };
  State state() const;
  // The answer, once there is one.
  std::optional<std::string> answer() const;
  // Blocks until answered or closed (for blocking threads only).
  State wait() const;

 private:
  std::shared_ptr<detail::AnswerState> state_;
};

struct PermissionChannel {
  PermissionAnswerSender sender;
  PermissionAnswerReceiver receiver;
};
PermissionChannel make_permission_channel();

struct PermissionWaiter {
  PermissionAnswerSender answer;
  // Set when the request names the agent that asked: whether that agent is being stopped (an
  // answer for a stopping agent is discarded).
  std::function<bool()> agent_is_stopping;
  // The turn the request belongs to (empty for a request of no turn).
  std::shared_ptr<TurnControl> turn;
};

class PermissionWaiterTable {
 public:
  // Parks a waiting request (replacing one with the same id, whose channel then closes).
  void insert(std::string request_id, PermissionWaiter waiter);
  // Takes the entry of `request_id` out, if any.
  std::optional<PermissionWaiter> take(const std::string& request_id);
  // Takes every entry out, leaving the table empty.
  std::vector<PermissionWaiter> take_all();
  // Takes out every entry of the turn `turn` (by identity); returns how many.
  std::size_t forget_turn(const TurnControl& turn);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PermissionWaiter> entries_;
};

// The process-wide table, created on first use and never destroyed.
const std::shared_ptr<PermissionWaiterTable>& permission_waiter_table();

// The entries of one turn are dropped unanswered: their requests decide without the user.
inline void forget_permission_waiters(PermissionWaiterTable& table, const TurnControl& turn) { table.forget_turn(turn); }

// The process-wide table's operations, as the router uses them.
void permission_waiters_insert(std::string request_id, PermissionWaiter waiter);
std::optional<PermissionWaiter> permission_waiters_take(const std::string& request_id);
std::vector<PermissionWaiter> permission_waiters_take_all();

}  // namespace dorv::edge::acp
