// Requests to an ACP agent over its channel: send, await, bound in time, and the small
// helpers around them.
//
// Guarantees:
// - Ids come from the channel's counter (1, 2, …), are unique per channel and never reused: a
//   refused request still consumed its id.
// - A request is refused at once with the close reason (or "the ACP agent process ended") on a
//   closed channel and with "ACP request capacity exceeded" while 64 are pending; no line is
//   written then.
// - A `ResponseWaiter` forgets its id when it completes and when it is dropped unanswered (a
//   time limit, a cancelled caller), so a late response finds no entry and is ignored.
// - `request_with_timeout` measures its 30 s on the given `AcpClock` from its first poll; an
//   answer ready when the limit passes is taken. Error texts of the agent get the agent's own
//   last words appended (`append_agent_detail`); a time-out ("{} timed out") does not.
// - No lock is held across serialisation or an await.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/channel.hpp"
#include "dorv/edge/acp/clock.hpp"
#include "dorv/edge/acp/random.hpp"

namespace dorv::edge::acp {

inline constexpr std::chrono::seconds kRequestTimeLimit{30};

// One request sent and not yet answered. Move-only; dropping it forgets its id.
class ResponseWaiter {
 public:
  ResponseWaiter(std::string method, std::shared_ptr<ConnectionShared> pending, std::int64_t id,
                 ResponseReceiver receiver);
  ResponseWaiter(ResponseWaiter&& other) noexcept;
  ResponseWaiter& operator=(ResponseWaiter&&) = delete;
  ResponseWaiter(const ResponseWaiter&) = delete;
  ~ResponseWaiter();

  const std::string& method() const { return method_; }
  std::int64_t id() const { return id_; }

  // Whether the answer (or the channel's end) is there; never waits.
  bool is_ready() const { return receiver_.is_ready(); }
  // Resumes once it is, taking nothing: a race may abandon this wait without losing the answer.
  rt::Task<void> ready() const { return receiver_.ready(); }
  // Once ready: the outcome as `await_response` gives it; the id is forgotten.
  Result<Json> take();

 private:
  friend rt::Task<Result<Json>> await_response(ResponseWaiter& waiter);
  std::string method_;
  std::shared_ptr<ConnectionShared> pending_;
  std::int64_t id_;
  ResponseReceiver receiver_;
};

// Registers the request and queues {"jsonrpc":"2.0","id":N,"method":…,"params":…}; does not
// wait for the answer.
Result<ResponseWaiter> start_request(const AgentConnection& connection, std::string_view method, Json params);
inline Result<ResponseWaiter> send_request_and_wait(const AgentConnection& connection, std::string_view method,
                                                    Json params) {
  return start_request(connection, method, std::move(params));
}

// The response's result, or the error text (the agent's error, the close reason, or "the ACP
// agent process ended" when the slot was dropped). Waits once; the id is forgotten after.
rt::Task<Result<Json>> await_response(ResponseWaiter& waiter);

// "decode {} response: {}" around a decoder of the result.
template <class T>
Result<T> decode_response(std::string_view method, const Json& result,
                          const std::function<Result<T>(const Json&)>& decoder) {
  auto decoded = decoder(result);
  if (!decoded) return Err("decode " + std::string(method) + " response: " + decoded.error());
  return decoded;
}

// What the agent process last wrote on its error output (two notes, the first present one is
// quoted), kept by whoever reads that output.
class AgentDetail {
 public:
  void set(std::optional<std::string> first, std::optional<std::string> second);
  // The first present note.
  std::optional<std::string> quoted() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> first_;
  std::optional<std::string> second_;
};

// `text` unchanged when it already carries "; agent detail: " or there is no note, else
// "{} — the agent said: {}".
std::string append_agent_detail(std::string text, const AgentDetail* detail);

// What `request_with_timeout` needs of a running agent.
struct AgentRequestTarget {
  AgentConnection connection;
  std::shared_ptr<AgentDetail> detail;  // may be empty
  std::shared_ptr<AcpClock> clock;      // empty: the system's
};

// start_request + await_response under one 30-second limit ("{} timed out"). The arguments are
// references: await the call in the expression that makes it.
rt::Task<Result<Json>> request_with_timeout(const AgentRequestTarget& target, std::string_view method,
                                            const Json& params, std::chrono::milliseconds limit = kRequestTimeLimit);

// Sends the notification "session/cancel" {"sessionId": …[, "_meta": …]} (no id, no answer
// awaited); a channel closed with a reason answers that reason.
Status send_session_cancel(const AgentConnection& connection, std::string_view session_id,
                           const std::optional<Json>& meta = std::nullopt);

// Whether a select-type option reports `value` as its current value in `category`.
bool is_confirmed_select_value(const Json& option, std::string_view category, std::string_view value);

// 16 random bytes as 32 lower-case hex digits; "ACP result identity: {}" when the random
// source fails.
Result<std::string> new_result_id(const RandomFill& fill = system_random_fill);

}  // namespace dorv::edge::acp
