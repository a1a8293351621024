// Handing a turn's prompt to its agent session (`session/prompt`) and asking the agent to stop
// (`session/cancel`).
//
// Guarantees of `send_session_prompt`:
// - A turn asked to stop before its dispatch gets `DispatchStopping`, and nothing changed: no
//   session record, journal entry or line.
// - Before the request line leaves, the turn is registered on the session's record (its
//   updates reach its sink) and the journal has recorded the turn as started, with the session's
//   usage identity and the model the session reports now. A failure on the way sends nothing
//   and takes the registration back off; a failed send after the journal write leaves the entry
//   started (what a restart then finds is the truth: the prompt may have left).
// - It holds the turn's `inflight_session` mutex for its whole run, so a cancel either comes
//   first (the dispatch then stops) or finds the session id recorded (and reaches the agent).
// - Lock order: `inflight_session`, then the session table (twice, not nested) with the
//   journal's lock inside the second hold; the channel's lock only after the table is released.
//   The caller holds the agent's running-turn table. It does not wait: the journal write is
//   the only blocking work, and it runs on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/acp/requests.hpp"
#include "dorv/edge/acp/turn/content.hpp"
#include "dorv/edge/acp/turn/control.hpp"
#include "dorv/edge/acp/turn/update_sink.hpp"
#include "dorv/edge/journal/journal.hpp"
#include "dorv/edge/journal/records.hpp"

namespace dorv::edge::acp {

struct AgentRuntime;
class SessionRecord;

inline constexpr std::string_view kSessionNotTracked = "ACP session is not tracked";
inline constexpr std::string_view kSessionIdentityMissing = "ACP session identity is missing";
inline constexpr std::string_view kUsageInvalid = "acp_usage_invalid: invalid session metadata";
inline constexpr std::string_view kTurnDisappeared = "acp_journal_failed: turn disappeared before dispatch";

struct PromptRequest {
  std::vector<ContentBlock> prompt;
  std::optional<Json> meta;  // an object, sent as `_meta`
  std::string session_id;
};

// {"sessionId", "prompt"[, "_meta"]}.
Json session_prompt_params(const PromptRequest& request);

// A turn's registration on its session's record. Dropping it clears the record's sink and
// active turn, but only while the record still holds this turn's owner handle.
class TurnRegistration {
 public:
  TurnRegistration(std::string session_id, std::shared_ptr<AgentRuntime> table_owner,
                   std::shared_ptr<const void> owner);
  TurnRegistration(TurnRegistration&& other) noexcept = default;
  TurnRegistration& operator=(TurnRegistration&&) = delete;
  TurnRegistration(const TurnRegistration&) = delete;
  ~TurnRegistration();

 private:
  std::string session_id_;
  std::shared_ptr<AgentRuntime> table_owner_;
  std::shared_ptr<const void> owner_;
};

// The dispatched prompt: its response waiter (method "session/prompt"), the registration, and
// when it left (wall clock, after the journal recorded the start).
struct PromptWaiter {
  ResponseWaiter response;
  TurnRegistration registration;
  std::uint64_t dispatched_at_ms = 0;
};

struct DispatchStopping {};

// What the dispatch needs of the turn.
struct TurnContext {
  std::shared_ptr<AgentRuntime> runtime;
  std::shared_ptr<SessionRecord> session;  // may be empty
  std::shared_ptr<TurnUpdateSink> update_sink;
  std::shared_ptr<const void> owner;  // the turn's owner handle (its control record)
  journal::JournalHandle journal;     // the journal that holds the turn's entry
  std::string result_id;
  PromptRequest request;
};

using DispatchOutcome = std::variant<PromptWaiter, DispatchStopping, std::string>;

DispatchOutcome send_session_prompt(TurnControl& control, const std::string& session_id, TurnContext context);

// The model a session reports among its configuration options: the option of category "model",
// else the first with id "model"; its `currentValue` when a text of 1..256 bytes.
std::optional<std::string> current_model(const std::optional<Json>& config_options);

}  // namespace dorv::edge::acp
