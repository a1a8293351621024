// Session settings: a mode or a configuration option applied to an agent-side session, and
// the check that the agent took it.
//
// Guarantees:
// - A mode counts as applied on any successful answer; an option only when the agent reports
//   back, for that config id, a current value equal to the sent "value" by strict JSON-kind
//   equality (1, 1.0 and "1" are three different values), or one of the two known adapter
//   answers (Kimi "thinking" "on" → "high"; Claude "…[1m]" → the model without the suffix).
// - The session table is changed only after a confirmed answer; a failed setting changes
//   neither it nor the conversation's applied settings. No lock is held across the request.
// - The value object's members go after "sessionId" and "configId"; members of its own by
//   those two names are not sent (the service does not choose the session).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent/session_records.hpp"
#include "dorv/edge/acp/agent_tables.hpp"

namespace dorv::edge::acp {

struct SessionSetting {
  enum class Kind { Mode, Option };
  Kind kind = Kind::Mode;
  std::string id;              // the mode id, or the config id
  Json value = Json::object();  // an option's value object, e.g. {"value": "large"}

  static SessionSetting mode(std::string mode_id) { return {Kind::Mode, std::move(mode_id), Json::object()}; }
  static SessionSetting option(std::string config_id, Json value_object) {
    return {Kind::Option, std::move(config_id), std::move(value_object)};
  }
  bool operator==(const SessionSetting&) const = default;
};

inline constexpr std::string_view kKimiAdapterPrefix = "Kimi Code CLI ";
inline constexpr std::string_view kClaudeAdapterPrefix = "@agentclientprotocol/claude-agent-acp ";

// Same JSON kind and equal: integers with integers, fractions with fractions, texts byte by
// byte, arrays element by element, objects member by member (in any order).
bool json_values_equal(const Json& a, const Json& b);

// Whether `response` (of session/set_config_option) confirms `value_object` for `config_id`.
bool config_option_confirmed(const Json& response, const std::optional<std::string>& adapter_label,
                             std::string_view config_id, const Json& value_object);

// "acp_session_config_unconfirmed: agent did not confirm {}"
std::string config_unconfirmed_text(std::string_view config_id);

// Sends the setting with the 30-second limit and confirms it; then records what the agent
// reported in the session table.
rt::Task<Status> apply_session_settings(const std::shared_ptr<AgentRuntime>& agent, const std::string& session_id,
                                        const SessionSetting& setting);

// Records an applied setting in a conversation's applied settings.
void clone_config_value(Applied& applied, const SessionSetting& setting);

// The order in which settings are applied again: the mode, then "model", then the other
// options by ascending id.
std::vector<SessionSetting> settings_to_restore(const Applied& applied);

}  // namespace dorv::edge::acp
