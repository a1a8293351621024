// Two small waiting primitives for coroutines on the runtime, safe to use from any thread.
//
// - `AsyncEvent`: set once, stays set; every waiter (also one that arrives later) resumes.
// - `AsyncMutex`: a lock whose holder may suspend; waiters queue without blocking a thread.
//   Use `co_await mutex.lock()` and keep the returned guard for as long as the lock is held.
//
// Both wait on concurrent channels, so a wait can be raced against a timer with the awaitable
// operators (`co_await (event.wait() || timer.async_wait(...))`): the losing wait is cancelled
// cleanly and leaves nothing behind.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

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

  void set() {
    std::vector<std::shared_ptr<Signal>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (set_) return;
      set_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->try_send(boost::system::error_code());
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // Resumes once the event is set (at once when it already is).
  Task<void> wait() {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(mutex_);
      if (set_) co_return;
      signal = std::make_shared<Signal>(io().get_executor(), 1);
      waiters_.push_back(signal);
    }
    co_await signal->async_receive(asio::use_awaitable);
  }

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::shared_ptr<Signal>> waiters_;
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
  Task<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code(), asio::use_awaitable);
    co_return Guard(this);
  }

  // The lock when it is free right now; none (without waiting) when someone holds it.
  std::optional<Guard> try_lock() {
    if (!slot_.try_send(boost::system::error_code())) return std::nullopt;
    return Guard(this);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace dorv::rt
