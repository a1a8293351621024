/*
 * Implements the stop signal as an epoch counter: prepare records the epoch, notify_all bumps it
 * and takes every subscriber, and subscribe compares epochs to register or call at once.
 */
#include "dorv/edge/ws/link_slot.hpp"

#include <vector>

namespace dorv::edge::ws {

StopSignal::Wait StopSignal::prepare() const {
  std::lock_guard lock(mutex_);
  return Wait{epoch_};
}

bool StopSignal::notified_since(Wait wait) const {
  std::lock_guard lock(mutex_);
  return epoch_ != wait.epoch;
}

void StopSignal::notify_all() {
  std::map<Subscription, std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    ++epoch_;
    // Taking the whole map lets the callbacks run after the lock is released, so a callback may
    // subscribe or unsubscribe without deadlocking on this mutex.
    woken.swap(subscribers_);
  }
  for (auto& [id, fn] : woken) fn();
}

StopSignal::Subscription StopSignal::subscribe(Wait wait, std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  Subscription id = next_id_++;
  // A notification came after this wait was prepared, so the callback runs now instead of parking.
  if (epoch_ != wait.epoch) {
    lock.unlock();
    fn();
    return id;
  }
  subscribers_.emplace(id, std::move(fn));
  return id;
}

void StopSignal::unsubscribe(Subscription id) {
  std::function<void()> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  dropped = std::move(it->second);
  subscribers_.erase(it);
}

LinkSlotGuard link_slot_lock() {
  static auto* mutex = new std::mutex;  // never destroyed: tasks may use the slot during exit
  static auto* slot = new LinkSlot;
  return LinkSlotGuard(std::unique_lock(*mutex), *slot);
}

}  // namespace dorv::edge::ws
