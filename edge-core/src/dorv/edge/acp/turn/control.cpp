/*
 * Keeps a turn's last-activity instant as a versioned value and supplies the control record's
 * factory and small helpers for its stop flag and cancel stamp. A waiter in `changed_since` takes
 * the current event and marks it handed out. The next `set` advances the version, swaps in a fresh
 * event and sets the old one, which wakes the waiters that took it. A `set` with no event handed
 * out only stamps and advances the version, so it allocates nothing.
 */
#include "dorv/edge/acp/turn/control.hpp"

namespace dorv::edge::acp {

TurnActivity::Reading TurnActivity::read() const {
  std::lock_guard lock(mutex_);
  // Instant and version are read under one lock, so a caller passing this version to
  // `changed_since` waits only for changes after this instant.
  return Reading{last_active_, version_};
}

void TurnActivity::set(time_point last_active) {
  std::shared_ptr<rt::AsyncEvent> changed;
  {
    std::lock_guard lock(mutex_);
    last_active_ = last_active;
    ++version_;
    // A touch that nobody waits for (most of them, in a busy turn) costs no new event.
    if (!changed_handed_out_) return;
    changed_handed_out_ = false;
    // The replacement event is for later waiters, so none of them can see the set of the old one
    // meant for earlier waiters.
    changed = std::exchange(changed_, std::make_shared<rt::AsyncEvent>());
  }
  // The old event is set outside `mutex_`, so whatever the wake runs never runs while this lock is
  // held.
  changed->set();
}

rt::Task<void> TurnActivity::changed_since(std::uint64_t seen) {
  std::shared_ptr<rt::AsyncEvent> changed;
  {
    std::lock_guard lock(mutex_);
    // A version that already moved on means a change was missed: with `seen` 3 and `version_` 4
    // the coroutine ends without waiting.
    if (version_ != seen) co_return;
    changed = changed_;  // set by the next change, which replaces it
    changed_handed_out_ = true;
  }
  co_await changed->wait();
}

std::size_t TurnActivity::waiting() const {
  std::lock_guard lock(mutex_);
  return changed_->waiting();
}

std::shared_ptr<TurnControl> TurnControl::make(AcpClock& clock) {
  return std::make_shared<TurnControl>(std::make_shared<rt::AsyncEvent>(),
                                       std::make_shared<TurnActivity>(clock.now()));
}

void touch_turn_activity(TurnActivity& activity, AcpClock& clock) { activity.set(clock.now()); }

AcpClock::time_point cancel_base_instant(TurnControl& control, AcpClock& clock) {
  {
    std::lock_guard lock(control.cancel_mutex);
    if (control.cancel_requested_at) return *control.cancel_requested_at;
  }
  // Without a recorded cancel the instant is read afresh on each call, so two calls can give
  // different bases.
  return clock.now();
}

bool turn_stop_requested(const TurnControl& control) { return control.stop_flag->is_set(); }

void set_turn_stop(TurnControl& control) { control.stop_flag->set(); }

}  // namespace dorv::edge::acp
