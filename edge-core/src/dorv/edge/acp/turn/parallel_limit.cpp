#include "dorv/edge/acp/turn/parallel_limit.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace dorv::edge::acp {

namespace {
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}

struct TurnParallelLimit::State {
  struct Waiter {
    std::shared_ptr<Signal> signal;
    bool granted = false;
    bool done = false;  // closed, or left the queue
  };
  mutable std::mutex mutex;
  std::size_t available = 0;
  bool closed = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // With the mutex held: the permit goes to the longest waiter, or back to the pool.
  void give_back_locked() {
    while (!waiters.empty()) {
      auto next = waiters.front();
      waiters.pop_front();
      if (next->done) continue;
      next->granted = true;
      next->signal->try_send(boost::system::error_code());
      return;
    }
    ++available;
  }
  void give_back() {
    std::lock_guard lock(mutex);
    give_back_locked();
  }
};

struct TurnParallelLimit::Permit::Holder {
  std::shared_ptr<State> state;
  ~Holder() { state->give_back(); }
};

TurnParallelLimit::Permit::~Permit() = default;

TurnParallelLimit::TurnParallelLimit(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

rt::Task<std::optional<TurnParallelLimit::Permit>> TurnParallelLimit::acquire() {
  std::shared_ptr<State> state = state_;
  auto waiter = std::make_shared<State::Waiter>();
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return std::nullopt;
    if (state->available > 0 && state->waiters.empty()) {
      --state->available;
      co_return Permit(std::make_shared<Permit::Holder>(state));
    }
    waiter->signal = std::make_shared<Signal>(rt::io().get_executor(), 1);
    state->waiters.push_back(waiter);
  }
  // Abandoned while waiting: leave the queue (a wait raced on every tick would otherwise leave
  // an entry each time until a permit comes back), and pass on a permit granted meanwhile.
  struct Leave {
    std::shared_ptr<State> state;
    std::shared_ptr<State::Waiter> waiter;
    bool kept = false;
    ~Leave() {
      if (kept) return;
      std::lock_guard lock(state->mutex);
      waiter->done = true;
      if (waiter->granted) {
        waiter->granted = false;
        state->give_back_locked();
      } else {
        std::erase(state->waiters, waiter);
      }
    }
  } leave{state, waiter};
  co_await waiter->signal->async_receive(boost::asio::use_awaitable);
  std::lock_guard lock(state->mutex);
  if (!waiter->granted) co_return std::nullopt;  // closed
  leave.kept = true;
  waiter->done = true;
  co_return Permit(std::make_shared<Permit::Holder>(state));
}

void TurnParallelLimit::close() {
  std::deque<std::shared_ptr<State::Waiter>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w->signal->try_send(boost::system::error_code());
}

bool TurnParallelLimit::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t TurnParallelLimit::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t TurnParallelLimit::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();  // every wait that ended has left the queue
}

}  // namespace dorv::edge::acp
