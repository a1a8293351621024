// The control record of one admitted prompt turn, through which the turn is asked to stop, its
// activity is stamped, and the cancel path learns which session the turn's prompt went to; and
// the four time limits of an agent that a turn is raced against.
//
// Guarantees:
// - `stop_flag` goes from false to true once and never back; every observer, also one that
//   starts watching later, sees it set.
// - Every `touch_turn_activity` advances the activity's version and wakes every waiter, so a
//   deadline computed from an older `last_active` is recomputed.
// - `inflight_session` goes not dispatched → a session id → ended; the dispatch and a cancel
//   are ordered by its mutex (the dispatch holds it for its whole run).
// - `cancel_requested_at` is stamped once, by the first effective cancel.
// The record is shared (std::shared_ptr) by the turn task, the agent's running-turn table and
// the link's cancel handler; identity, not value, tells two turns apart.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/clock.hpp"

namespace dorv::edge::acp {

// The agent's turn limits, whole seconds each, in their configured order.
struct TurnLimits {
  std::uint64_t reserved_secs = 0;  // carried with the others; no deadline reads it
  std::uint64_t idle_secs = 0;
  std::uint64_t hard_secs = 0;
  std::uint64_t cancel_grace_secs = 0;
  bool operator==(const TurnLimits&) const = default;
};

// The turn's last-activity instant as a watched value: every change advances the version and
// wakes the waiters of `changed_since`.
class TurnActivity {
 public:
  using time_point = AcpClock::time_point;
  explicit TurnActivity(time_point last_active) : last_active_(last_active) {}
  TurnActivity(const TurnActivity&) = delete;
  TurnActivity& operator=(const TurnActivity&) = delete;

  struct Reading {
    time_point last_active;
    std::uint64_t version = 0;
  };
  Reading read() const;
  void set(time_point last_active);
  // Resumes once the version differs from `seen` (at once when it already does). A wait that
  // ends otherwise (a race it lost) leaves nothing behind.
  rt::Task<void> changed_since(std::uint64_t seen);
  // Waits in `changed_since` right now.
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  time_point last_active_;
  std::uint64_t version_ = 0;
  // Set and replaced by the next change once a wait has taken it.
  std::shared_ptr<rt::AsyncEvent> changed_ = std::make_shared<rt::AsyncEvent>();
  bool changed_handed_out_ = false;
};

// The prompt's place: not dispatched yet, the session id it was dispatched to, or ended.
struct InflightSession {
  struct NotDispatched {};
  struct Ended {};
  std::variant<NotDispatched, std::string, Ended> state;

  bool ended() const { return std::holds_alternative<Ended>(state); }
  const std::string* session_id() const { return std::get_if<std::string>(&state); }
};

struct TurnControl {
  // A new record: flag false, activity stamped `now`, nothing dispatched, nothing reported.
  static std::shared_ptr<TurnControl> make(AcpClock& clock);
  TurnControl(std::shared_ptr<rt::AsyncEvent> stop, std::shared_ptr<TurnActivity> activity)
      : stop_flag(std::move(stop)), activity(std::move(activity)) {}
  TurnControl(const TurnControl&) = delete;
  TurnControl& operator=(const TurnControl&) = delete;

  // Set once, never cleared: the event's "set" is the flag's true.
  const std::shared_ptr<rt::AsyncEvent> stop_flag;
  const std::shared_ptr<TurnActivity> activity;

  std::mutex inflight_mutex;
  InflightSession inflight_session;  // guarded by inflight_mutex

  std::mutex reported_mutex;
  std::optional<std::string> reported_session;  // guarded by reported_mutex

  std::mutex cancel_mutex;
  std::optional<AcpClock::time_point> cancel_requested_at;  // guarded by cancel_mutex
};

// Sets `last_active` to now, advances the version and wakes every waiter.
void touch_turn_activity(TurnActivity& activity, AcpClock& clock);
// The instant of the first cancel request, or now (nothing is stored).
AcpClock::time_point cancel_base_instant(TurnControl& control, AcpClock& clock);
// Whether the turn was asked to stop.
bool turn_stop_requested(const TurnControl& control);
// Sets the stop flag (once; later calls change nothing) and wakes its observers.
void set_turn_stop(TurnControl& control);

}  // namespace dorv::edge::acp
