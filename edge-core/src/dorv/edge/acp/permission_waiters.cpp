/*
 * Implements a single-answer channel and the table of parked permission requests. A sender and a
 * receiver share one AnswerState made by make_permission_channel. The sender's offer stores the
 * answer under the state's mutex and wakes waiters; dropping the sender marks it gone, so wait
 * returns Closed. The table maps request ids to waiters under its own mutex. Removals move entries
 * into locals, so senders are destroyed, and their channels closed, only after that lock is
 * released.
 */
#include "dorv/edge/acp/permission_waiters.hpp"


namespace dorv::edge::acp {

// Closes this sender's current channel before taking the other's state, so a receiver on the
// replaced channel reads Closed instead of waiting forever.
PermissionAnswerSender& PermissionAnswerSender::operator=(PermissionAnswerSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

PermissionAnswerSender::~PermissionAnswerSender() { close(); }

// The flag is set under the lock, but notify_all runs after it is released. A moved-from sender
// has no state and does nothing here.
void PermissionAnswerSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

// A second offer, or any offer after the receiver is dropped, returns false and leaves the stored
// answer untouched.
bool PermissionAnswerSender::offer(std::string option_id) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->answer) return false;
    state_->answer = std::move(option_id);
  }
  state_->changed.notify_all();
  return true;
}

// Only marks the receiver gone so that later offers fail; nothing waits on the sender side, so
// there is no notify.
PermissionAnswerReceiver::~PermissionAnswerReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
}

// An answer wins over sender_gone: a sender that offered and was then dropped still reads as
// Answered.
PermissionAnswerReceiver::State PermissionAnswerReceiver::state() const {
  std::lock_guard lock(state_->mutex);
  if (state_->answer) return State::Answered;
  return state_->sender_gone ? State::Closed : State::Waiting;
}

std::optional<std::string> PermissionAnswerReceiver::answer() const {
  std::lock_guard lock(state_->mutex);
  return state_->answer;
}

PermissionAnswerReceiver::State PermissionAnswerReceiver::wait() const {
  std::unique_lock lock(state_->mutex);
  // The predicate covers spurious wakeups and a change made before the wait began.
  state_->changed.wait(lock, [&] { return state_->answer || state_->sender_gone; });
  return state_->answer ? State::Answered : State::Closed;
}

PermissionChannel make_permission_channel() {
  auto state = std::make_shared<detail::AnswerState>();
  return {PermissionAnswerSender(state), PermissionAnswerReceiver(state)};
}

void PermissionWaiterTable::insert(std::string request_id, PermissionWaiter waiter) {
  std::optional<PermissionWaiter> replaced;
  {
    std::lock_guard lock(mutex_);
    // try_emplace leaves `waiter` unmoved when the key already exists, so it can still be moved
    // into the old slot after the previous waiter is moved out.
    auto [it, inserted] = entries_.try_emplace(std::move(request_id), std::move(waiter));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(waiter);
    }
  }
  // `replaced` closes its channel here, outside the table's lock.
}

std::optional<PermissionWaiter> PermissionWaiterTable::take(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  auto node = entries_.extract(request_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// The moved-from senders left in the map have no state, so clearing them under the lock closes no
// channel. The channels close when the caller drops the returned waiters.
std::vector<PermissionWaiter> PermissionWaiterTable::take_all() {
  std::vector<PermissionWaiter> out;
  std::lock_guard lock(mutex_);
  out.reserve(entries_.size());
  for (auto& [id, waiter] : entries_) out.push_back(std::move(waiter));
  entries_.clear();
  return out;
}

std::size_t PermissionWaiterTable::forget_turn(const TurnControl& turn) {
  std::vector<PermissionWaiter> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Entries match by the address of their control record, so an entry with no turn never
      // matches.
      if (it->second.turn.get() == &turn) {
        dropped.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The channels close here, outside the table's lock.
  return dropped.size();
}

std::size_t PermissionWaiterTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

const std::shared_ptr<PermissionWaiterTable>& permission_waiter_table() {
  // The function-local static is initialised once even with concurrent first calls. The pointer is
  // never deleted, so no exit-time destructor runs on the table.
  static auto* table = new std::shared_ptr<PermissionWaiterTable>(std::make_shared<PermissionWaiterTable>());
  return *table;
}

void permission_waiters_insert(std::string request_id, PermissionWaiter waiter) {
  permission_waiter_table()->insert(std::move(request_id), std::move(waiter));
}

std::optional<PermissionWaiter> permission_waiters_take(const std::string& request_id) {
  return permission_waiter_table()->take(request_id);
}

std::vector<PermissionWaiter> permission_waiters_take_all() { return permission_waiter_table()->take_all(); }

}  // namespace dorv::edge::acp
