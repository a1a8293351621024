// `LinkSlot`: the one process-wide record that ties the link commands to the connection task
// they start and to the senders that queue frames on whatever connection is current.
//
// The slot's mutex is a plain mutex held only for a few field reads and writes and the
// wake-ups and releases that go with them (notifying a stop signal, dropping an outbox sender,
// queuing one frame, handing one status word to the host); nobody waits while holding it. It
// may be taken from runtime tasks and plain threads alike.
//
// The `generation` is the authority: a connection task whose number differs from the slot's
// is stale and ends at its next check without publishing anything. The stop signal only makes
// a waiting task look at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws {

// A wake-up object. A wait prepared before a notification sees it, even if the waiting starts
// later; a wait prepared after it does not.
class StopSignal {
 public:
  struct Wait {
    std::uint64_t epoch = 0;
  };
  using Subscription = std::uint64_t;

  Wait prepare() const;
  bool notified_since(Wait wait) const;
  // Wakes every current subscriber (their callbacks run in this thread, after the signal's own
  // lock is released; they must not block).
  void notify_all();
  // Calls `fn` once when a notification later than `wait` arrives, or at once (in this thread)
  // when one already has. Returns a handle for `unsubscribe`.
  Subscription subscribe(Wait wait, std::function<void()> fn);
  void unsubscribe(Subscription id);

 private:
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  Subscription next_id_ = 1;
  std::map<Subscription, std::function<void()>> subscribers_;
};

struct LinkSlot {
  std::shared_ptr<LinkHost> host;       // the current link's host
  std::uint64_t generation = 0;         // number of the current connection task
  std::shared_ptr<StopSignal> stop;     // wake-up of the current task
  std::optional<OutboxSender> outbox;   // outbox of the current task's established connection
};

class LinkSlotGuard {
 public:
  LinkSlotGuard(std::unique_lock<std::mutex> lock, LinkSlot& slot)
      : lock_(std::move(lock)), slot_(&slot) {}
  LinkSlot* operator->() const { return slot_; }
  LinkSlot& operator*() const { return *slot_; }

 private:
  std::unique_lock<std::mutex> lock_;
  LinkSlot* slot_;
};

// Locks the process-wide slot (created on first use) for the lifetime of the guard.
LinkSlotGuard link_slot_lock();

}  // namespace dorv::edge::ws
