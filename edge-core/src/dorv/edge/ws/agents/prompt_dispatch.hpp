// acp_request: the service asks the node to run one prompt turn of a coding agent.
//
// The handler reads and checks the request (prompt_request.hpp), opens the node's turn journal
// ("acp-turns" under the application data folder), finds the running agent, answers a turn the
// journal already holds from its record instead of running it again, checks the agent's prompt
// capabilities and turn capacity, admits the turn, runs it as a task of its own while its
// frames stream out (turn_frames.hpp), and finally sends one closing "acp_result" frame and
// appends one "acp" record to the edge log.
//
// Guarantees:
// - A request without a text "request_id" is answered by nothing at all.
// - A field error is answered at once with its coded "acp_result" error frame; it touches no
//   journal and writes no edge-log record.
// - Every request that passed its field checks and opened the journal gets exactly one closing
//   frame and exactly one edge-log record, whatever happens later (on the desktop, where no
//   agent runs: "no such ACP agent running: {}", without an error code).
// - Every frame goes out on whatever connection is current when it is sent, so a turn outlives
//   a reconnect; nothing waits for the link.
// - Journal and edge-log work runs on the blocking pool, never on the link's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/journal/usage.hpp"
#include "dorv/edge/ws/host.hpp"

namespace dorv::edge::ws::agents {

inline constexpr std::string_view kTurnInProgress = "acp_turn_in_progress: this admission is already owned";
inline constexpr std::string_view kResultAcknowledged = "acp_result_acknowledged: result is already held by the backend";
inline constexpr std::string_view kRetainedPayloadExpired = "acp_result_expired: retained payload expired";
inline constexpr std::string_view kTurnCapacityExceeded = "ACP turn admission capacity exceeded";
inline constexpr std::string_view kPreparationCapacityExceeded = "ACP preparation capacity exceeded";

// How a prompt request ended, as its closing frame reports it.
struct PromptOutcome {
  struct Success {
    std::string session_id;  // may be empty
    std::string stop_reason;
    std::optional<journal::SessionUsage> session_usage;
    std::optional<Json> usage;
  };
  std::variant<std::string, Success> value;  // a failure's message, or the success
  std::optional<Json> projection;            // of the turn's journal entry, when there is one

  static PromptOutcome failure(std::string message, std::optional<Json> projection = std::nullopt) {
    return {std::move(message), std::move(projection)};
  }
};

// The outcome of a turn the journal already holds, from its projection (which gets
// "replayed": true and travels with the outcome).
PromptOutcome retained_outcome(Json projection);

// Copies the finished result's fields of `projection` into `frame` (only for "state"
// "finished"; a key the frame has keeps its place and takes the projection's value).
void copy_finished_fields(const std::optional<Json>& projection, Json& frame);

// The closing frame and the edge-log record of a request.
struct TurnClosing {
  Json frame;
  Json record;
};
struct TurnTally {
  std::string request_id;
  std::string agent;
  std::string conversation;
  std::uint64_t duration_ms = 0;
  std::uint64_t tool_calls = 0;
  bool text_truncated = false;
};
TurnClosing build_turn_closing(const TurnTally& tally, const PromptOutcome& outcome);

// Milliseconds of `elapsed`: whole seconds × 1000 plus the sub-second part's whole milliseconds.
std::uint64_t duration_ms(std::chrono::steady_clock::duration elapsed);

// The task body the router starts for each acp_request frame.
rt::Task<void> acp_prompt_dispatch(LinkContext context, Json request);

}  // namespace dorv::edge::ws::agents
