#include "dorv/edge/ws/outbox.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/race.hpp"
#include "dorv/edge/ws/link_slot.hpp"

namespace dorv::edge::ws {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

// What senders that can wait (coroutines and blocking threads) leave free of the budget and the
// queue: the half that frames which cannot wait (replies, the heartbeat) always find.
constexpr std::size_t kKeptFreeBytes = kOutboxBudget / 2;
constexpr std::size_t kKeptFreePlaces = kOutboxCapacity / 2;

struct OutboxEntry {
  std::string frame;
  std::size_t permits;  // reserved budget: max(length, 1)
};

// A coroutine sender in the patient line: the room it needs and its wake-up (replaced each time
// it is set, so that a wait always starts on an unset one).
struct PatientWaiter {
  explicit PatientWaiter(std::size_t p) : permits(p) {}
  const std::size_t permits;
  std::shared_ptr<rt::AsyncEvent> wake = std::make_shared<rt::AsyncEvent>();
};

// One outbox. Every field except `overflow` and `wake` is guarded by `mutex`, which is only
// ever held for a few field updates. Blocking senders wait on `room` in arrival order (a
// ticket per waiter), first for budget, then for a place in the queue; a non-waiting sender
// never takes what they are owed. Like coroutine senders they fill the budget and the queue
// only to half.
struct OutboxState {
  OutboxState(OutboxTimings t, std::shared_ptr<rt::MonotonicClock> c)
      : timings(t), clock(std::move(c)), wake(rt::io().get_executor(), 1), last_progress(clock->now()) {}

  const OutboxTimings timings;
  const std::shared_ptr<rt::MonotonicClock> clock;  // what `timings` are measured on
  std::atomic<bool> overflow{false};
  // The writer's wake-up: one stored wake-up, for a queued frame or a raised overflow.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;

  std::mutex mutex;
  std::condition_variable room;
  std::deque<OutboxEntry> queue;
  std::size_t available = kOutboxBudget;
  bool closed = false;          // the receiver is gone
  bool aborted = false;         // the connection stopped the writer
  bool writer_waiting = false;  // the writer sleeps on `wake` (a queued frame must wake it)
  // The writer's sink while the writer runs, for frames that may skip the queue.
  std::shared_ptr<FrameSink> direct;
  std::uint64_t next_ticket = 0;
  std::deque<std::uint64_t> budget_waiters;
  std::deque<std::uint64_t> place_waiters;
  std::size_t budget_owed = 0;  // bytes the budget waiters need, together
  // Coroutine senders (`outbox_send`) waiting for room, in arrival order. Only the head is
  // woken when room is freed, and once it has queued its frame it wakes the next: one wake-up
  // per frame, however many wait (waking them all for every batch the writer takes cost as
  // many wake-ups as there are waiters, per batch).
  std::deque<std::shared_ptr<PatientWaiter>> patient_line;
  // When the writer last took frames (so freed room): a waiting sender gives up only when it
  // has taken none for the outbox's wait, not after a fixed time of its own, so a long line
  // behind a link that drains is never cut off. On `clock`.
  Clock::time_point last_progress;
  // What the frames waiting for room hold (`waiting_cost` each), and the event that the link's
  // reader waits on while that is at `kWaitingBudget` or over; set (and replaced) once it is
  // under again, or the outbox has ended.
  std::size_t waiting_bytes = 0;
  std::shared_ptr<rt::AsyncEvent> waiting_eased = std::make_shared<rt::AsyncEvent>();
  std::size_t held_readers = 0;  // readers waiting on `waiting_eased`

  bool ended() const { return closed || overflow.load(std::memory_order_acquire); }

  // Under `mutex`: `cost` bytes no longer wait; the event to set once the lock is released
  // when that took the total under the budget.
  std::shared_ptr<rt::AsyncEvent> remove_waiting(std::size_t cost) {
    const bool was_over = waiting_bytes >= kWaitingBudget;
    waiting_bytes -= cost;
    if (!was_over || waiting_bytes >= kWaitingBudget) return nullptr;
    return std::exchange(waiting_eased, std::make_shared<rt::AsyncEvent>());
  }

  // Under `mutex`: the wake-up of the head of the patient line when the room it needs is free
  // now (to set once the lock is released).
  std::shared_ptr<rt::AsyncEvent> take_head_wake() {
    if (patient_line.empty() || !room_for_patient(patient_line.front()->permits)) return nullptr;
    return std::exchange(patient_line.front()->wake, std::make_shared<rt::AsyncEvent>());
  }

  // The outbox has ended: every waiting coroutine sender and the reader look again.
  void wake_all_waiters() {
    std::vector<std::shared_ptr<rt::AsyncEvent>> wakes;
    {
      std::lock_guard lock(mutex);
      for (auto& waiter : patient_line) wakes.push_back(std::exchange(waiter->wake, std::make_shared<rt::AsyncEvent>()));
      wakes.push_back(std::exchange(waiting_eased, std::make_shared<rt::AsyncEvent>()));
    }
    for (auto& wake : wakes) wake->set();
  }

  // Room that a non-waiting send may take: what the waiters in line are owed is not free.
  bool room_for(std::size_t permits) const {
    return available >= budget_owed + permits && !closed &&
           queue.size() + place_waiters.size() < kOutboxCapacity;
  }

  // Room that a coroutine sender (`outbox_send`) may take: it fills the queue and the budget
  // only to half, so that the non-waiting replies of other requests, which a full queue would
  // turn into an overflow, still find room while a burst of waiting frames drains.
  bool room_for_patient(std::size_t permits) const {
    return room_for(permits) && available >= budget_owed + permits + kKeptFreeBytes &&
           queue.size() + place_waiters.size() + kKeptFreePlaces < kOutboxCapacity;
  }
  // The same for a frame that is not in the patient line: it goes behind those that are.
  bool room_for_newcomer(std::size_t permits) const { return patient_line.empty() && room_for_patient(permits); }

  // The same half for the blocking sender at the head of each line (its bytes or place are
  // the ones owed, so they are not counted twice).
  bool budget_for_blocking(std::size_t permits) const { return available >= permits + kKeptFreeBytes; }
  bool place_for_blocking() const { return queue.size() + kKeptFreePlaces < kOutboxCapacity; }

  // Whether the writer, having taken entries, should wake the blocking senders: once their
  // half has room for what the lines are owed (capped at a whole half), rather than per frame,
  // which saves a thread wake-up per frame under a steady stream; the head of a line always
  // gets what it needs eventually, since the writer drains the queue.
  bool wake_waiters() const {
    return (!budget_waiters.empty() && available >= kKeptFreeBytes + std::min(budget_owed, kOutboxBudget - kKeptFreeBytes)) ||
           (!place_waiters.empty() && place_for_blocking());
  }

  void wake_writer() { wake.try_send(boost::system::error_code{}); }

  // Under `mutex`, after queuing a frame: true when the writer sleeps and must be woken (after
  // the lock is released). A busy writer looks at the queue again by itself, so frames queued
  // while it writes cost no wake-up.
  bool take_writer_wait() {
    bool waiting = writer_waiting;
    writer_waiting = false;
    return waiting;
  }

  // Under `mutex`, for a frame that found room: the sink that may write it at once instead of
  // queuing it (nothing queued, the writer asleep, so the frame would be the next one written).
  std::shared_ptr<FrameSink> direct_sink() const {
    if (!direct || !queue.empty() || !writer_waiting || aborted || overflow.load(std::memory_order_acquire)) {
      return nullptr;
    }
    return direct;
  }

  // Set the flag, then deliver one wake-up.
  void raise_overflow() {
    overflow.store(true, std::memory_order_release);
    wake_writer();
    wake_all_waiters();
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
    wake_all_waiters();
  }
};

}  // namespace detail

using detail::OutboxEntry;
using detail::OutboxState;
using detail::PatientWaiter;

Outbox Outbox::create(OutboxTimings timings, std::shared_ptr<rt::MonotonicClock> clock) {
  auto state = std::make_shared<OutboxState>(timings, std::move(clock));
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

std::size_t OutboxSender::waiting_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting_bytes;
}

std::size_t OutboxSender::held_readers() const {
  std::lock_guard lock(state_->mutex);
  return state_->held_readers;
}

Clock::time_point OutboxSender::last_progress() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_progress;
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

namespace {

// Writes `frame` at once through the writer's sink when it would be the next frame written
// and `has_room()` (under the mutex) says the queue would take it; true when it went out
// (the frame is then moved from). The order holds: the writer sleeps only once everything it
// took is written, so no earlier frame is queued or still being written; a frame another
// sender queues or writes meanwhile was sent at the same time as this one, and the sink writes
// one frame after the other (a write in progress makes `write_now` decline, and the frame is
// queued behind it).
template <class Room>
bool write_directly(OutboxState& s, std::string& frame, Room has_room) {
  std::shared_ptr<FrameSink> sink;
  {
    std::lock_guard lock(s.mutex);
    if (!has_room()) return false;
    sink = s.direct_sink();
  }
  if (!sink || !sink->write_now(frame)) return false;
  std::string().swap(frame);
  return true;
}

}  // namespace

bool outbox_try_send(const OutboxSender& sender, std::string frame) {
  OutboxState& s = *sender.state_;
  if (s.overflow.load(std::memory_order_acquire)) return false;  // refused, not raised again
  if (frame.size() > kOutboxMaxFrame) {
    s.raise_overflow();
    return false;
  }
  const std::size_t permits = std::max<std::size_t>(frame.size(), 1);
  if (write_directly(s, frame, [&] { return s.room_for(permits); })) return true;
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.room_for(permits)) {
      s.available -= permits;
      s.queue.push_back(OutboxEntry{std::move(frame), permits});
      queued = true;
      wake = s.take_writer_wait();
    }
  }
  if (!queued) {
    s.raise_overflow();
    return false;
  }
  if (wake) s.wake_writer();
  return true;
}

OfferOutcome outbox_offer(const OutboxSender& sender, std::string& frame) {
  OutboxState& s = *sender.state_;
  if (s.overflow.load(std::memory_order_acquire)) return OfferOutcome::Refused;
  if (frame.size() > kOutboxMaxFrame) {
    s.raise_overflow();
    return OfferOutcome::Refused;
  }
  const std::size_t permits = std::max<std::size_t>(frame.size(), 1);
  if (write_directly(s, frame, [&] { return s.room_for_newcomer(permits); })) return OfferOutcome::Queued;
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) return OfferOutcome::Refused;
    if (!s.room_for_newcomer(permits)) return OfferOutcome::NoRoom;
    s.available -= permits;
    s.queue.push_back(OutboxEntry{std::move(frame), permits});
    wake = s.take_writer_wait();
  }
  if (wake) s.wake_writer();
  return OfferOutcome::Queued;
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
  s.budget_owed += permits;
  bool got = s.room.wait_until(lock, deadline, [&] {
    return s.closed || (s.budget_waiters.front() == ticket && s.budget_for_blocking(permits));
  });
  s.budget_owed -= permits;
  if (!got || s.closed) return give_up(s.budget_waiters);
  s.available -= permits;
  s.budget_waiters.pop_front();

  // 2. A place in the queue, in arrival order.
  s.place_waiters.push_back(ticket);
  got = s.room.wait_until(lock, deadline, [&] {
    return s.closed || (s.place_waiters.front() == ticket && s.place_for_blocking());
  });
  if (!got || s.closed) {
    s.available += permits;
    return give_up(s.place_waiters);
  }
  s.place_waiters.pop_front();
  s.queue.push_back(OutboxEntry{std::move(frame), permits});
  const bool wake = s.take_writer_wait();
  const bool others_waiting = !s.budget_waiters.empty() || !s.place_waiters.empty();
  lock.unlock();
  if (others_waiting) s.room.notify_all();
  if (wake) s.wake_writer();
  // Another sender may have marked the outbox meanwhile: make sure the writer sees it.
  if (s.overflow.load(std::memory_order_acquire)) s.raise_overflow();
}

namespace {

// What one frame waiting for room holds: the frame, and about what the task that waits with it
// holds besides (its coroutine frame, timer and wake-up), so that a flood of tiny replies is
// bounded as well as a few large ones.
constexpr std::size_t kWaiterOverhead = 2048;
std::size_t waiting_cost(std::size_t length) { return length + kWaiterOverhead; }

// `outbox_send` after its checks. `counted`: the frame's waiting cost is in `waiting_bytes`
// already (`outbox_send_detached`); it leaves with the frame, however the wait ends.
rt::Task<bool> send_when_room(std::shared_ptr<OutboxState> state, std::string frame, bool counted) {
  OutboxState& s = *state;
  const std::size_t permits = std::max<std::size_t>(frame.size(), 1);
  const std::size_t cost = waiting_cost(frame.size());
  rt::MonotonicClock& clock = *s.clock;
  const auto started = clock.now();
  std::shared_ptr<PatientWaiter> me;  // while in the patient line
  // Leaving the wait (with the lock held): out of the line and the waiting count; the next in
  // line may fit now and the reader may read again, which the two events returned tell them.
  auto leave_locked = [&] {
    if (me) std::erase(s.patient_line, me);
    me.reset();
    std::pair<std::shared_ptr<rt::AsyncEvent>, std::shared_ptr<rt::AsyncEvent>> wakes;
    if (counted) wakes.first = s.remove_waiting(cost);
    counted = false;
    wakes.second = s.take_head_wake();
    return wakes;
  };
  // A wait that ends without an answer (cancelled, its task dropped) leaves as an answered one
  // does: else the line would stop behind a sender that is gone, and the reader would stay held
  // by a cost nobody pays back.
  struct Leave {
    OutboxState& s;
    const std::shared_ptr<PatientWaiter>& me;
    const bool& counted;
    decltype(leave_locked)& leave;
    ~Leave() {
      if (!me && !counted) return;
      std::unique_lock lock(s.mutex);
      auto [eased, next] = leave();
      lock.unlock();
      if (eased) eased->set();
      if (next) next->set();
    }
  } leave{s, me, counted, leave_locked};
  for (;;) {
    std::shared_ptr<rt::AsyncEvent> wake;
    std::shared_ptr<rt::AsyncEvent> next;
    std::shared_ptr<rt::AsyncEvent> eased;
    bool queued = false;
    bool wake_writer = false;
    bool refused = false;
    bool expired = false;
    Clock::time_point deadline;
    {
      std::lock_guard lock(s.mutex);
      const bool my_turn = me ? s.patient_line.front() == me : s.patient_line.empty();
      if (s.ended()) {
        refused = true;
      } else if (my_turn && s.room_for_patient(permits)) {
        s.available -= permits;
        s.queue.push_back(OutboxEntry{std::move(frame), permits});
        queued = true;
        wake_writer = s.take_writer_wait();
      } else {
        deadline = std::max(started, s.last_progress) + s.timings.blocking_send_wait;
        if (clock.now() >= deadline) {
          expired = true;
        } else {
          if (!me) {
            me = std::make_shared<PatientWaiter>(permits);
            s.patient_line.push_back(me);
            if (!counted) s.waiting_bytes += cost;
            counted = true;
          }
          wake = me->wake;
        }
      }
      if (!wake) std::tie(eased, next) = leave_locked();
    }
    if (eased) eased->set();
    if (next) next->set();
    if (queued) {
      if (wake_writer) s.wake_writer();
      co_return true;
    }
    if (refused) co_return false;
    if (expired) {  // the writer took nothing for the whole wait: the end of any frame that cannot be queued
      s.raise_overflow();
      co_return false;
    }
    auto room = wake->wait();
    auto expiry = clock.sleep_until(deadline);
    auto first = rt::race(std::move(room), std::move(expiry));
    co_await std::move(first);
  }
}

void report_failed_wait(std::exception_ptr error, bool /*queued*/) {
  if (error) rt::report_task_exception("a frame waiting for room in the outbox", error);
}

}  // namespace

rt::Task<bool> outbox_send(OutboxSender sender, std::string frame) {
  OutboxState& s = *sender.state_;
  if (s.overflow.load(std::memory_order_acquire)) co_return false;
  if (frame.size() > kOutboxMaxFrame) {
    s.raise_overflow();
    co_return false;
  }
  co_return co_await send_when_room(sender.state_, std::move(frame), false);
}

void outbox_send_detached(const OutboxSender& sender, std::string frame) {
  if (outbox_offer(sender, frame) != OfferOutcome::NoRoom) return;
  {
    std::lock_guard lock(sender.state_->mutex);
    sender.state_->waiting_bytes += waiting_cost(frame.size());
  }
  asio::co_spawn(rt::io(), send_when_room(sender.state_, std::move(frame), true), report_failed_wait);
}

rt::Task<bool> outbox_waiting_below_budget(OutboxSender sender) {
  OutboxState& s = *sender.state_;
  // Counted from the first look that finds the budget held until the wait ends, however it ends.
  struct Held {
    OutboxState& s;
    bool counted = false;
    void count() {  // under `s.mutex`
      if (!counted) ++s.held_readers;
      counted = true;
    }
    ~Held() {
      if (!counted) return;
      std::lock_guard lock(s.mutex);
      --s.held_readers;
    }
  } held{s};
  for (;;) {
    std::shared_ptr<rt::AsyncEvent> eased;
    {
      std::lock_guard lock(s.mutex);
      if (s.ended()) co_return false;
      if (s.waiting_bytes < kWaitingBudget) co_return true;
      eased = s.waiting_eased;
      held.count();
    }
    co_await eased->wait();
  }
}

bool send_on_current_link(const Json& value) { return send_text_on_current_link(to_compact(value)); }

bool send_text_on_current_link(std::string text) {
  auto slot = link_slot_lock();
  if (!slot->outbox) return false;
  return outbox_try_send(*slot->outbox, std::move(text));
}

OfferOutcome offer_text_on_current_link(std::string& text) {
  auto slot = link_slot_lock();
  if (!slot->outbox) return OfferOutcome::Refused;
  return outbox_offer(*slot->outbox, text);
}

rt::Task<bool> send_text_on_current_link_waiting(std::string text) {
  std::optional<OutboxSender> current;
  {
    auto slot = link_slot_lock();
    current = slot->outbox;
  }
  if (!current) co_return false;
  co_return co_await outbox_send(std::move(*current), std::move(text));
}

rt::Task<bool> FrameSink::write_batch(std::span<const std::string> frames) {
  for (const auto& frame : frames) {
    if (!co_await write_text(frame)) co_return false;
  }
  co_return true;
}

namespace {

// The writer's deadlines. One sleep per writer, not one per frame: it wakes a few times per
// limit and aborts the sink when the operation in progress has run longer than its limit (so
// a limit is enforced within an eighth of itself). Lives on the writer's strand; measured on the
// outbox's clock.
struct Watchdog {
  Watchdog(std::shared_ptr<rt::MonotonicClock> c, std::shared_ptr<FrameSink> s)
      : clock(std::move(c)), sink(std::move(s)) {}

  std::shared_ptr<rt::MonotonicClock> clock;
  std::shared_ptr<FrameSink> sink;
  std::optional<Clock::time_point> busy_since;  // start of the write or close in progress
  Clock::duration limit{};
  bool fired = false;
  bool done = false;
  // Ends the sleep in progress early (set, then replaced).
  std::shared_ptr<rt::AsyncEvent> look_again = std::make_shared<rt::AsyncEvent>();

  void begin(Clock::duration operation_limit) {
    bool shorter = operation_limit < limit;
    limit = operation_limit;
    busy_since = clock->now();
    fired = false;
    if (shorter) wake();  // look again with the shorter period
  }
  void end() { busy_since.reset(); }
  void wake() { std::exchange(look_again, std::make_shared<rt::AsyncEvent>())->set(); }
};

rt::Task<void> watch(std::shared_ptr<Watchdog> w) {
  while (!w->done) {
    auto woken = w->look_again->wait();
    auto sleep = w->clock->sleep_until(w->clock->now() + std::max<Clock::duration>(w->limit / 8, std::chrono::milliseconds(1)));
    auto first = rt::race(std::move(woken), std::move(sleep));
    co_await std::move(first);
    if (w->done) break;
    if (w->busy_since && w->clock->now() - *w->busy_since > w->limit && !w->fired) {
      w->fired = true;
      w->sink->abort();
    }
  }
}

}  // namespace

rt::Task<void> outbox_writer_task(OutboxReceiver receiver, std::shared_ptr<FrameSink> sink) {
  OutboxState& s = *receiver.state_;
  auto executor = co_await asio::this_coro::executor;
  auto watchdog = std::make_shared<Watchdog>(s.clock, sink);
  watchdog->limit = s.timings.write_limit;
  asio::co_spawn(executor, watch(watchdog), asio::detached);
  struct StopWatch {
    Watchdog& w;
    ~StopWatch() {
      w.done = true;
      w.wake();
    }
  } stop_watch{*watchdog};
  {
    std::lock_guard lock(s.mutex);
    s.direct = sink;
  }
  struct EndDirect {
    OutboxState& s;
    ~EndDirect() {
      std::lock_guard lock(s.mutex);
      s.direct.reset();
    }
  } end_direct{s};

  // Until overflow, a write error, a write over the limit, or an abort.
  std::vector<std::string> batch;
  for (;;) {
    batch.clear();
    bool aborted = false;
    bool overflowed = false;
    bool others_waiting = false;
    std::shared_ptr<rt::AsyncEvent> head_wake;
    {
      std::lock_guard lock(s.mutex);
      aborted = s.aborted;
      overflowed = s.overflow.load(std::memory_order_acquire);
      if (!aborted && !overflowed) {
        if (s.queue.empty()) {
          s.writer_waiting = true;
        } else {
          // Every frame queued so far, in order, up to the batch size.
          std::size_t bytes = 0;
          while (!s.queue.empty() &&
                 (batch.empty() || bytes + s.queue.front().frame.size() <= kWriterBatchBytes)) {
            OutboxEntry& entry = s.queue.front();
            bytes += entry.frame.size();
            s.available += entry.permits;  // the bytes return before the frame is written
            batch.push_back(std::move(entry.frame));
            s.queue.pop_front();
          }
          s.last_progress = s.clock->now();
          others_waiting = s.wake_waiters();
          head_wake = s.take_head_wake();
        }
      }
    }
    if (aborted) co_return;  // the receiver's destructor closes the queue
    if (overflowed) break;
    if (batch.empty()) {
      co_await s.wake.async_receive(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (others_waiting) s.room.notify_all();
    if (head_wake) head_wake->set();
    watchdog->begin(s.timings.write_limit);
    bool written = co_await sink->write_batch(batch);
    watchdog->end();
    if (!written || watchdog->fired) break;
  }
  {
    std::lock_guard lock(s.mutex);
    s.direct.reset();  // the connection is being given up: nothing more goes out
  }
  bool aborted = false;
  {
    std::lock_guard lock(s.mutex);
    aborted = s.aborted;
  }
  if (aborted) co_return;
  // Give the connection up: a close frame without a status code, briefly; the outcome does
  // not matter, the connection task ends the connection when this task is over.
  watchdog->begin(s.timings.close_limit);
  co_await sink->close();
  watchdog->end();
}

}  // namespace dorv::edge::ws
