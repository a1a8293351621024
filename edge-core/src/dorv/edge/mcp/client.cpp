#include "dorv/edge/mcp/client.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "dorv/common/log.hpp"
#include "dorv/common/race.hpp"
#include "dorv/edge/mcp/jsonrpc.hpp"

namespace dorv::edge::mcp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const auto& logger() {
  static auto instance = log::logger("dorv_edge_core::mcp");
  return instance;
}

McpError closed_error() { return McpError{McpErrorKind::Closed, std::string(kClosedText)}; }

// The "result" of an answer (moved out of it), or its error as text.
McpResult result_of(Json& answer) {
  if (const Json* error = json_member(answer, "error")) {
    return std::unexpected(McpError{McpErrorKind::Remote, fmt::format("MCP error {}: {}", (*error)["code"].dump(),
                                                                      (*error)["message"].get<std::string>())});
  }
  return std::move(answer["result"]);
}

}  // namespace

struct McpSession::Pending {
  explicit Pending(const asio::any_io_executor& executor) : wake(executor) {}
  // Raced against the writer, then waited on again: a bare channel would drop a wake-up given
  // right after the race (see `rt::WakeSignal`).
  rt::WakeSignal wake;
  std::optional<McpResult> result;  // guarded by the session's mutex
};

McpSession::McpSession(std::unique_ptr<ObservedTransport> transport, NotificationHandler on_notification)
    : transport_(std::move(transport)),
      on_notification_(std::move(on_notification)),
      cancel_signal_(mcp_session_executor(), 1),
      deadline_timer_(mcp_session_executor()) {}

McpSession::~McpSession() = default;

std::shared_ptr<McpSession> McpSession::start(std::unique_ptr<ObservedTransport> transport,
                                              NotificationHandler on_notification) {
  std::shared_ptr<McpSession> session(new McpSession(std::move(transport), std::move(on_notification)));
  asio::co_spawn(mcp_session_executor(), serve(session), [](std::exception_ptr e) {
    if (e) rt::report_task_exception("mcp session", e);
  });
  return session;
}

rt::Task<void> McpSession::serve(std::shared_ptr<McpSession> self) {
  // `||` waits for the first branch that succeeds, so a failing read loop must not throw; the
  // deadline timer's loop ends only when cancelled. (A bare `||` is safe here: the session is
  // served on the link's loop, one thread; see race.hpp.)
  co_await (self->guarded_read_loop() || self->cancel_signal_.async_receive(asio::use_awaitable) ||
            self->expire_deadlines());
  self->fail_all_pending();
  co_await self->transport_->close();
  self->ended_.set();
}

void McpSession::add_deadline(std::chrono::steady_clock::time_point deadline, std::int64_t id) {
  bool rearm = false;
  {
    std::lock_guard lock(mutex_);
    deadlines_.emplace(deadline, id);
    if (!armed_ || deadline < *armed_) {
      armed_ = deadline;
      rearm = true;
    }
  }
  // Only an earlier deadline than the timer's (or a first one) moves it; the timer belongs to
  // the session's executor, so the move is made there.
  if (rearm) asio::post(deadline_timer_.get_executor(), [self = shared_from_this()] { self->deadline_timer_.cancel(); });
}

rt::Task<void> McpSession::expire_deadlines() {
  for (;;) {
    std::vector<std::shared_ptr<Pending>> expired;
    {
      std::lock_guard lock(mutex_);
      auto now = std::chrono::steady_clock::now();
      while (!deadlines_.empty() && deadlines_.top().first <= now) {
        auto it = pending_.find(deadlines_.top().second);
        deadlines_.pop();
        // The request stays registered: seeing the error, it abandons itself (and the server
        // is told). An answer that arrives first replaces the error.
        if (it != pending_.end() && !it->second->result) {
          it->second->result = std::unexpected(McpError{McpErrorKind::TimedOut, std::string()});
          expired.push_back(it->second);
        }
      }
      if (deadlines_.empty()) {
        armed_.reset();
      } else {
        armed_ = deadlines_.top().first;
      }
      deadline_timer_.expires_at(armed_.value_or(std::chrono::steady_clock::time_point::max()));
    }
    for (auto& pending : expired) pending->wake.notify();
    auto [ec] = co_await deadline_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;  // the session ends
  }
}

rt::Task<void> McpSession::guarded_read_loop() {
  try {
    co_await read_loop();
  } catch (const boost::system::system_error& e) {
    // Cancelled by `cancel`: an ordinary end.
    if (e.code() == asio::error::operation_aborted) co_return;
    ended_normally_.store(false);
    logger()->error("mcp: session task failed: {}", e.what());
  } catch (const std::exception& e) {
    ended_normally_.store(false);
    logger()->error("mcp: session task failed: {}", e.what());
  }
}

rt::Task<void> McpSession::read_loop() {
  for (;;) {
    std::optional<Json> message = co_await transport_->receive();
    if (!message) co_return;
    auto classified = classify_mcp_message(*message);
    switch (classified.kind) {
      case MessageKind::Response:
        if (classified.response_id) deliver(*classified.response_id, result_of(*message));
        break;
      case MessageKind::Request:
        co_await answer_server_request(std::move(*message));
        break;
      case MessageKind::Notification:
        if (on_notification_) {
          const Json* params = json_member(*message, "params");
          on_notification_((*message)["method"].get<std::string>(), params ? *params : Json());
        }
        break;
      default:
        break;  // the transport filters the rest
    }
  }
}

rt::Task<void> McpSession::answer_server_request(Json message) {
  const Json& id = message["id"];
  Json answer = message["method"] == "ping" ? make_result(id, Json::object())
                                            : make_error(id, kMethodNotFoundCode, kMethodNotFoundMessage);
  co_await transport_->send(std::move(answer));
}

void McpSession::deliver(std::int64_t id, McpResult result) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // abandoned, or never ours
    pending = std::move(it->second);
    pending_.erase(it);
    pending->result = std::move(result);
  }
  pending->wake.notify();
}

void McpSession::fail_all_pending() {
  std::unordered_map<std::int64_t, std::shared_ptr<Pending>> failed;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    failed.swap(pending_);
    for (auto& [id, pending] : failed) pending->result = std::unexpected(closed_error());
  }
  for (auto& [id, pending] : failed) pending->wake.notify();
}

void McpSession::abandon(std::int64_t id) {
  {
    std::lock_guard lock(mutex_);
    if (!pending_.erase(id) || closed_) return;
  }
  // Tell the server, from a task of its own: the abandoning task may be going away.
  auto self = shared_from_this();
  Json params = {{"requestId", id}, {"reason", "request abandoned by the client"}};
  rt::spawn(self->notify("notifications/cancelled", std::move(params)), "mcp cancel notice");
}

std::size_t McpSession::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

rt::Task<McpResult> McpSession::request(std::string method, Json params,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto self = shared_from_this();
  auto pending = std::make_shared<Pending>(mcp_session_executor());
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::unexpected(closed_error());
    id = ++next_id_;
    pending_.emplace(id, pending);
  }
  // Until the answer is taken, leaving this frame (deadline, abort) abandons the request.
  struct Abandon {
    McpSession* session;
    std::int64_t id;
    bool armed = true;
    ~Abandon() {
      if (armed) session->abandon(id);
    }
  } abandon_guard{this, id};
  if (deadline) add_deadline(*deadline, id);

  std::string line = to_compact(make_request(id, method, std::move(params)));
  line.push_back('\n');
  auto start = transport_->start_line(line);
  bool sent = start.outcome == ObservedTransport::LineStart::Outcome::Written;
  if (start.outcome == ObservedTransport::LineStart::Outcome::MustWait) {
    // The writer is busy or the pipe is full: wait for it, but no longer than the deadline
    // (or the end of the session), which wake the request as they would its answer.
    // (`race`, not `||`: the caller may be on the multi-threaded runtime.)
    auto finish = transport_->finish_line(std::move(line), std::move(start));
    auto woken = pending->wake.wait();
    auto raced = rt::race(std::move(finish), std::move(woken));
    auto first = co_await std::move(raced);
    // A wake-up consumed by the losing branch is not lost: the result it announced is read
    // below, before any further wait.
    sent = first.index() == 1 || std::get<0>(first);
  }
  if (!sent) {
    abandon_guard.armed = false;
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    co_return std::unexpected(closed_error());
  }

  // The wake-up only says "look": the result, set under the lock, is what counts (a stale
  // wake-up just makes another look).
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (pending->result) break;
    }
    auto woken = pending->wake.wait();
    if (co_await std::move(woken)) break;  // cancelled: the task is being aborted
  }
  std::lock_guard lock(mutex_);
  // No result: the wait was cancelled (the task is being aborted); the guard abandons it.
  if (!pending->result) co_return std::unexpected(closed_error());
  if (!*pending->result && pending->result->error().kind == McpErrorKind::TimedOut) {
    // Still registered: the guard abandons it and the server is told.
    co_return std::unexpected(McpError{McpErrorKind::TimedOut, fmt::format("{} timed out", method)});
  }
  abandon_guard.armed = false;
  co_return std::move(*pending->result);
}

rt::Task<Status> McpSession::notify(std::string method, Json params) {
  auto self = shared_from_this();
  Json message = make_notification(method, params);
  co_return co_await transport_->send(std::move(message));
}

void McpSession::cancel() { cancel_signal_.try_send(boost::system::error_code()); }

rt::Task<bool> McpSession::wait_ended() {
  auto self = shared_from_this();
  co_await ended_.wait();
  co_return ended_normally_.load();
}

rt::Task<Result<Json>> initialize_session(std::shared_ptr<McpSession> session, std::chrono::milliseconds limit) {
  Json params = {{"protocolVersion", kLatestProtocolVersion},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto answer = co_await session->request("initialize", std::move(params), deadline);
  if (!answer) {
    if (answer.error().kind == McpErrorKind::TimedOut) {
      co_return Err(fmt::format("initialize timed out after {}s",
                                std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    co_return Err(std::move(answer.error().text));
  }
  const Json& result = *answer;
  auto version = result.is_object() ? json_string(result, "protocolVersion") : std::nullopt;
  if (!version) co_return Err("invalid initialize result: no protocol version");
  if (std::find(std::begin(kSupportedProtocolVersions), std::end(kSupportedProtocolVersions), *version) ==
      std::end(kSupportedProtocolVersions)) {
    co_return Err(fmt::format("unsupported protocol version: {}", *version));
  }
  auto sent = co_await session->notify("notifications/initialized", Json());
  if (!sent) co_return Err(std::string(kClosedText));
  co_return result;
}

}  // namespace dorv::edge::mcp
