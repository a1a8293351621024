// The session actions of the link: open and close a conversation's session with a running
// agent, and read and change its configuration.
//
// - acp_session_open binds the service's conversation to a session of the agent (new, already
//   bound, or restored from the journal's dossier), makes sure the agent holds it, and answers
//   the session id, the configuration the agent reported and the five protocol numbers.
// - acp_session_close forgets the conversation's retained context, then closes its session.
// - acp_config_get answers the configuration the agent reported for the conversation's session;
//   acp_config_set applies a mode or one option, records it in the session and the dossier;
//   acp_config_options tells which options and modes the agent offers, opening a throw-away
//   probe session when it has never reported them.
//
// Guarantees:
// - Every field of a request is checked before any agent is looked up; a malformed request gets
//   its text with "acp_config_invalid" (or the envelope's codes) and changes nothing.
// - Opens, changes and probes of one agent share its management permits and fail at once with
//   "ACP management call capacity exceeded" when none is free; a close and a get take none.
// - Changes of one session are serialised by its settings gate; a change checks under the
//   binding table's lock that the conversation still names the same session before it records
//   the dossier, so a concurrent close either wins (the change answers "acp_session_closed: …")
//   or waits for the record.
// - Every permit, gate and lock is given back on every path before the reply is queued.
// - On the desktop no agent runs: after the field checks each action answers "no such ACP agent
//   running: {}".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent/opening.hpp"
#include "dorv/edge/acp/agent/settings.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws::agents {

inline constexpr std::string_view kConfigInvalid = "acp_config_invalid";
inline constexpr std::string_view kSessionMissing = "acp_session_missing";
inline constexpr std::string_view kNoSessionOpen = "no session is open for this conversation";
inline constexpr std::string_view kNoSetting = "neither config_id nor mode_id in the request";
inline constexpr std::string_view kClosedDuringConfiguration =
    "acp_session_closed: conversation closed during configuration";
inline constexpr std::string_view kCwdMustBePath = "cwd must be a path";
inline constexpr std::string_view kDirectoriesNotArray = "additional_directories must be an array of paths";
inline constexpr std::string_view kDirectoriesNotPaths = "additional_directories must be paths";
inline constexpr std::string_view kMcpServersNotArray = "mcp_servers must be an array";

// What session replies report of a session.
struct SessionReplyInfo {
  std::string session_id;
  std::optional<Json> config_options;
  std::optional<Json> modes;
};

// Appends "result_protocol", "usage_protocol", "admission_protocol", "attachment_protocol",
// "replay_protocol" (all 1), "session_id", then "config_options" and "modes" when reported.
void build_session_reply(Json& reply, const SessionReplyInfo& info);

// None for absent or null; the text for a string; else "{key} must be text".
Result<std::optional<std::string>> read_optional_text(const Json& request, std::string_view key);

// The session-open request of an acp_session_open, checked in the order cwd, additional
// directories, MCP servers, instructions, purpose; the first failure's text.
Result<acp::SessionOpenRequest> read_session_open_request(const Json& request);

// The setting of an acp_config_set: a text "mode_id" wins; else "config_id" with its "value"
// normalised (true/false → {"type":"boolean","value":b}, a text → {"value":s}, an object with
// "value" unchanged); else the refusal text.
Result<acp::SessionSetting> read_config_setting(const Json& request);

// "no usable value for config option '{}'"
std::string unusable_value_text(std::string_view config_id);

// The task bodies the router starts: one reply each (none without a "request_id").
rt::Task<void> handle_acp_session_open(OutboxSender outbox, Json request);
rt::Task<void> handle_acp_session_close(OutboxSender outbox, Json request);
rt::Task<void> handle_acp_config_get(OutboxSender outbox, Json request);
rt::Task<void> handle_acp_config_set(OutboxSender outbox, Json request);
rt::Task<void> handle_acp_config_options(OutboxSender outbox, Json request);

}  // namespace dorv::edge::ws::agents
