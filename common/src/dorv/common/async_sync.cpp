#include "dorv/common/async_sync.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace dorv::rt {

// One wait in progress: a node of the event's list, shared by its wait and, while it is linked,
// by the list (`listed`, the node's reference to itself), so that whoever takes it off the list
// can still use it afterwards.
//
// Who takes a node off the list is settled by one atomic step on `state`: `set()` (and the
// event's destructor) claim a linked node to wake or drop it, a wait that ends otherwise claims
// its own node to take it off. A node claimed by the event is never touched by its wait again,
// so the event may be gone (it often is: set, then dropped) by the time the wait resumes. A
// node its wait claimed is taken off by the wait under the event's lock, and the event's
// destructor waits until every such node has left, so the wait never locks a dead event.
//
// Once the event has claimed a node, its wait may end at any moment on another thread (the
// other side of its race won), and with it the wait's frame: the event works on the node, and
// sends on its channel, through the list's reference, which it drops only when it is done. The
// node's memory is never in the wait's frame.
//
// The wake goes through a one-place channel of the node's own: a cancellation that meets the
// wake is settled by the channel (the wait ends once, woken or cancelled, never both and never
// neither), and the woken wait is resumed through its own executor, never inside `set()`.
struct AsyncEvent::Waiter {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  enum : int { kLinked, kClaimedByEvent, kClaimedByWait };

  Waiter() : signal(io().get_executor(), 1) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Waiter* previous = nullptr;  // the list's links, under the event's lock
  Waiter* next = nullptr;
  std::shared_ptr<Waiter> listed;  // the list's reference while linked, under the event's lock
  std::atomic<int> state{kLinked};
  Signal signal;
};

std::shared_ptr<AsyncEvent::Waiter> AsyncEvent::unlink(Waiter* waiter) {
  (waiter->previous ? waiter->previous->next : first_) = waiter->next;
  (waiter->next ? waiter->next->previous : last_) = waiter->previous;
  waiter->previous = waiter->next = nullptr;
  --waiting_;
  return std::move(waiter->listed);
}

AsyncEvent::~AsyncEvent() {
  // A wait still in progress is dropped from the list and left waiting; one that is leaving on
  // its own right now is let finish first (it holds a claim and waits for the lock).
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      for (Waiter* waiter = first_; waiter != nullptr;) {
        Waiter* next = waiter->next;
        int linked = Waiter::kLinked;
        if (waiter->state.compare_exchange_strong(linked, Waiter::kClaimedByEvent, std::memory_order_acq_rel)) {
          unlink(waiter);  // the list's reference goes; the wait's own keeps the node until it ends
        }
        waiter = next;
      }
      if (first_ == nullptr) return;
    }
    std::this_thread::yield();
  }
}

void AsyncEvent::set() {
  std::lock_guard lock(mutex_);
  if (set_) return;
  set_ = true;
  // Woken under the lock: a node is claimed and taken off before its wait can resume. A node
  // whose wait is leaving on its own stays for that wait to take off.
  for (Waiter* waiter = first_; waiter != nullptr;) {
    Waiter* next = waiter->next;
    int linked = Waiter::kLinked;
    if (waiter->state.compare_exchange_strong(linked, Waiter::kClaimedByEvent, std::memory_order_acq_rel)) {
      // Its wait may end from here on: the list's reference, taken over here, keeps the node
      // until the send is done.
      const std::shared_ptr<Waiter> woken = unlink(waiter);
      woken->signal.try_send(boost::system::error_code());
    }
    waiter = next;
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
  auto node = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (set_) co_return;
    node->previous = last_;
    (last_ ? last_->next : first_) = node.get();
    last_ = node.get();
    node->listed = node;
    ++waiting_;
  }
  // Leaving (woken, cancelled or its frame dropped), the wait takes its node off the list unless
  // the event claimed it first.
  struct Leave {
    AsyncEvent* event;
    std::shared_ptr<Waiter> node;
    ~Leave() {
      int linked = Waiter::kLinked;
      if (!node->state.compare_exchange_strong(linked, Waiter::kClaimedByWait, std::memory_order_acq_rel)) return;
      std::lock_guard lock(event->mutex_);
      event->unlink(node.get());  // the list's reference goes; this one keeps the node
    }
  };
  const Leave leave{this, std::move(node)};
  co_await leave.node->signal.async_receive(asio::use_awaitable);
}

}  // namespace dorv::rt
