#include "dorv/common/async_sync.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dorv::rt {

// One wait in progress: a node of the event's list, kept in the frame of its `wait()`.
//
// `set()` takes every node off the list and wakes it under the event's lock; a wait that ends
// otherwise takes its node off under the same lock when its frame lets go of it. So exactly one
// of the two removes a node, and `set()` never touches a node whose wait has ended. The wake
// goes through a one-place channel of the node's own: a cancellation that meets the wake is
// settled by the channel (the wait ends once, woken or cancelled, never both and never
// neither), and the woken wait is resumed through its own executor, never inside `set()`.
struct AsyncEvent::Waiter {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit Waiter(AsyncEvent* owner) : event(owner), signal(io().get_executor(), 1) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    // Null once the event is gone: a wait that outlived its event touches nothing of it.
    AsyncEvent* owner = event.load(std::memory_order_acquire);
    if (owner == nullptr) return;
    std::lock_guard lock(owner->mutex_);
    if (linked) owner->unlink(this);
  }

  std::atomic<AsyncEvent*> event;
  Waiter* previous = nullptr;
  Waiter* next = nullptr;
  bool linked = false;
  Signal signal;
};

void AsyncEvent::unlink(Waiter* waiter) {
  (waiter->previous ? waiter->previous->next : first_) = waiter->next;
  (waiter->next ? waiter->next->previous : last_) = waiter->previous;
  waiter->previous = waiter->next = nullptr;
  waiter->linked = false;
  --waiting_;
}

AsyncEvent::~AsyncEvent() {
  std::lock_guard lock(mutex_);
  while (Waiter* waiter = first_) {
    unlink(waiter);
    waiter->event.store(nullptr, std::memory_order_release);
  }
}

void AsyncEvent::set() {
  std::lock_guard lock(mutex_);
  if (set_) return;
  set_ = true;
  // Woken under the lock: a node taken off here may be freed as soon as the lock is let go.
  while (Waiter* waiter = first_) {
    unlink(waiter);
    waiter->signal.try_send(boost::system::error_code());
  }
}

bool AsyncEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

std::size_t AsyncEvent::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

Task<void> AsyncEvent::wait() {
  if (is_set()) co_return;  // no node for a wait that never suspends
  Waiter waiter(this);
  {
    std::lock_guard lock(mutex_);
    if (set_) co_return;
    waiter.previous = last_;
    (last_ ? last_->next : first_) = &waiter;
    last_ = &waiter;
    waiter.linked = true;
    ++waiting_;
  }
  co_await waiter.signal.async_receive(asio::use_awaitable);
}

}  // namespace dorv::rt
