/*
 * Sends JSON-RPC requests to an agent and collects their responses through a per-request channel.
 * `start_request` takes an id, registers the channel's sender in the connection's pending map
 * under its mutex, then sends. The returned `ResponseWaiter` owns the receiver and removes the id
 * from the map when awaited, taken or destroyed. `request_with_timeout` runs that pair against a
 * deadline from the target's clock and adds the agent's detail to failures; the file also sends
 * `session/cancel`, checks select options and makes result ids.
 */
#include "dorv/edge/acp/requests.hpp"

#include <array>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

namespace dorv::edge::acp {

ResponseWaiter::ResponseWaiter(std::string method, std::shared_ptr<ConnectionShared> pending, std::int64_t id,
                               ResponseReceiver receiver)
    : method_(std::move(method)), pending_(std::move(pending)), id_(id), receiver_(std::move(receiver)) {}

// The shared_ptr move leaves the moved-from waiter's `pending_` empty, so that waiter's destructor
// forgets nothing.
ResponseWaiter::ResponseWaiter(ResponseWaiter&& other) noexcept
    : method_(std::move(other.method_)),
      pending_(std::move(other.pending_)),
      id_(other.id_),
      receiver_(std::move(other.receiver_)) {}

ResponseWaiter::~ResponseWaiter() {
  // Removing the id keeps a dropped waiter's request out of the pending map, whose size
  // `start_request` caps at `kMaxPendingRequests`.
  if (pending_) forget_pending_request(*pending_, id_);
}

Result<ResponseWaiter> start_request(const AgentConnection& connection, std::string_view method, Json params) {
  if (!connection) return Err(std::string(kAgentProcessEnded));
  const std::int64_t id = connection.take_request_id();
  auto [sender, receiver] = make_response_channel();
  const auto& shared = connection.shared();
  {
    // Registration happens under the lock and before the send, so the sender is in the map before
    // the agent can see the request. A closed connection or a full map fails without sending
    // anything.
    std::lock_guard lock(shared->mutex);
    if (shared->closed) return Err(shared->close_reason.value_or(std::string(kAgentProcessEnded)));
    if (shared->pending.size() >= kMaxPendingRequests) return Err(std::string(kRequestCapacityExceeded));
    shared->pending.insert_or_assign(id, std::move(sender));
  }
  // The waiter exists before the send, so every way out below forgets the id.
  ResponseWaiter waiter(std::string(method), shared, id, std::move(receiver));
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  if (auto sent = connection_send(connection, to_compact(request)); !sent) return Err(sent.error());
  return waiter;
}

rt::Task<Result<Json>> await_response(ResponseWaiter& waiter) {
  // Suspends until the channel delivers; the id is forgotten right afterwards, whatever the
  // outcome.
  std::optional<Result<Json>> outcome = co_await waiter.receiver_.wait();
  if (waiter.pending_) forget_pending_request(*waiter.pending_, waiter.id_);
  if (!outcome) co_return Err(std::string(kAgentProcessEnded));
  // The result is kept as a JSON value, which any JSON decodes into; typed callers use
  // `decode_response`.
  co_return std::move(*outcome);
}

Result<Json> ResponseWaiter::take() {
  // Takes what the channel holds without suspending; an empty channel reads as the agent process
  // having ended.
  std::optional<Result<Json>> outcome = receiver_.take();
  if (pending_) forget_pending_request(*pending_, id_);
  if (!outcome) return Err(std::string(kAgentProcessEnded));
  return std::move(*outcome);
}

void AgentDetail::set(std::optional<std::string> first, std::optional<std::string> second) {
  std::lock_guard lock(mutex_);
  first_ = std::move(first);
  second_ = std::move(second);
}

std::optional<std::string> AgentDetail::quoted() const {
  std::lock_guard lock(mutex_);
  // The first detail wins; the second is used only when the first is absent.
  return first_ ? first_ : second_;
}

std::string append_agent_detail(std::string text, const AgentDetail* detail) {
  // Text that already holds `kAgentDetailMarker`, or a missing detail source, leaves the text
  // unchanged.
  if (text.find(kAgentDetailMarker) != std::string::npos || !detail) return text;
  auto note = detail->quoted();
  if (!note) return text;
  return fmt::format("{} \u2014 the agent said: {}", text, *note);
}

namespace {

rt::Task<Result<Json>> start_and_await(const AgentConnection& connection, std::string_view method, const Json& params) {
  auto waiter = start_request(connection, method, params);
  if (!waiter) co_return Err(waiter.error());
  co_return co_await await_response(*waiter);
}

}  // namespace

rt::Task<Result<Json>> request_with_timeout(const AgentRequestTarget& target, std::string_view method,
                                            const Json& params, std::chrono::milliseconds limit) {
  std::shared_ptr<AcpClock> clock = target.clock ? target.clock : system_acp_clock();
  const AcpClock::time_point now = clock->now();
  // When adding `limit` to `now` would pass the clock's largest time point, the request runs with
  // no deadline instead of overflowing.
  const bool never = now > AcpClock::time_point::max() - limit;
  Result<Json> outcome;
  if (never) {
    outcome = co_await start_and_await(target.connection, method, params);
  } else {
    // The caller stays suspended until the race ends, so the references stay valid.
    auto inner = start_and_await(target.connection, method, params);
    // Named, not temporaries inside the co_await (g++ 12 can destroy those twice).
    auto raced_task = before_deadline(*clock, now + limit, std::move(inner));
    std::optional<Result<Json>> raced = co_await std::move(raced_task);
    // An empty race result means the deadline came first, as in "session/new timed out"; this
    // reply gets no agent detail.
    if (!raced) co_return Err(fmt::format("{} timed out", method));
    outcome = std::move(*raced);
  }
  // Only failures from the request itself, not timeouts, gain the agent detail.
  if (!outcome) co_return Err(append_agent_detail(std::move(outcome).error(), target.detail.get()));
  co_return outcome;
}

Status send_session_cancel(const AgentConnection& connection, std::string_view session_id,
                           const std::optional<Json>& meta) {
  // A notification carries no id, so no waiter or pending entry is made. A closed connection fails
  // with its close reason before anything is sent.
  if (!connection) return Err(std::string(kAgentProcessEnded));
  if (auto reason = connection.close_reason()) return Err(std::move(*reason));
  Json params = Json::object();
  params["sessionId"] = session_id;
  if (meta) params["_meta"] = *meta;
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = "session/cancel";
  message["params"] = std::move(params);
  return connection_send(connection, to_compact(message));
}

bool is_confirmed_select_value(const Json& option, std::string_view category, std::string_view value) {
  if (!option.is_object()) return false;
  auto text_is = [&option](const char* key, std::string_view expected) {
    auto it = option.find(key);
    return it != option.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  // The option counts only when its current value, category and type all match and `value` is also
  // among the listed choices; choices that are not objects are skipped.
  if (!text_is("currentValue", value)) return false;
  if (!text_is("category", category)) return false;
  if (!text_is("type", "select")) return false;
  auto options = option.find("options");
  if (options == option.end() || !options->is_array()) return false;
  for (const Json& choice : *options) {
    if (!choice.is_object()) continue;
    auto it = choice.find("value");
    if (it != choice.end() && it->is_string() && it->get_ref<const std::string&>() == value) return true;
  }
  return false;
}

Result<std::string> new_result_id(const RandomFill& fill) {
  std::array<std::uint8_t, 16> bytes{};
  // A failing source ends the call with its text prefixed; no partial id is built.
  if (auto filled = fill(bytes); !filled) return Err(fmt::format("ACP result identity: {}", filled.error()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Each byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7", so the 16
  // bytes give 32 characters.
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace dorv::edge::acp
