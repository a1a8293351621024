// An unbounded, in-order channel between threads and coroutines: any number of senders (copies
// share the channel), one receiver. It closes when the last sender is gone; the receiver still
// gets every item sent before that. Sends after the receiver is gone are dropped.
//
// To wait for an item or a timer, whichever comes first, race `ready()` (which takes nothing)
// and then `try_receive()`: a `receive()` raced with the awaitable operators could take an item
// in the very moment it loses the race, and the item would be dropped with its result.
#pragma once

#include <boost/system/system_error.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::stt {

template <class T>
class UnboundedChannel {
  struct Queue {
    explicit Queue(const rt::asio::any_io_executor& executor) : wake(executor) {}
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool receiver_waiting = false;  // a `receive()` found nothing and stands waiting
    // "Look again": a push or the last sender's exit that comes while the receiver is not yet
    // waiting is kept for its next wait, also after a wait that lost a race (`ready()` raced
    // with a timer), so a receiver that checks and then waits never misses it.
    rt::WakeSignal wake;
    void notify() { wake.notify(); }
  };

  struct Token {
    explicit Token(std::shared_ptr<Queue> q) : queue(std::move(q)) {
      std::lock_guard lock(queue->mutex);
      ++queue->senders;
    }
    ~Token() {
      {
        std::lock_guard lock(queue->mutex);
        --queue->senders;
      }
      queue->notify();
    }
    std::shared_ptr<Queue> queue;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    // False when the receiver is gone (or this sender was never connected).
    bool send(T item) const {
      if (!token_) return false;
      auto& queue = *token_->queue;
      {
        std::lock_guard lock(queue.mutex);
        if (!queue.receiver_alive) return false;
        queue.items.push_back(std::move(item));
      }
      queue.notify();
      return true;
    }
    explicit operator bool() const { return static_cast<bool>(token_); }
    void reset() { token_.reset(); }
    // Whether the receiver has taken everything and stands waiting in `receive()` for more: what
    // a test watches to know that the receiver stands still rather than having ended.
    bool receiver_waiting() const {
      if (!token_) return false;
      std::lock_guard lock(token_->queue->mutex);
      return token_->queue->receiver_waiting;
    }
    // How many items sent are still to be taken: what a test watches to know that the receiver
    // has taken one (by `receive()` or `try_receive()`).
    std::size_t untaken() const {
      if (!token_) return 0;
      std::lock_guard lock(token_->queue->mutex);
      return token_->queue->items.size();
    }

   private:
    friend class UnboundedChannel;
    std::shared_ptr<Token> token_;
  };

  class Receiver {
   public:
    Receiver() = default;
    // The next item, or none once every sender is gone and nothing is left.
    rt::Task<std::optional<T>> receive() {
      for (;;) {
        {
          std::lock_guard lock(queue_->mutex);
          if (!queue_->items.empty()) {
            T next = std::move(queue_->items.front());
            queue_->items.pop_front();
            co_return next;
          }
          if (queue_->senders == 0) co_return std::nullopt;
          queue_->receiver_waiting = true;
        }
        // Also undone when the wait is cancelled or its frame dropped.
        const WaitingMark mark(*queue_);
        if (auto ec = co_await queue_->wake.wait()) throw boost::system::system_error(ec);
      }
    }

    // What `try_receive` found: an item, nothing yet, or the end (closed and drained).
    struct Polled {
      std::optional<T> item;
      bool closed = false;
    };
    Polled try_receive() {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->items.empty()) {
        Polled polled{std::move(queue_->items.front()), false};
        queue_->items.pop_front();
        return polled;
      }
      return Polled{std::nullopt, queue_->senders == 0};
    }

    // Resumes once an item is there or the channel is closed; takes nothing.
    rt::Task<void> ready() {
      for (;;) {
        {
          std::lock_guard lock(queue_->mutex);
          if (!queue_->items.empty() || queue_->senders == 0) co_return;
        }
        if (auto ec = co_await queue_->wake.wait()) throw boost::system::system_error(ec);
      }
    }

   private:
    friend class UnboundedChannel;
    struct WaitingMark {
      explicit WaitingMark(Queue& q) : queue(q) {}
      ~WaitingMark() {
        std::lock_guard lock(queue.mutex);
        queue.receiver_waiting = false;
      }
      Queue& queue;
    };
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<void> closer_;
  };

  Sender sender;
  Receiver receiver;

  static UnboundedChannel create() {
    auto queue = std::make_shared<Queue>(rt::io().get_executor());
    UnboundedChannel channel;
    channel.sender.token_ = std::make_shared<Token>(queue);
    channel.receiver.closer_ = std::shared_ptr<void>(nullptr, [queue](void*) {
      std::lock_guard lock(queue->mutex);
      queue->receiver_alive = false;
      queue->items.clear();
    });
    channel.receiver.queue_ = std::move(queue);
    return channel;
  }
};

}  // namespace dorv::stt
