// The race of a dispatched prompt against the turn's stop flag and its idle and hard limits,
// the cancel request a turn sends, and the grace within which the agent must acknowledge it.
//
// Guarantees:
// - One priority, whatever arrives together: the agent's answer, then the stop flag, then the
//   timers; of the timers the hard limit wins a tie ("hard timeout" when the idle and hard
//   deadlines fall together). Only the idle deadline moves (later, with the turn's activity).
// - Every deadline and the grace run on the agent's `AcpClock`; a limit too large for the clock
//   never fires (it is never an error).
// - `request_turn_cancel` acts once per turn: the first call stamps the cancel instant, sets the
//   stop flag and sends `session/cancel` for a dispatched prompt; any later call, and a call on
//   an ended turn, does nothing. The grace counts from that first stamp.
// - A cancel the agent does not acknowledge within the grace stops the agent: its channel is
//   failed with the turn's error text (every waiting request gets it and the channel's reader
//   ends), and the agent is handed to its restart policy, which has run when this returns.
// - Abandoning any of these waits (the turn task dropped) drops its timers and waits and loses
//   no answer that someone else could still take.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/clock.hpp"
#include "dorv/edge/acp/turn/control.hpp"
#include "dorv/edge/acp/turn/dispatch.hpp"

namespace dorv::edge::acp {

class PermissionWaiterTable;

inline constexpr std::string_view kIdleTimeout = "idle timeout";
inline constexpr std::string_view kHardTimeout = "hard timeout";
inline constexpr std::string_view kCancelGraceTimeout = "cancel grace timeout";

// The race's end: the prompt's answer (a result or its error text), or a stop with no reason
// (the stop flag) or "idle timeout" / "hard timeout".
struct DeadlineAnswered {
  Result<Json> answer;
};
struct DeadlineStopped {
  std::optional<std::string> reason;
};
using DeadlineOutcome = std::variant<DeadlineAnswered, DeadlineStopped>;

// `start` + `secs`, or the clock's end when that does not fit.
AcpClock::time_point saturating_deadline(AcpClock::time_point start, std::uint64_t secs);

// Arguments by reference: await it in the expression that calls it.
rt::Task<DeadlineOutcome> turn_deadline_select(ResponseWaiter& prompt, AcpClock::time_point start,
                                               TurnActivity& activity, const TurnLimits& limits,
                                               rt::AsyncEvent& stop_flag, AcpClock& clock);

// Nothing, or the error text of a failed `session/cancel` send.
std::optional<std::string> request_turn_cancel(TurnControl& control, AgentRuntime& runtime);

// The prompt's answer when it comes before `grace_deadline`; nothing once the deadline passed
// (an answer and the deadline together: the answer).
rt::Task<std::optional<Result<Json>>> await_prompt_within_grace(ResponseWaiter& prompt,
                                                                AcpClock::time_point grace_deadline, AcpClock& clock);

// Fails the agent's channel with `text` (its reader ends with it) and hands the agent to its
// restart policy; returns once that has run.
rt::Task<void> stop_agent_after_turn(const std::shared_ptr<AgentRuntime>& runtime, const std::string& text);

// What a turn makes of a stop of the race: the agent's answer (a cancel it acknowledged in time
// after the turn's own stop request with no reason), or the turn's error text:
// "session/prompt {reason}" when the agent answered within the grace after a timeout, and
// "session/prompt {reason}; cancellation not acknowledged, ACP agent stopped" (reason or
// "cancel grace timeout") when it did not, or the failed cancel's text.
rt::Task<Result<Json>> settle_stopped_turn(ResponseWaiter& prompt, const DeadlineStopped& stopped, TurnControl& control,
                                           const std::shared_ptr<AgentRuntime>& runtime,
                                           PermissionWaiterTable& permission_waiters);

}  // namespace dorv::edge::acp
