// Small waiting primitives for coroutines on the runtime, safe to use from any thread.
//
// - `AsyncEvent`: set once, stays set; every waiter (also one that arrives later) resumes.
//   `waiting()` counts the waits in progress.
// - `AsyncMutex`: a lock whose holder may suspend; waiters queue without blocking a thread.
//   Use `co_await mutex.lock()` and keep the returned guard for as long as the lock is held;
//   `try_lock()` takes it only when it is free; `waiting()` counts the queued waiters.
// - `WakeSignal`: "something changed, look again" for one waiter at a time, which may race its
//   wait and wait again.
//
// Every wait can be raced (`rt::race(event.wait(), clock.sleep_until(...))`): the losing wait is
// cancelled cleanly and leaves nothing behind in what it waited on (long-lived events are raced
// on every tick of loops that run for days).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dorv/common/runtime.hpp"

namespace dorv::rt {

class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;
  // A wait still in progress is left waiting (until it is cancelled or its task ends) and no
  // longer touches the event.
  ~AsyncEvent();

  void set();
  bool is_set() const;

  // Resumes once the event is set (at once when it already is). A wait that ends any other way
  // (cancelled by `race` or a cancellation slot, its task destroyed) takes itself off the event.
  Task<void> wait();

  // How many waits are in progress right now: what a test watches to see that nothing is left
  // behind, or that a task has reached its wait.
  std::size_t waiting() const;

 private:
  struct Waiter;  // shared by its `wait()` and, while linked, the list below
  // With the lock held: takes `waiter` off the list and hands back the list's reference to it.
  std::shared_ptr<Waiter> unlink(Waiter* waiter);
  mutable std::mutex mutex_;
  bool set_ = false;
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  std::size_t waiting_ = 0;
};

class AsyncMutex {
 public:
  AsyncMutex() : slot_(io().get_executor(), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->slot_.try_receive([](boost::system::error_code) {});
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  // The one place of the channel is the lock: sending takes it, receiving gives it back.
  // A free lock is taken at once, without a trip through the executor's queue (an immediate
  // completion of the channel is posted, which on the shared runtime wakes another thread).
  // A waiter is never overtaken: a release hands the place to the first waiting sender, so the
  // place stays full while anyone waits.
  Task<Guard> lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    const Waiting counted(waiting_);  // also undone when the wait is cancelled or its frame dropped
    co_await slot_.async_send(boost::system::error_code(), asio::use_awaitable);
    co_return Guard(this);
  }

  // The lock when it is free right now; never waits.
  std::optional<Guard> try_lock() {
    if (!slot_.try_send(boost::system::error_code())) return std::nullopt;
    return std::optional<Guard>(std::in_place, this);
  }

  // How many `lock()` calls are queued for the lock right now: what a test watches to know that
  // a task has reached the lock and stands still behind it.
  std::size_t waiting() const { return waiting_.load(); }

 private:
  struct Waiting {
    explicit Waiting(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
    ~Waiting() { --count_; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    std::atomic<std::size_t>& count_;
  };
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
  std::atomic<std::size_t> waiting_{0};
};

// `WakeSignal`: "something changed, look again", for one waiter at a time; `notify` may be called
// from any thread. A notice given while nobody waits is kept (one, however many are given) for
// the next wait. A wait may be raced and cancelled, and the signal waited on again afterwards.
//
// Why not a bare one-place channel: in Asio 1.26 a cancelled receive on a buffered channel leaves
// it refusing every `try_send` until the next receive starts, so a notice given in between is
// dropped and the next wait never ends. Here a notice also sets a flag that every wait reads
// first, and a cancelled receive puts the channel back in order before the wait returns.
class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify() {
    noticed_.store(true);
    channel_.try_send(boost::system::error_code());
  }

  // Resumes once a notice was given since the last wait that ended with one (at once when one is
  // kept). A cancelled wait ends with operation_aborted: returned, or thrown when the
  // cancellation came before the wait began.
  Task<boost::system::error_code> wait() {
    for (;;) {
      if (noticed_.exchange(false)) co_return boost::system::error_code();
      auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        channel_.reset();  // nothing is lost: a notice given meanwhile left the flag set
        co_return ec;
      }
      // A kept notice from before the flag was read is stale: the flag decides.
    }
  }

 private:
  std::atomic<bool> noticed_{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace dorv::rt
