#include "dorv/edge/ws/outbox.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "dorv/edge/ws/link_slot.hpp"

namespace dorv::edge::ws {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

struct OutboxEntry {
  std::string frame;
  std::size_t permits;  // reserved budget: max(length, 1)
};

// One outbox. Every field except `overflow` and `wake` is guarded by `mutex`, which is only
// ever held for a few field updates. Blocking senders wait on `room` in arrival order (a
// ticket per waiter), first for budget, then for a place in the queue; a non-waiting sender
// never overtakes them.
struct OutboxState {
  explicit OutboxState(OutboxTimings t) : timings(t), wake(rt::io().get_executor(), 1) {}

  const OutboxTimings timings;
  std::atomic<bool> overflow{false};
  // The writer's wake-up: one stored wake-up, for a queued frame or a raised overflow.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

  std::mutex mutex;
  std::condition_variable room;
  std::deque<OutboxEntry> queue;
  std::size_t available = kOutboxBudget;
  bool closed = false;   // the receiver is gone
  bool aborted = false;  // the connection stopped the writer
  std::uint64_t next_ticket = 0;
  std::deque<std::uint64_t> budget_waiters;
  std::deque<std::uint64_t> place_waiters;

  void wake_writer() { wake.try_send(boost::system::error_code{}); }

  // Set the flag, then deliver one wake-up.
  void raise_overflow() {
    overflow.store(true, std::memory_order_release);
    wake_writer();
  }

  // Closes the queue: later sends are refused, queued entries discarded.
  void close_queue() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      for (auto& entry : queue) available += entry.permits;
      queue.clear();
    }
    room.notify_all();
  }
};

}  // namespace detail

using detail::OutboxEntry;
using detail::OutboxState;

Outbox Outbox::create(OutboxTimings timings) {
  auto state = std::make_shared<OutboxState>(timings);
  return Outbox{OutboxSender(state), OutboxReceiver(state), OutboxWriterAbort(state)};
}

bool OutboxSender::overflowed() const { return state_->overflow.load(std::memory_order_acquire); }

std::size_t OutboxSender::queued_frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

std::size_t OutboxSender::queued_bytes() const {
  std::lock_guard lock(state_->mutex);
  return kOutboxBudget - state_->available;
}

std::size_t OutboxSender::waiting_senders() const {
  std::lock_guard lock(state_->mutex);
  return state_->budget_waiters.size() + state_->place_waiters.size();
}

OutboxReceiver& OutboxReceiver::operator=(OutboxReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) state_->close_queue();
    state_ = std::move(other.state_);
  }
  return *this;
}

OutboxReceiver::~OutboxReceiver() {
  if (state_) state_->close_queue();
}

void OutboxWriterAbort::abort() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->aborted = true;
  }
  state_->wake_writer();
}

bool outbox_try_send(const OutboxSender& sender, std::string frame) {
  OutboxState& s = *sender.state_;
  if (s.overflow.load(std::memory_order_acquire)) return false;  // refused, not raised again
  if (frame.size() > kOutboxMaxFrame) {
    s.raise_overflow();
    return false;
  }
  const std::size_t permits = std::max<std::size_t>(frame.size(), 1);
  bool queued = false;
  {
    std::lock_guard lock(s.mutex);
    // Bytes and places held back for blocking senders waiting in line are not free.
    bool budget_free = s.budget_waiters.empty() && s.available >= permits;
    bool place_free = !s.closed && s.place_waiters.empty() && s.queue.size() < kOutboxCapacity;
    if (budget_free && place_free) {
      s.available -= permits;
      s.queue.push_back(OutboxEntry{std::move(frame), permits});
      queued = true;
    }
  }
  if (!queued) {
    s.raise_overflow();
    return false;
  }
  s.wake_writer();
  return true;
}

void outbox_send_blocking(const OutboxSender& sender, std::string frame) {
  OutboxState& s = *sender.state_;
  if (s.overflow.load(std::memory_order_acquire)) return;
  if (frame.size() > kOutboxMaxFrame) {
    s.raise_overflow();
    return;
  }
  const std::size_t permits = std::max<std::size_t>(frame.size(), 1);
  const auto deadline = Clock::now() + s.timings.blocking_send_wait;

  std::unique_lock lock(s.mutex);
  const std::uint64_t ticket = s.next_ticket++;
  auto give_up = [&](std::deque<std::uint64_t>& line) {
    line.erase(std::find(line.begin(), line.end(), ticket));
    lock.unlock();
    s.room.notify_all();  // the next in line may go now
    s.raise_overflow();
  };

  // 1. The budget, in arrival order.
  s.budget_waiters.push_back(ticket);
  bool got = s.room.wait_until(lock, deadline, [&] {
    return s.closed || (s.budget_waiters.front() == ticket && s.available >= permits);
  });
  if (!got || s.closed) return give_up(s.budget_waiters);
  s.available -= permits;
  s.budget_waiters.pop_front();

  // 2. A place in the queue, in arrival order.
  s.place_waiters.push_back(ticket);
  got = s.room.wait_until(lock, deadline, [&] {
    return s.closed || (s.place_waiters.front() == ticket && s.queue.size() < kOutboxCapacity);
  });
  if (!got || s.closed) {
    s.available += permits;
    return give_up(s.place_waiters);
  }
  s.place_waiters.pop_front();
  s.queue.push_back(OutboxEntry{std::move(frame), permits});
  lock.unlock();
  s.room.notify_all();
  s.wake_writer();
  // Another sender may have marked the outbox meanwhile: make sure the writer sees it.
  if (s.overflow.load(std::memory_order_acquire)) s.raise_overflow();
}

bool send_on_current_link(const Json& value) {
  auto slot = link_slot_lock();
  if (!slot->outbox) return false;
  return outbox_try_send(*slot->outbox, to_compact(value));
}

namespace {

// Runs `operation` on the sink, calling `sink->abort()` when it takes longer than `limit`.
// Returns the operation's result and whether the limit passed.
template <class T>
rt::Task<std::pair<T, bool>> with_deadline(std::shared_ptr<FrameSink> sink,
                                           Clock::duration limit, rt::Task<T> operation) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  auto expired = std::make_shared<std::atomic<bool>>(false);
  timer->async_wait([sink, expired](boost::system::error_code ec) {
    if (!ec) {
      *expired = true;
      sink->abort();
    }
  });
  T result = co_await std::move(operation);
  timer->cancel();
  co_return std::pair<T, bool>{std::move(result), expired->load()};
}

rt::Task<bool> close_done(std::shared_ptr<FrameSink> sink) {
  co_await sink->close();
  co_return true;
}

}  // namespace

rt::Task<void> outbox_writer_task(OutboxReceiver receiver, std::shared_ptr<FrameSink> sink) {
  OutboxState& s = *receiver.state_;
  for (;;) {
    std::optional<OutboxEntry> entry;
    bool aborted = false;
    bool overflowed = false;
    {
      std::lock_guard lock(s.mutex);
      aborted = s.aborted;
      overflowed = s.overflow.load(std::memory_order_acquire);
      if (!aborted && !overflowed && !s.queue.empty()) {
        entry = std::move(s.queue.front());
        s.queue.pop_front();
        s.available += entry->permits;  // the bytes return before the frame is written
      }
    }
    if (aborted) co_return;  // the receiver's destructor closes the queue
    if (overflowed) break;
    if (!entry) {
      co_await s.wake.async_receive(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    s.room.notify_all();
    auto [written, late] = co_await with_deadline(sink, s.timings.write_limit,
                                                  sink->write_text(entry->frame));
    if (!written || late) break;
  }
  bool aborted = false;
  {
    std::lock_guard lock(s.mutex);
    aborted = s.aborted;
  }
  if (aborted) co_return;
  // Give the connection up: a close frame without a status code, briefly; the outcome does
  // not matter, the connection task ends the connection when this task is over.
  co_await with_deadline(sink, s.timings.close_limit, close_done(sink));
}

}  // namespace dorv::edge::ws
