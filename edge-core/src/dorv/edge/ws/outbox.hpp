// The outbox of one link connection: the only way a frame reaches the service.
//
// One outbox per established websocket connection, drained by one writer task; a frame that
// would be the next one written may instead be written by its sender (below). Producers on
// any task or thread hold `OutboxSender` copies.
//
// Guarantees:
// - Bounds: at most `kOutboxCapacity` queued frames, at most `kOutboxMaxFrame` bytes per
//   frame, at most `kOutboxBudget` bytes queued (an empty frame counts as one byte).
// - One failure reaction: a frame that cannot be queued is dropped and the outbox is marked
//   overflowed for good; every later frame is refused and the writer gives the connection up
//   (a code-less close frame), so the service never sees a gap inside one connection's stream:
//   the frames written are always an unbroken leading run of the frames queued.
// - Frames leave in queue order. The writer takes every frame already queued when it wakes
//   (up to `kWriterBatchBytes`, at least one) and hands them to the sink together, so a burst
//   costs a few socket writes rather than one per frame; each batch is flushed before the
//   next is taken.
// - A frame sent while nothing is queued and the writer sleeps may go out at once, written by
//   the sender itself on its own thread (`FrameSink::write_now`): the frame it would have been
//   had the writer woken for it, without the wake-up. A reply to a request then leaves within
//   the read of the request, as in a browser's or Node's event loop, and an agent's update
//   within the read of the agent's line, without waking the link's thread.
// - `outbox_try_send` never waits (a short internal mutex only, never held across a wait);
//   `outbox_offer` never waits either, and hands a frame that finds no room back to its caller;
//   `outbox_send_blocking` parks a blocking-pool thread until there is room, up to a limit;
//   `outbox_send` waits for room the same way as a coroutine, holding no thread, in line behind
//   the coroutine senders that came first.
// - Frames waiting for room in `outbox_send` are counted (`waiting_bytes`): the link stops
//   reading requests while they hold `kWaitingBudget` or more, so a service that sends requests
//   faster than it reads their replies cannot make the program hold ever more replies.
// - Time: the writer's limits and the coroutine senders' wait for room are measured on the
//   outbox's clock (the system's, or a test's that it moves by hand); `outbox_send_blocking`
//   parks a thread and waits by the system's clock.
// - A new connection gets a new outbox; nothing carries over.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/monotonic_clock.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::edge::ws {

inline constexpr std::size_t kOutboxMaxFrame = 8 * 1024 * 1024;  // a frame of exactly this passes
inline constexpr std::size_t kOutboxBudget = 16 * 1024 * 1024;   // bytes of queued frames
inline constexpr std::size_t kOutboxCapacity = 64;               // queued frames
// The writer takes queued frames together up to this many payload bytes (a larger frame goes
// alone): enough to fill a socket write, small enough not to hold much memory twice.
inline constexpr std::size_t kWriterBatchBytes = 256 * 1024;
// Frames waiting for room (with what their waits hold) up to this many bytes; at or over it the
// link reads no further request until some have been queued.
inline constexpr std::size_t kWaitingBudget = 64 * 1024 * 1024;

// The outbox's waits; the defaults are the product's, tests shorten them.
struct OutboxTimings {
  std::chrono::steady_clock::duration write_limit = std::chrono::seconds(30);  // one batch
  std::chrono::steady_clock::duration close_limit = std::chrono::seconds(3);   // close frame
  // `outbox_send_blocking`'s wait for room; `outbox_send` waits while the writer has taken a
  // frame within this time.
  std::chrono::steady_clock::duration blocking_send_wait = std::chrono::seconds(30);
};

namespace detail {
struct OutboxState;
}
class FrameSink;

// What `outbox_offer` did with a frame.
enum class OfferOutcome {
  Queued,   // queued (the frame was moved out)
  NoRoom,   // not now: the frame is still the caller's, to send later with `outbox_send`
  Refused,  // never: the outbox is closed or overflowed (or there is no link)
};

// The producers' handle; copies share one outbox.
class OutboxSender {
 public:
  // True once a frame was refused for lack of room or size (permanent), or the writer is gone
  // and a frame met the closed queue.
  bool overflowed() const;
  // Queued frames and their reserved bytes (diagnostics and tests).
  std::size_t queued_frames() const;
  std::size_t queued_bytes() const;
  // Blocking senders waiting for room.
  std::size_t waiting_senders() const;
  // What the frames waiting for room in `outbox_send` and `outbox_send_detached` hold.
  std::size_t waiting_bytes() const;
  // Readers waiting in `outbox_waiting_below_budget` (the link's reader while it reads no
  // further request).
  std::size_t held_readers() const;
  // When the writer last took frames to write, on the outbox's clock: a stalled service is
  // given up `blocking_send_wait` after it (diagnostics and tests).
  std::chrono::steady_clock::time_point last_progress() const;

 private:
  friend struct Outbox;
  friend bool outbox_try_send(const OutboxSender&, std::string);
  friend void outbox_send_blocking(const OutboxSender&, std::string);
  friend rt::Task<bool> outbox_send(OutboxSender, std::string);
  friend OfferOutcome outbox_offer(const OutboxSender&, std::string&);
  friend void outbox_send_detached(const OutboxSender&, std::string);
  friend rt::Task<bool> outbox_waiting_below_budget(OutboxSender);
  explicit OutboxSender(std::shared_ptr<detail::OutboxState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OutboxState> state_;
};

// The writer's end. Move-only; destroying it closes the queue (queued frames are discarded,
// their bytes returned) so that every later send is refused.
class OutboxReceiver {
 public:
  OutboxReceiver(OutboxReceiver&&) noexcept = default;
  OutboxReceiver& operator=(OutboxReceiver&&) noexcept;
  ~OutboxReceiver();

 private:
  friend struct Outbox;
  friend rt::Task<void> outbox_writer_task(OutboxReceiver, std::shared_ptr<FrameSink>);
  explicit OutboxReceiver(std::shared_ptr<detail::OutboxState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OutboxState> state_;
};

// Stops a writer task: it takes no further entry and ends without a close frame. A write in
// progress is not interrupted by this; the connection closes its socket for that.
class OutboxWriterAbort {
 public:
  void abort() const;

 private:
  friend struct Outbox;
  explicit OutboxWriterAbort(std::shared_ptr<detail::OutboxState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OutboxState> state_;
};

struct Outbox {
  OutboxSender sender;
  OutboxReceiver receiver;
  OutboxWriterAbort writer_abort;

  // A fresh outbox: empty queue, full budget, overflow cleared; its limits run on `clock`.
  static Outbox create(OutboxTimings timings = {},
                       std::shared_ptr<rt::MonotonicClock> clock = rt::system_monotonic_clock());
};

// Queues a text frame without ever waiting; true when queued. Safe from any task or thread,
// also while a lock is held.
bool outbox_try_send(const OutboxSender& sender, std::string frame);

// Queues a text frame, waiting for room up to the outbox's `blocking_send_wait`; the caller is
// not told whether it went out (a frame that cannot be queued in time marks the outbox
// overflowed). Like `outbox_send` it fills the queue and the budget only to half, so that a
// stream of such frames leaves room for replies that cannot wait. Only for threads outside
// the runtime's workers (the blocking pool): it parks the calling thread.
void outbox_send_blocking(const OutboxSender& sender, std::string frame);

// Queues a text frame, waiting for room without holding a thread; true when queued. For
// producers on the runtime whose frames must not be dropped by a burst the writer is still
// draining (the ends of agent turns, replies): it waits as long as the writer keeps taking
// frames, however long the line ahead, and gives up only when the writer has taken none for the
// outbox's `blocking_send_wait` (a stalled link, which the writer's own limit ends too); the
// frame is then dropped and the outbox marked overflowed, as `outbox_try_send` does at once.
// Waiting senders are served in arrival order, each woken only when the room it needs is free.
rt::Task<bool> outbox_send(OutboxSender sender, std::string frame);

// Queues a text frame now when `outbox_offer` finds room, or else leaves it waiting with
// `outbox_send` on a task of its own; returns at once either way. The frame counts toward
// `waiting_bytes` from this call on, so the link's reader sees it before it reads another
// request. For replies: the handler ends while its reply waits.
void outbox_send_detached(const OutboxSender& sender, std::string frame);

// Completes once the frames waiting for room hold less than `kWaitingBudget` (at once when they
// already do): true; or once the outbox has ended (the writer is gone or it overflowed): false.
// The link's reader waits on it before the next frame.
rt::Task<bool> outbox_waiting_below_budget(OutboxSender sender);

// Queues a text frame when the room that `outbox_send` may take is free now and no coroutine
// sender waits for room ahead of it; never waits and,
// unlike `outbox_try_send`, a full queue does not overflow the outbox: the caller keeps the
// frame. For a producer that keeps its own ordered line of frames behind a busy outbox (a
// running turn): it offers while its line is empty and drains the line with `outbox_send`.
// A frame over `kOutboxMaxFrame` overflows the outbox, as with every send.
OfferOutcome outbox_offer(const OutboxSender& sender, std::string& frame);

// Queues `value` (compact JSON) on the current link's outbox; false when no connection is
// established or the frame was refused.
bool send_on_current_link(const Json& value);
// The same for a frame already serialised (a caller that measures or keeps the text).
bool send_text_on_current_link(std::string text);
// The same, waiting for room with `outbox_send`.
rt::Task<bool> send_text_on_current_link_waiting(std::string text);
// The same with `outbox_offer`: refused when no connection is established.
OfferOutcome offer_text_on_current_link(std::string& text);

// Where the writer puts frames: one websocket connection's sending side.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Writes one text frame and flushes it; false on any error.
  virtual rt::Task<bool> write_text(std::string_view frame) = 0;
  // Writes these text frames, in order, and flushes them; false on any error (how many went
  // out is then unknown, and the connection is given up). By default one `write_text` each.
  virtual rt::Task<bool> write_batch(std::span<const std::string> frames);
  // Starts the closing handshake with a close frame that carries no status code.
  virtual rt::Task<void> close() = 0;
  // Makes a write or close in progress finish at once (the writer's deadlines call it).
  virtual void abort() = 0;
  // Writes one text frame at once, without waiting, when nothing else is being written; false
  // when it cannot (the frame is then still the caller's, nothing of it written). Called from
  // any thread, also while the writer runs on its own. A frame the socket takes only in part
  // is finished before anything else the sink writes. By default never.
  virtual bool write_now(std::string_view /*frame*/) { return false; }
};

// Drains one outbox into `sink` until overflow, a write error or a write over the limit (then
// sends a code-less close frame, waiting at most the close limit), or until aborted (then
// ends at once). Run it on the executor that owns the sink's socket.
rt::Task<void> outbox_writer_task(OutboxReceiver receiver, std::shared_ptr<FrameSink> sink);

}  // namespace dorv::edge::ws
