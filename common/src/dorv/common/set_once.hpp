// A process-wide slot that is filled once and read without locking afterwards.
//
// The first `set` wins and later ones are refused (the caller decides whether to warn).
// `get` answers nullptr before the fill and the final value after it, from any thread: the
// value is published with release/acquire ordering and never changes or moves again.
//
// Tests that need the slot as it was before the fill (several in one process) hold an
// `EmptiedForTesting` through a scoped helper of the module that owns the slot; the program
// never makes one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace dorv {

template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // Stores `value` when the slot is empty; false (value dropped) when it was filled before.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (published_.load(std::memory_order_relaxed)) return false;
    held_.push_back(std::make_unique<const T>(std::move(value)));
    published_.store(held_.back().get(), std::memory_order_release);
    return true;
  }

  const T* get() const { return published_.load(std::memory_order_acquire); }

  // For tests only: the slot is empty while this lives, and holds again what it held before
  // when it ends. Every value the slot was filled with lives as long as the slot, so a reader
  // still holding an earlier one (a request that outlived its test) never reads freed memory.
  class EmptiedForTesting {
   public:
    explicit EmptiedForTesting(SetOnce& slot) : slot_(slot), before_(slot.get()) { slot_.publish(nullptr); }
    ~EmptiedForTesting() { slot_.publish(before_); }
    EmptiedForTesting(const EmptiedForTesting&) = delete;
    EmptiedForTesting& operator=(const EmptiedForTesting&) = delete;

   private:
    SetOnce& slot_;
    const T* before_;
  };

 private:
  void publish(const T* value) {
    std::lock_guard lock(mutex_);
    published_.store(value, std::memory_order_release);
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<const T>> held_;
  std::atomic<const T*> published_{nullptr};
};

}  // namespace dorv
