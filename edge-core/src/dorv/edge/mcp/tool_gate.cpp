/*
 * Implements the process-wide reader/writer gate: read holds are only ever granted at once, while
 * the write side is granted at once or by queueing a `Waiter` and suspending on its channel. The
 * reader count, the writer flag and the FIFO queue of waiters all live behind `mutex_`. Every
 * release and every cancelled wait calls `grant_next_locked` under that lock, which marks the
 * front waiter as owner before it is woken. The wake-up itself is sent after the lock is dropped.
 * Holds give their side back through `release_read` or `release_write` when destroyed or released.
 */
#include "dorv/edge/mcp/tool_gate.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

namespace dorv::edge::mcp {

namespace asio = boost::asio;

// The channel has capacity one, so a `try_send` from a releasing thread never blocks, and a wake
// sent before the writer starts receiving is kept rather than lost.
struct ToolGate::Waiter {
  Waiter() : wake(rt::io().get_executor(), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;  // guarded by the gate's mutex
};

// Gives up this hold's current side before taking `other`'s gate, and leaves `other` empty so its
// destructor releases nothing; the self-check keeps a hold from releasing itself.
ToolGate::ReadHold& ToolGate::ReadHold::operator=(ReadHold&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

// Clearing `gate_` before calling the gate makes a second `release` and the later destructor
// no-ops, so the reader count is decremented once per hold.
void ToolGate::ReadHold::release() {
  if (auto* gate = std::exchange(gate_, nullptr)) gate->release_read();
}

ToolGate::WriteHold& ToolGate::WriteHold::operator=(WriteHold&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void ToolGate::WriteHold::release() {
  if (auto* gate = std::exchange(gate_, nullptr)) gate->release_write();
}

std::optional<ToolGate::ReadHold> ToolGate::try_read() {
  std::lock_guard lock(mutex_);
  // A writer that is only queued also blocks new readers: with two readers holding and one writer
  // waiting, a third `try_read` gets nullopt, so the writer is reached once those two let go.
  if (writer_ || !waiting_.empty()) return std::nullopt;
  ++readers_;
  return ReadHold(this);
}

std::optional<ToolGate::WriteHold> ToolGate::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0 || !waiting_.empty()) return std::nullopt;
  writer_ = true;
  return WriteHold(this);
}

rt::Task<ToolGate::WriteHold> ToolGate::write() {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    // Fast path under the same rule as `try_write`: a queued writer blocks even a free gate, which
    // keeps writers in the order they asked.
    if (!writer_ && readers_ == 0 && waiting_.empty()) {
      writer_ = true;
      co_return WriteHold(this);
    }
    waiting_.push_back(waiter);
  }
  std::exception_ptr cancelled;
  try {
    co_await waiter->wake.async_receive(asio::use_awaitable);
  } catch (...) {
    cancelled = std::current_exception();
  }
  // Only a failed or cancelled receive gets here; the decision is made again under the lock,
  // because `grant_next_locked` may have handed this waiter the write side in between.
  if (cancelled) {
    std::shared_ptr<Waiter> next;
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      granted = waiter->granted;
      if (!granted) {
        waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), waiter), waiting_.end());
        // Removing this waiter may leave a free gate with writers behind it, so the next one is
        // granted here rather than left queued.
        next = grant_next_locked();
      }
    }
    // The write side reached us as we were cancelled: pass it on.
    if (granted) release_write();
    if (next) next->wake.try_send(boost::system::error_code());
    std::rethrow_exception(cancelled);
  }
  // The wake came from `grant_next_locked`, which already set `writer_` for this waiter, so the
  // hold is handed out without touching the state again.
  co_return WriteHold(this);
}

// Grants in FIFO order and only to an idle gate; `writer_` and `granted` are set here, under the
// lock, so the woken writer already owns the write side when it resumes.
std::shared_ptr<ToolGate::Waiter> ToolGate::grant_next_locked() {
  if (writer_ || readers_ > 0 || waiting_.empty()) return nullptr;
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  writer_ = true;
  next->granted = true;
  return next;
}

void ToolGate::release_read() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    --readers_;
    next = grant_next_locked();
  }
  // The wake is sent after the lock is released; each waiter is chosen at most once, so its
  // one-slot channel always has room.
  if (next) next->wake.try_send(boost::system::error_code());
}

void ToolGate::release_write() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    next = grant_next_locked();
  }
  if (next) next->wake.try_send(boost::system::error_code());
}

std::size_t ToolGate::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

// True for a queued writer as well as a holding one, matching the cases in which `try_read`
// refuses.
bool ToolGate::write_held_or_wanted() const {
  std::lock_guard lock(mutex_);
  return writer_ || !waiting_.empty();
}

std::size_t ToolGate::writers_waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

ToolGate& tool_gate() {
  // The gate is never deleted, so holds released late in shutdown still reach a live gate.
  static ToolGate* gate = new ToolGate();  // lives until the process ends
  return *gate;
}

Result<ToolGate::ReadHold> acquire_tool_gate() {
  auto hold = tool_gate().try_read();
  // A refused read becomes the `kToolGateBusy` error, since the gate refuses only while a writer
  // holds or waits.
  if (!hold) return Err(std::string(kToolGateBusy));
  return std::move(*hold);
}

}  // namespace dorv::edge::mcp
