// `AgentConnection`: the JSON-RPC 2.0 channel to one ACP agent child, one compact JSON text per
// line over the child's standard input (to the agent) and standard output (from the agent).
//
// Guarantees:
// - One task per channel (`connection_reader_loop`) alone writes the child's input and reads
//   its output. It runs three activities at once (stop, writer, reader) and ends with the
//   first to end; none can starve the others.
// - Every buffer is bounded: 64 queued messages, 64 pending requests, 16 agent-to-client
//   requests being answered, 4,194,304 bytes per line either way and per callback answer, one
//   8 KiB read buffer. A peer that floods the channel closes it; memory does not grow.
// - Every line that is JSON (and at most 4,194,304 bytes, nested at most `kMaxIncomingDepth`
//   deep) is dispatched, whatever its shape; nothing else is skipped. The line grows in a
//   mapping of its own, without copies, and the parse lets go of the pages it has read as the
//   value grows, so taking a line in costs the value it holds and little more (a value of long
//   texts about its text's size, one of many tiny values up to some 21 times it: each value
//   takes 16 bytes in its container, each text, array and object a block of its own); after a
//   large line the freed memory goes back to the system.
// - Lines above `kLargeLineBytes` are parsed and dispatched one at a time in the whole process
//   (`large_line_permit`), so agents flooding large lines at once cost one line's value at a
//   time, not one each. A channel waits for the permit only once its line is complete: an agent
//   that stops in the middle of a line never holds it.
// - Nothing waits for room: `connection_send` refuses at once, and a full queue closes the
//   whole channel ("ACP outgoing queue capacity exceeded").
// - The channel closes once. The first reason given (`fail_pending_requests`) wins under every
//   race (writer or reader failure, end of output, a full queue, the last handle dropped); from
//   then on every send returns that reason, and every waiting request has received it exactly
//   once. A response that arrives for an id nobody waits for any more is ignored.
// - Anything the child writes (garbage, huge lines, broken UTF-8, deep nesting) ends at most
//   this channel, with a clear reason; it never throws into the program.
// - Dropping the last handle closes the channel with "the ACP agent process ended" and stops
//   the task, which closes the child's input.
// - A process that has exited (`close_after_pending_output`) loses none of the lines it wrote
//   first: the reader takes in what its output holds at that moment, then closes the channel
//   with the exit's reason, even while a tool the agent started still holds the output open.
//
// Not here: starting the child (see agent_process.hpp) and the request operations with their
// time limits (requests.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/callbacks.hpp"

namespace dorv::edge::acp {

inline constexpr std::size_t kMaxFrameBytes = 4'194'304;
inline constexpr std::size_t kOutgoingQueueCapacity = 64;
inline constexpr std::size_t kMaxPendingRequests = 64;
inline constexpr std::size_t kMaxConcurrentCallbacks = 16;
inline constexpr std::size_t kReadBufferBytes = 8192;
// A line nested deeper than this is treated like a line that is not JSON (skipped), so that no
// parse or release of the value recurses without bound.
inline constexpr std::size_t kMaxIncomingDepth = 128;
// Lines longer than this wait for the process's one large-line permit before they are parsed,
// and the freed memory goes back to the system after them.
inline constexpr std::size_t kLargeLineBytes = 256 * 1024;

inline constexpr std::string_view kFrameSizeLimitExceeded = "ACP frame size limit exceeded";
inline constexpr std::string_view kQueueCapacityExceeded = "ACP outgoing queue capacity exceeded";
inline constexpr std::string_view kRequestCapacityExceeded = "ACP request capacity exceeded";
inline constexpr std::string_view kWriteTimeout = "ACP write timeout";
inline constexpr std::string_view kIncomingFrameTooLarge = "ACP incoming frame size limit exceeded";
inline constexpr std::string_view kAgentProcessEnded = "the ACP agent process ended";
inline constexpr std::string_view kCallbackCapacityExceeded = "ACP callback capacity exceeded";
inline constexpr std::string_view kCallbackResponseTooLarge = "ACP callback response frame size limit exceeded";
inline constexpr std::string_view kAgentDetailMarker = "; agent detail: ";

// "ACP write failed: {}" / "ACP read failed: {}" with the system's error text.
std::string write_failed_text(std::string_view system_error);
std::string read_failed_text(std::string_view system_error);

namespace detail {
struct ResponseSlot;
}

// The sending end of one request's one-shot response slot: completed with the response's
// result or an error text. Dropping it unanswered tells the waiter the agent process ended.
class ResponseSender {
 public:
  ResponseSender() = default;
  explicit ResponseSender(std::shared_ptr<detail::ResponseSlot> slot) : slot_(std::move(slot)) {}
  ResponseSender(ResponseSender&&) noexcept = default;
  ResponseSender& operator=(ResponseSender&& other) noexcept;
  ~ResponseSender();
  // Never blocks; the outcome is dropped when the waiter is gone.
  void deliver(Result<Json> outcome);

 private:
  void close();
  std::shared_ptr<detail::ResponseSlot> slot_;
};

class ResponseReceiver {
 public:
  ResponseReceiver() = default;
  explicit ResponseReceiver(std::shared_ptr<detail::ResponseSlot> slot) : slot_(std::move(slot)) {}
  ResponseReceiver(ResponseReceiver&&) noexcept = default;
  ResponseReceiver& operator=(ResponseReceiver&& other) noexcept;
  ~ResponseReceiver();
  // The outcome, or nullopt when the sender was dropped without one.
  rt::Task<std::optional<Result<Json>>> wait();
  // Whether the sender has delivered or been dropped; never waits.
  bool is_ready() const;
  // Resumes once it has; takes nothing, so a race that abandons this wait loses no answer.
  rt::Task<void> ready() const;
  // The outcome once ready (nullopt: dropped without one, or already taken).
  std::optional<Result<Json>> take();

 private:
  std::shared_ptr<detail::ResponseSlot> slot_;
};

struct ResponseChannel {
  ResponseSender sender;
  ResponseReceiver receiver;
};
ResponseChannel make_response_channel();

// The state a channel shares with its task and every waiter. Everything but `stop` is guarded
// by `mutex`, which is held only for bookkeeping.
struct ConnectionShared {
  std::mutex mutex;
  bool closed = false;
  std::optional<std::string> close_reason;
  std::unordered_map<std::int64_t, ResponseSender> pending;
  rt::AsyncEvent stop;  // triggered once, by the first `fail_pending_requests`
  // Set once the child's process is known to have exited: the reason the reader closes the
  // channel with once it has taken in what the output held then.
  std::optional<std::string> exit_reason;
  // Whether `exit_reason` is set, for the reader to look at before each read without the lock.
  std::atomic<bool> exited{false};
  // Wakes a reader waiting for output (set by the channel's task; callable from any thread).
  std::function<void()> wake_reader;

  std::size_t pending_count();
};

// Closes the channel with `reason` unless it is closed already (the first reason stays):
// marks it closed, triggers the stop signal, and gives `reason` to every pending waiter.
void fail_pending_requests(ConnectionShared& shared, std::string_view reason);
// The child's process has exited with `reason`: the channel closes with it (as
// `fail_pending_requests` does) once the reader has dispatched the lines the output already
// holds. Without this a response or update written just before the exit could be lost to the
// race between the exit watch and the reader. Does nothing on a closed channel.
void close_after_pending_output(ConnectionShared& shared, std::string_view reason);
// Drops the waiter of `id`, if any; a response arriving for it later is ignored.
void forget_pending_request(ConnectionShared& shared, std::int64_t id);
inline void remove_pending_request(ConnectionShared& shared, std::int64_t id) { forget_pending_request(shared, id); }

struct ChannelOptions {
  // Applied to each outgoing message.
  std::chrono::milliseconds write_limit{std::chrono::seconds(30)};
  // Total bytes read from the child's output; past it the output counts as ended.
  std::optional<std::uint64_t> output_cap;
};

class OutgoingQueue;

class AgentConnection {
 public:
  // Opens the channel over the child's input and output and starts its task on the runtime.
  // Never fails.
  static AgentConnection open(UniqueFd child_stdin, UniqueFd child_stdout, ChannelOptions options,
                              std::shared_ptr<AgentCallbacks> callbacks);

  AgentConnection() = default;  // no channel: only for slots filled later

  const std::shared_ptr<ConnectionShared>& shared() const;
  // Takes the next request id (1 for the first request; never reused).
  std::int64_t take_request_id() const;
  // Messages queued and not yet taken by the writer.
  std::size_t queued_messages() const;
  bool is_closed() const;
  std::optional<std::string> close_reason() const;
  // Resumes once the channel's task has ended and let go of the child's streams.
  rt::Task<void> task_finished() const;
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend Status connection_send(const AgentConnection& connection, std::string text);
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

// Queues one serialized message (the writer adds the newline); see the header comment.
Status connection_send(const AgentConnection& connection, std::string text);

// The one permit of the process for parsing a line above `kLargeLineBytes`: a channel holds it
// from the parse until the line's value has been handed on (a response to its waiter, a
// notification to the callbacks), and until the memory freed after it went back.
rt::AsyncMutex& large_line_permit();

}  // namespace dorv::edge::acp
