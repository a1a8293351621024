// The fresh open of a conversation's session: the checks of the open request, what the session
// is opened with, `session/new` under its 60-second limit, and the new session record.
//
// Guarantees:
// - The checks run in a fixed order and the first failure is the result, with its text:
//   working directory, auth-profile settings, additional directories, directory identities,
//   MCP servers. Nothing is sent to the agent and nothing is registered before they all pass.
// - The owner's instructions go to exactly one place: the system prompt (`_meta.systemPrompt
//   .append` of `session/new`) for the Claude adapter package, the briefing otherwise.
// - Only the time limit changes agent state: the agent is handed to its restart policy and the
//   open fails once that has run. Every other failure leaves the agent and its tables as they
//   were.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent/session_records.hpp"
#include "dorv/edge/acp/agent_tables.hpp"

namespace dorv::edge::acp {

// What a session is opened with, as the service asked for it.
struct SessionOpenRequest {
  std::optional<std::string> cwd;  // absent: the agent's configured working directory
  std::vector<std::string> additional_directories;
  std::vector<Json> mcp_servers;  // the service's values, decoded by `collect_mcp_servers`
  std::optional<std::string> instructions;
  std::optional<std::string> purpose;
};

inline constexpr std::chrono::seconds kSessionNewTimeLimit{60};
inline constexpr std::string_view kClaudeAdapterPackage = "@agentclientprotocol/claude-agent-acp";
inline constexpr std::string_view kOwnerTextPrefix = "[Instructions from your owner]\n";
inline constexpr std::string_view kSessionNewTimedOut = "session/new timed out; ACP agent stopped";
inline constexpr std::string_view kSessionNewWithoutId = "session/new answered without a session id";

// The clock of the agent's deadlines (the system's when none is set).
inline std::shared_ptr<AcpClock> session_clock(const AgentRuntime& agent) {
  return agent.clock ? agent.clock : system_acp_clock();
}

// "{label} {path} must be an absolute path" / "{label} {path} does not exist"; else the text
// unchanged. Labels: "cwd", "additional directory".
Result<std::string> validate_directory(std::string_view label, const std::string& path);
Result<std::vector<std::string>> collect_additional_directories(const std::vector<std::string>& directories);

// "[Instructions from your owner]\n" + the trimmed instructions; nothing for none or blanks.
std::optional<std::string> owner_briefing_text(const std::optional<std::string>& instructions);

struct OwnerRouting {
  std::optional<std::string> briefing;
  std::optional<std::string> system_prompt;
  bool operator==(const OwnerRouting&) const = default;
};
OwnerRouting route_owner_instructions(const std::optional<std::string>& adapter_label,
                                      std::optional<std::string> owner_text);

// The label's text before its last space (all of it without a space), and after it (none).
std::string_view adapter_package_of(std::string_view label);
std::optional<std::string> adapter_version_of(const std::optional<std::string>& label);

// (id, {"value": currentValue}) of one reported option, or nothing.
std::optional<std::pair<std::string, Json>> applied_option_value(const Json& option);
// The applied settings that a reported configuration stands for.
Applied merge_reported_modes(const SessionConfig& reported);

// The `session/new` exchange on `connection`: the raw result or the error text.
rt::Task<Result<Json>> write_session_new_params(const AgentConnection& connection, const SessionOpenParams& params);

// Checks the request, sends `session/new` and builds the new session record (block state
// fresh), registered in the agent's session table.
rt::Task<Result<std::shared_ptr<SessionRecord>>> open_fresh_session(const std::shared_ptr<AgentRuntime>& agent,
                                                                    const SessionOpenRequest& request);

}  // namespace dorv::edge::acp
