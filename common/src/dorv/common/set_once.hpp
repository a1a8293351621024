// A process-wide slot that is filled once and read without locking afterwards.
//
// The first `set` wins and later ones are refused (the caller decides whether to warn).
// `get` answers nullptr before the fill and the final value after it, from any thread: the
// value is published with release/acquire ordering and never changes or moves again.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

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
    if (value_) return false;
    value_ = std::make_unique<const T>(std::move(value));
    published_.store(value_.get(), std::memory_order_release);
    return true;
  }

  const T* get() const { return published_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::unique_ptr<const T> value_;
  std::atomic<const T*> published_{nullptr};
};

}  // namespace dorv
