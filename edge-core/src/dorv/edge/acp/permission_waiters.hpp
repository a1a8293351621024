// The permission-waiter table: agent permission requests that were forwarded to the service
// and wait for its answer.
//
// An agent turn that needs the user's permission sends "acp_permission_request" over the link
// and parks the request here under its request id with a single-answer channel. The link's
// router takes the entry out when "acp_permission_response" arrives and offers the chosen
// option; when the link ends, every entry is taken out and dropped, which closes the channels
// so that the waiting requests decide by their local policy.
//
// Guarantees: one process-wide table, created on first use, behind one mutex that is never held
// while an answer is delivered. A channel carries at most one answer; dropping its sending
// side without an answer closes it.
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
#include <vector>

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
};

// Parks a waiting request (replacing one with the same id, whose channel then closes).
void permission_waiters_insert(std::string request_id, PermissionWaiter waiter);
// Takes the entry of `request_id` out, if any.
std::optional<PermissionWaiter> permission_waiters_take(const std::string& request_id);
// Takes every entry out, leaving the table empty.
std::vector<PermissionWaiter> permission_waiters_take_all();

}  // namespace dorv::edge::acp
