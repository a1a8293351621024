#include "dorv/edge/acp/channel.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <malloc.h>

#include "dorv/common/json_untrusted.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/edge/acp/line_buffer.hpp"

namespace dorv::edge::acp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace detail {
struct ResponseSlot {
  std::mutex mutex;
  std::optional<Result<Json>> outcome;
  bool sender_done = false;
  bool receiver_gone = false;
  rt::AsyncEvent ready;
};
}  // namespace detail

namespace {

const std::shared_ptr<spdlog::logger>& proto_logger() {
  static const auto instance = log::logger("dorv_edge_core::acp::proto");
  return instance;
}
const std::shared_ptr<spdlog::logger>& channel_logger() {
  static const auto instance = log::logger("dorv_edge_core::acp::channel");
  return instance;
}

// The bytes that hold the first 200 characters of a line whatever they are: a character takes
// at most four bytes, and so does anything that takes the place of broken UTF-8.
constexpr std::size_t kPreviewBytes = 4 * 200 + 4;

// The first 200 characters of a skipped line, for the debug log.
std::string line_preview(std::string_view line) {
  std::string text = utf8_lossy(line.substr(0, kPreviewBytes));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 200) {
      text.resize(i);
      text += "\u2026";
      return text;
    }
    ++chars;
  }
  return text;
}

std::string_view trim_white(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  std::size_t start = text.find_first_not_of(kWhite);
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(kWhite);
  return text.substr(start, end - start + 1);
}

std::optional<std::int64_t> json_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// "{message}; agent detail: {detail} (code {code})", each part only when the error has it.
std::string error_response_text(const Json& error) {
  std::string text = "agent returned an error";
  if (error.is_object()) {
    if (auto it = error.find("message"); it != error.end() && it->is_string()) text = it->get<std::string>();
    if (auto data = error.find("data"); data != error.end() && data->is_object()) {
      for (const char* key : {"message", "reason"}) {
        auto it = data->find(key);
        if (it == data->end() || !it->is_string()) continue;
        std::string_view detail = trim_white(it->get_ref<const std::string&>());
        if (detail.empty()) continue;
        text += kAgentDetailMarker;
        text += detail;
        break;
      }
    }
    if (auto code = error.find("code"); code != error.end()) {
      if (auto number = json_i64(*code)) text = fmt::format("{} (code {})", text, *number);
    }
  }
  return text;
}

}  // namespace

std::string write_failed_text(std::string_view system_error) {
  return fmt::format("ACP write failed: {}", system_error);
}
std::string read_failed_text(std::string_view system_error) {
  return fmt::format("ACP read failed: {}", system_error);
}

// --- response slots -------------------------------------------------------------------------

ResponseSender& ResponseSender::operator=(ResponseSender&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}
ResponseSender::~ResponseSender() { close(); }

void ResponseSender::close() {
  auto slot = std::exchange(slot_, nullptr);
  if (!slot) return;
  {
    std::lock_guard lock(slot->mutex);
    slot->sender_done = true;
  }
  slot->ready.set();
}

void ResponseSender::deliver(Result<Json> outcome) {
  auto slot = std::exchange(slot_, nullptr);
  if (!slot) {
    if (outcome) release_json(*outcome);
    return;
  }
  {
    std::lock_guard lock(slot->mutex);
    if (!slot->receiver_gone) slot->outcome = std::move(outcome);
    slot->sender_done = true;
  }
  slot->ready.set();
  if (outcome) release_json(*outcome);  // nobody waited for it (a moved-from value is null)
}

ResponseReceiver& ResponseReceiver::operator=(ResponseReceiver&& other) noexcept {
  if (this != &other) {
    if (slot_) {
      std::lock_guard lock(slot_->mutex);
      slot_->receiver_gone = true;
    }
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ResponseReceiver::~ResponseReceiver() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  slot_->receiver_gone = true;
}

rt::Task<std::optional<Result<Json>>> ResponseReceiver::wait() {
  if (!slot_) co_return std::nullopt;
  co_await slot_->ready.wait();
  std::lock_guard lock(slot_->mutex);
  co_return std::exchange(slot_->outcome, std::nullopt);
}

bool ResponseReceiver::is_ready() const {
  if (!slot_) return true;
  std::lock_guard lock(slot_->mutex);
  return slot_->sender_done;
}

rt::Task<void> ResponseReceiver::ready() const {
  if (!slot_) co_return;
  co_await slot_->ready.wait();
}

std::optional<Result<Json>> ResponseReceiver::take() {
  if (!slot_) return std::nullopt;
  std::lock_guard lock(slot_->mutex);
  return std::exchange(slot_->outcome, std::nullopt);
}

ResponseChannel make_response_channel() {
  auto slot = std::make_shared<detail::ResponseSlot>();
  return ResponseChannel{ResponseSender(slot), ResponseReceiver(slot)};
}

// --- shared state ---------------------------------------------------------------------------

std::size_t ConnectionShared::pending_count() {
  std::lock_guard lock(mutex);
  return pending.size();
}

void fail_pending_requests(ConnectionShared& shared, std::string_view reason) {
  std::vector<ResponseSender> waiters;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.closed) return;
    shared.closed = true;
    shared.close_reason = std::string(reason);
    waiters.reserve(shared.pending.size());
    for (auto& [id, sender] : shared.pending) waiters.push_back(std::move(sender));
    shared.pending.clear();
  }
  shared.stop.set();
  // Delivered after the entries left the table, never to a waiter still in it.
  for (auto& waiter : waiters) waiter.deliver(Err(std::string(reason)));
}

void close_after_pending_output(ConnectionShared& shared, std::string_view reason) {
  std::function<void()> wake;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.closed || shared.exit_reason) return;
    shared.exit_reason = std::string(reason);
    shared.exited.store(true, std::memory_order_release);
    wake = shared.wake_reader;
  }
  if (wake) wake();
}

void forget_pending_request(ConnectionShared& shared, std::int64_t id) {
  ResponseSender dropped;
  std::lock_guard lock(shared.mutex);
  auto it = shared.pending.find(id);
  if (it == shared.pending.end()) return;
  dropped = std::move(it->second);
  shared.pending.erase(it);
  // `dropped` closes after the lock is released (declared before the guard).
}

// --- the outgoing queue ---------------------------------------------------------------------

// A bounded queue of serialized messages with one reader (the writer activity). Pushing never
// waits; the reader sleeps on a doorbell rung by every push.
class OutgoingQueue {
 public:
  enum class Push { Queued, Full, Closed };

  OutgoingQueue() : doorbell_(rt::io().get_executor(), 1) {}

  Push try_push(std::string&& text) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return Push::Closed;
      if (items_.size() >= kOutgoingQueueCapacity) return Push::Full;
      items_.push_back(std::move(text));
    }
    doorbell_.try_send(boost::system::error_code());
    return Push::Queued;
  }

  // The next message; nullopt once the channel stops, or once the senders are gone and the
  // queue is empty.
  rt::Task<std::optional<std::string>> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopped_) co_return std::nullopt;
        if (!items_.empty()) {
          std::string text = std::move(items_.front());
          items_.pop_front();
          co_return text;
        }
        if (senders_gone_) co_return std::nullopt;
      }
      co_await doorbell_.async_receive(asio::use_awaitable);
    }
  }

  void close_receiver() {
    std::deque<std::string> dropped;
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(items_);
  }

  // Ends the writer's wait for good (the channel has closed).
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    doorbell_.try_send(boost::system::error_code());
  }

  void close_senders() {
    {
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
    }
    doorbell_.try_send(boost::system::error_code());
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> items_;
  bool receiver_gone_ = false;
  bool senders_gone_ = false;
  bool stopped_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
};

namespace {

// What `connection_send` does, for the handle and for callback tasks alike.
Status send_message(ConnectionShared& shared, OutgoingQueue& queue, std::string text) {
  if (text.size() > kMaxFrameBytes) return Err(std::string(kFrameSizeLimitExceeded));
  {
    std::lock_guard lock(shared.mutex);
    if (shared.close_reason) return Err(*shared.close_reason);
  }
  switch (queue.try_push(std::move(text))) {
    case OutgoingQueue::Push::Queued:
      return {};
    case OutgoingQueue::Push::Closed:
      fail_pending_requests(shared, kAgentProcessEnded);
      return Err(std::string(kAgentProcessEnded));
    case OutgoingQueue::Push::Full:
      break;
  }
  fail_pending_requests(shared, kQueueCapacityExceeded);
  return Err(std::string(kQueueCapacityExceeded));
}

// One of the 16 places for agent-to-client requests, given back when dropped.
class CallbackPermit {
 public:
  static std::optional<CallbackPermit> try_take(const std::shared_ptr<std::atomic<std::size_t>>& in_use) {
    std::size_t now = in_use->load();
    do {
      if (now >= kMaxConcurrentCallbacks) return std::nullopt;
    } while (!in_use->compare_exchange_weak(now, now + 1));
    return CallbackPermit(in_use);
  }
  CallbackPermit(CallbackPermit&& other) noexcept : in_use_(std::move(other.in_use_)) {}
  CallbackPermit& operator=(CallbackPermit&&) = delete;
  ~CallbackPermit() {
    if (in_use_) in_use_->fetch_sub(1);
  }

 private:
  explicit CallbackPermit(std::shared_ptr<std::atomic<std::size_t>> in_use) : in_use_(std::move(in_use)) {}
  std::shared_ptr<std::atomic<std::size_t>> in_use_;
};

Json response_object(const Json& id, const RpcOutcome& outcome) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  if (outcome) {
    out["result"] = *outcome;
  } else {
    out["error"] = rpc_error_to_json(outcome.error());
  }
  return out;
}

rt::Task<void> callback_request_task(Json id, CallbackPermit permit, RequestJob job,
                                     std::shared_ptr<OutgoingQueue> queue, std::shared_ptr<ConnectionShared> shared) {
  RpcOutcome outcome = std::unexpected(RpcError::internal_error());
  try {
    auto work = [job = std::move(job)]() mutable { return job(); };
    outcome = co_await rt::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    outcome = std::unexpected(RpcError::internal_reason(e.what()));
  } catch (...) {
    outcome = std::unexpected(RpcError::internal_reason("the callback job failed"));
  }
  std::string text = to_compact(response_object(id, outcome));
  if (text.size() > kMaxFrameBytes) {
    text = to_compact(response_object(id, std::unexpected(RpcError::internal_reason(std::string(kCallbackResponseTooLarge)))));
  }
  if (auto sent = send_message(*shared, *queue, std::move(text)); !sent) fail_pending_requests(*shared, sent.error());
  // The permit goes back only now, once the answer is queued or refused.
  (void)permit;
}

// Everything the channel's task owns.
struct TaskState {
  TaskState(UniqueFd in, UniqueFd out)
      : to_child(rt::io(), in.release()), from_child(rt::io(), out.release()) {
    // The reader takes what the output holds without waiting, and waits for more apart.
    boost::system::error_code ignored;
    from_child.non_blocking(true, ignored);
  }
  asio::posix::stream_descriptor to_child;
  asio::posix::stream_descriptor from_child;
  ChannelOptions options;
  std::shared_ptr<AgentCallbacks> callbacks;
  std::shared_ptr<ConnectionShared> shared;
  std::shared_ptr<OutgoingQueue> queue;
  std::shared_ptr<std::atomic<std::size_t>> callbacks_in_use = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<rt::AsyncEvent> finished;
};

void answer_agent_request(TaskState& state, const Json& id, std::string method, Json params) {
  auto permit = CallbackPermit::try_take(state.callbacks_in_use);
  if (!permit) {
    RpcOutcome busy = std::unexpected(RpcError::internal_reason(std::string(kCallbackCapacityExceeded)));
    if (auto sent = send_message(*state.shared, *state.queue, to_compact(response_object(id, busy))); !sent) {
      fail_pending_requests(*state.shared, sent.error());
    }
    return;
  }
  RequestJob job;
  try {
    job = state.callbacks->handle_request(state.callbacks, std::move(method), std::move(params));
  } catch (const std::exception& e) {
    std::string reason = e.what();
    job = [reason]() -> RpcOutcome { return std::unexpected(RpcError::internal_reason(reason)); };
  }
  rt::spawn(callback_request_task(id, std::move(*permit), std::move(job), state.queue, state.shared),
            "acp callback request");
}

// The value goes to the waiter as it is, never copied: a response may hold megabytes.
void complete_pending_request(ConnectionShared& shared, const Json& id, Json& message) {
  auto key = json_i64(id);
  if (!key) return;
  ResponseSender sender;
  {
    std::lock_guard lock(shared.mutex);
    auto it = shared.pending.find(*key);
    if (it == shared.pending.end()) return;
    sender = std::move(it->second);
    shared.pending.erase(it);
  }
  if (auto error = message.find("error"); error != message.end()) {
    sender.deliver(Err(error_response_text(*error)));
    return;
  }
  auto result = message.find("result");
  sender.deliver(result == message.end() ? Json(nullptr) : std::move(*result));
}

void dispatch_line(TaskState& state, LineBuffer& buffer) {
  const std::string_view line = buffer.view();
  // What the parse has read of a large line goes back to the system as the value grows, so
  // that the line and its value never both stand in full; the start stays for the log.
  const ReadNotice let_go = [&buffer](std::size_t read) { buffer.drop_pages(kPreviewBytes, read); };
  std::optional<Json> parsed = parse_untrusted_json(line, kMaxIncomingDepth, nullptr,
                                                    std::numeric_limits<std::size_t>::max(), let_go);
  // Whatever of the value is not handed on (a line that is no message, an answer nobody waits
  // for) goes without the copy the library's own release would make.
  struct Release {
    std::optional<Json>& value;
    ~Release() {
      if (value) release_json(*value);
    }
  } release{parsed};
  if (!parsed) {
    if (state.callbacks->log_ignored_lines() && proto_logger()->should_log(spdlog::level::debug)) {
      proto_logger()->debug("acp: ignoring non-JSON line from agent: {}", line_preview(line));
    }
    return;
  }
  Json& message = *parsed;
  if (!message.is_object()) return;
  const Json* method = nullptr;
  const Json* id = nullptr;
  if (auto it = message.find("method"); it != message.end() && it->is_string()) method = &*it;
  if (auto it = message.find("id"); it != message.end() && !it->is_null()) id = &*it;

  auto take_params = [&message]() -> Json {
    auto it = message.find("params");
    return it == message.end() ? Json(nullptr) : std::move(*it);
  };

  if (method && id) {
    answer_agent_request(state, *id, method->get<std::string>(), take_params());
  } else if (method) {
    std::string name = method->get<std::string>();
    try {
      state.callbacks->handle_notification(name, take_params());
    } catch (const std::exception& e) {
      channel_logger()->warn("acp: a notification handler failed on {}: {}", name, e.what());
    }
  } else if (id) {
    complete_pending_request(*state.shared, *id, message);
  }
}

// Each activity closes the channel itself when it ends (its reason first), which ends the stop
// activity and the writer by themselves; only the reader's read needs cancelling then.
void end_channel(TaskState& state, const std::optional<std::string>& reason) {
  if (reason) fail_pending_requests(*state.shared, *reason);
  fail_pending_requests(*state.shared, kAgentProcessEnded);
  state.queue->stop();
}

rt::Task<std::optional<std::string>> stop_activity(std::shared_ptr<TaskState> state) {
  co_await state->shared->stop.wait();
  state->queue->stop();
  co_return std::nullopt;
}

rt::Task<std::optional<std::string>> writer_loop(TaskState& state);

rt::Task<std::optional<std::string>> writer_activity(std::shared_ptr<TaskState> state) {
  std::optional<std::string> reason = co_await writer_loop(*state);
  end_channel(*state, reason);
  co_return reason;
}

rt::Task<std::optional<std::string>> writer_loop(TaskState& state_ref) {
  TaskState* state = &state_ref;
  static constexpr char kNewline = '\n';
  for (;;) {
    std::optional<std::string> text = co_await state->queue->next();
    if (!text) co_return std::nullopt;
    asio::steady_timer deadline(co_await asio::this_coro::executor, state->options.write_limit);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(*text), asio::buffer(&kNewline, 1)};
    auto first = co_await (asio::async_write(state->to_child, buffers, asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return std::string(kWriteTimeout);
    auto [ec, written] = std::get<0>(first);
    if (ec) co_return write_failed_text(ec.message());
  }
}

rt::Task<std::optional<std::string>> reader_loop(TaskState& state_ref);

// Dispatches a complete line and empties it. A large line waits for the process's permit
// first, and keeps it until the memory freed after it went back: the parse came from this
// thread's malloc arena, which keeps freed memory for itself.
rt::Task<void> take_line(TaskState& state, LineBuffer& line) {
  if (line.size() <= kLargeLineBytes) {
    dispatch_line(state, line);
    line.clear(2 * kReadBufferBytes);
    co_return;
  }
  auto permit = co_await large_line_permit().lock();
  dispatch_line(state, line);
  line.clear(2 * kReadBufferBytes);
  ::malloc_trim(0);
}

rt::Task<std::optional<std::string>> reader_activity(std::shared_ptr<TaskState> state) {
  std::optional<std::string> reason = co_await reader_loop(*state);
  end_channel(*state, reason);
  co_return reason;
}

std::optional<std::string> exit_reason(ConnectionShared& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.exit_reason;
}

// Bytes the output holds now (0 when that cannot be told).
std::size_t bytes_waiting(asio::posix::stream_descriptor& from_child) {
  asio::posix::descriptor_base::bytes_readable command(true);
  boost::system::error_code ec;
  from_child.io_control(command, ec);
  return ec ? 0 : command.get();
}

rt::Task<std::optional<std::string>> reader_loop(TaskState& state_ref) {
  TaskState* state = &state_ref;
  std::array<char, kReadBufferBytes> buffer;
  std::size_t filled = 0;
  std::size_t consumed = 0;
  LineBuffer line;
  std::uint64_t total = 0;
  // Once the process has exited: what is left to take of what its output held then. Bounded,
  // so that a tool still writing to the output cannot keep the channel open.
  std::optional<std::size_t> drain_left;
  for (;;) {
    if (consumed == filled) {
      if (!drain_left && state->shared->exited.load(std::memory_order_acquire)) {
        drain_left = bytes_waiting(state->from_child);
      }
      if (drain_left == 0u) {
        // Everything the process wrote is in; its last line without a newline still counts.
        if (!line.empty()) co_await take_line(*state, line);
        co_return exit_reason(*state->shared);
      }
      std::size_t room = buffer.size();
      if (state->options.output_cap) {
        std::uint64_t left = *state->options.output_cap - total;
        if (left < room) room = static_cast<std::size_t>(left);
      }
      if (drain_left) room = std::min(room, *drain_left);
      boost::system::error_code ec = asio::error::eof;
      std::size_t n = 0;
      if (room > 0) n = state->from_child.read_some(asio::buffer(buffer.data(), room), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (drain_left) {
          drain_left = 0;
          continue;
        }
        // Output, or the news of the exit (`wake_reader` cancels this wait); the wait takes
        // nothing from the output.
        co_await state->from_child.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
        // The task itself cancelled: the channel closed by another way, and the task is ending.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
          co_return std::nullopt;
        }
        continue;
      }
      if (ec == asio::error::eof) {
        // A last line without its newline still counts.
        if (!line.empty()) co_await take_line(*state, line);
        co_return std::nullopt;
      }
      if (ec) co_return read_failed_text(ec.message());
      // Output that keeps coming would otherwise never let the reader wait: the writer's
      // messages and a stop, which share the strand, get their turn after every read.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return std::nullopt;
      }
      if (drain_left) *drain_left -= n;
      total += n;
      filled = n;
      consumed = 0;
    }
    const char* start = buffer.data() + consumed;
    std::size_t available = filled - consumed;
    const void* newline = std::memchr(start, '\n', available);
    std::size_t count = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) : available;
    if (line.size() + count > kMaxFrameBytes) co_return std::string(kIncomingFrameTooLarge);
    line.append(start, count);
    consumed += newline ? count + 1 : count;
    if (newline) co_await take_line(*state, line);
  }
}

// Runs at the end of the task, also when its frame is destroyed while suspended.
struct TaskEnd {
  std::shared_ptr<TaskState> state;
  ~TaskEnd() {
    fail_pending_requests(*state->shared, kAgentProcessEnded);
    state->queue->close_receiver();
    boost::system::error_code ignored;
    state->to_child.close(ignored);
    state->from_child.close(ignored);
    state->finished->set();
  }
};

rt::Task<void> connection_reader_loop(std::shared_ptr<TaskState> state) {
  TaskEnd end{state};
  std::optional<std::string> reason;
  try {
    auto first = co_await (stop_activity(state) || writer_activity(state) || reader_activity(state));
    std::visit([&](auto& value) { reason = std::move(value); }, first);
  } catch (const std::exception& e) {
    reason = read_failed_text(e.what());
  }
  if (reason) fail_pending_requests(*state->shared, *reason);
}

}  // namespace

// --- the handle -----------------------------------------------------------------------------

struct AgentConnection::Handle {
  std::shared_ptr<ConnectionShared> shared;
  std::shared_ptr<OutgoingQueue> queue;
  std::shared_ptr<rt::AsyncEvent> finished;
  std::atomic<std::int64_t> next_id{1};

  // `close_connection`: the last handle is gone.
  ~Handle() {
    fail_pending_requests(*shared, kAgentProcessEnded);
    queue->close_senders();
  }
};

AgentConnection AgentConnection::open(UniqueFd child_stdin, UniqueFd child_stdout, ChannelOptions options,
                                      std::shared_ptr<AgentCallbacks> callbacks) {
  auto handle = std::make_shared<Handle>();
  handle->shared = std::make_shared<ConnectionShared>();
  handle->queue = std::make_shared<OutgoingQueue>();
  handle->finished = std::make_shared<rt::AsyncEvent>();

  auto state = std::make_shared<TaskState>(std::move(child_stdin), std::move(child_stdout));
  state->options = options;
  state->callbacks = callbacks ? std::move(callbacks) : refusing_callbacks();
  state->shared = handle->shared;
  state->queue = handle->queue;
  state->finished = handle->finished;
  auto strand = asio::make_strand(rt::io());
  // Runs on the task's strand, where the reader's check of `exit_reason` and the start of its
  // wait are one step: a wake either finds the wait or comes before the check.
  handle->shared->wake_reader = [strand, weak = std::weak_ptr<TaskState>(state)] {
    asio::post(strand, [weak] {
      if (auto alive = weak.lock()) {
        boost::system::error_code ignored;
        alive->from_child.cancel(ignored);
      }
    });
  };
  // The runtime's io_context is run by several threads. The task's three activities (and the
  // write racing its time limit) are joined with `||`, which cancels the losers from whichever
  // thread the winner finished on; cancellation slots and the descriptors are not safe to touch
  // from two threads at once. A strand of its own keeps every step of this task on one thread
  // at a time.
  asio::co_spawn(strand, connection_reader_loop(std::move(state)), [](std::exception_ptr e) {
    if (e) rt::report_task_exception("acp connection", e);
  });

  AgentConnection connection;
  connection.handle_ = std::move(handle);
  return connection;
}

const std::shared_ptr<ConnectionShared>& AgentConnection::shared() const { return handle_->shared; }

std::int64_t AgentConnection::take_request_id() const { return handle_->next_id.fetch_add(1); }

std::size_t AgentConnection::queued_messages() const { return handle_->queue->size(); }

bool AgentConnection::is_closed() const {
  std::lock_guard lock(handle_->shared->mutex);
  return handle_->shared->closed;
}

std::optional<std::string> AgentConnection::close_reason() const {
  std::lock_guard lock(handle_->shared->mutex);
  return handle_->shared->close_reason;
}

rt::Task<void> AgentConnection::task_finished() const {
  auto finished = handle_->finished;
  co_await finished->wait();
}

Status connection_send(const AgentConnection& connection, std::string text) {
  if (!connection.handle_) return Err(std::string(kAgentProcessEnded));
  return send_message(*connection.handle_->shared, *connection.handle_->queue, std::move(text));
}

rt::AsyncMutex& large_line_permit() {
  static auto* permit = new rt::AsyncMutex();  // never destroyed: channel tasks may outlive main
  return *permit;
}

}  // namespace dorv::edge::acp
