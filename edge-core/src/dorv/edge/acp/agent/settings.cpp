/*
 * Compares JSON values by value, decides whether an agent's answer confirms a configuration
 * option, and sends mode and option changes to a session, recording the result in the agent's
 * session table. `apply_session_settings` sends `session/set_mode` or `session/set_config_option`
 * through `request_with_timeout`. A mode change is recorded on any successful answer. An option
 * change is recorded only when `config_option_confirmed` finds the option's `currentValue` equal
 * to the sent value, or to a known adapter substitute. `clone_config_value` and
 * `settings_to_restore` keep the applied settings and order them for replay.
 */
#include "dorv/edge/acp/agent/settings.hpp"

#include <fmt/format.h>

namespace dorv::edge::acp {

bool json_values_equal(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // Signed and unsigned storage of one integer are the same integer.
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      // A negative signed value is rejected before the cast, so signed 5 equals unsigned 5, but
      // signed -1 never equals unsigned 18446744073709551615.
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  // Reached when one side is an integer and the other a float, so 1 and 1.0 are unequal.
  if (a.is_number() || b.is_number()) return false;  // an integer never equals a fraction
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding every key of `a` in `b` with an equal value means both hold the
    // same keys; member order does not matter.
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !json_values_equal(value, *other)) return false;
    }
    return true;
  }
  return a == b;  // null, boolean, string
}

namespace {

bool starts_with_text(const std::optional<std::string>& label, std::string_view prefix) {
  return label && label->size() >= prefix.size() && std::string_view(*label).starts_with(prefix);
}

// The two adapters that answer a known choice with another value of their own.
bool known_adapter_answer(const Json& element, const std::optional<std::string>& adapter_label,
                          std::string_view config_id, const Json& sent) {
  if (!sent.is_string()) return false;
  const std::string& text = sent.get_ref<const std::string&>();
  // Only a sent string qualifies; an absent adapter label matches no prefix.
  if (starts_with_text(adapter_label, kKimiAdapterPrefix) && config_id == "thinking" && text == "on") {
    return is_confirmed_select_value(element, "thought_level", "high");
  }
  static constexpr std::string_view kLongContext = "[1m]";
  if (starts_with_text(adapter_label, kClaudeAdapterPrefix) && config_id == "model" && text.ends_with(kLongContext)) {
    // For example, "claude-opus[1m]" is checked as the model "claude-opus".
    std::string_view model = std::string_view(text).substr(0, text.size() - kLongContext.size());
    if (model.size() >= 7 && model.starts_with("claude-")) return is_confirmed_select_value(element, "model", model);
  }
  return false;
}

}  // namespace

bool config_option_confirmed(const Json& response, const std::optional<std::string>& adapter_label,
                             std::string_view config_id, const Json& value_object) {
  // Any missing piece gives false, so the change counts as unconfirmed: a non-object answer, no
  // `configOptions` array, no element with the id, no `currentValue`, or no "value" in the value
  // object. The first element whose id matches is the one checked.
  const Json* options = response.is_object() ? json_member(response, "configOptions") : nullptr;
  if (!options || !options->is_array()) return false;
  const Json* element = nullptr;
  for (const Json& candidate : *options) {
    if (!candidate.is_object()) continue;
    auto id = candidate.find("id");
    if (id != candidate.end() && id->is_string() && id->get_ref<const std::string&>() == config_id) {
      element = &candidate;
      break;
    }
  }
  if (!element) return false;
  auto current = element->find("currentValue");
  if (current == element->end()) return false;
  const Json* sent = value_object.is_object() ? json_member(value_object, "value") : nullptr;
  if (!sent) return false;
  if (json_values_equal(*current, *sent)) return true;
  return known_adapter_answer(*element, adapter_label, config_id, *sent);
}

std::string config_unconfirmed_text(std::string_view config_id) {
  return fmt::format("acp_session_config_unconfirmed: agent did not confirm {}", config_id);
}

rt::Task<Status> apply_session_settings(const std::shared_ptr<AgentRuntime>& agent, const std::string& session_id,
                                        const SessionSetting& setting) {
  AgentSessions& sessions = agent->sessions;
  if (setting.kind == SessionSetting::Kind::Mode) {
    const std::string method = "session/set_mode";
    const Json params = {{"sessionId", session_id}, {"modeId", setting.id}};
    const AgentRequestTarget target = agent->request_target();
    auto answer = co_await request_with_timeout(target, method, params);
    if (!answer) co_return Err(answer.error());
    // The answer's content is not inspected for a mode. An existing modes object keeps its other
    // members and only `currentModeId` changes. Nothing is recorded when the session id is absent
    // from the table.
    sessions.sessions.update_config(session_id, [&](SessionConfig& config) {
      if (config.modes && config.modes->is_object()) {
        (*config.modes)["currentModeId"] = setting.id;
      } else {
        config.modes = Json{{"currentModeId", setting.id}};
      }
    });
    co_return Status{};
  }
  const std::string method = "session/set_config_option";
  Json params = {{"sessionId", session_id}, {"configId", setting.id}};
  // Members of the value object become request parameters, except `sessionId` and `configId`,
  // which stay those of the setting. For example, {"value": "high"} adds "value": "high".
  if (setting.value.is_object()) {
    for (const auto& [key, value] : setting.value.items()) {
      if (key == "sessionId" || key == "configId") continue;
      params[key] = value;
    }
  }
  const AgentRequestTarget target = agent->request_target();
  auto answer = co_await request_with_timeout(target, method, params);
  if (!answer) co_return Err(answer.error());
  if (!config_option_confirmed(*answer, sessions.adapter_label, setting.id, setting.value)) {
    co_return Err(config_unconfirmed_text(setting.id));
  }
  // What the answer reports replaces the stored `config_options` whole.
  std::optional<Json> reported = optional_member(*answer, "configOptions");
  sessions.sessions.update_config(session_id, [&](SessionConfig& config) { config.config_options = reported; });
  co_return Status{};
}

void clone_config_value(Applied& applied, const SessionSetting& setting) {
  if (setting.kind == SessionSetting::Kind::Mode) {
    applied.mode = setting.id;
  } else {
    // A later setting with the same config id replaces the earlier value.
    applied.options.insert_or_assign(setting.id, setting.value);
  }
}

std::vector<SessionSetting> settings_to_restore(const Applied& applied) {
  std::vector<SessionSetting> out;
  // The mode comes first, then "model", then the other options in ascending key order. For
  // example, mode "plan" with options {effort, model} gives plan, model, effort.
  if (applied.mode) out.push_back(SessionSetting::mode(*applied.mode));
  if (auto model = applied.options.find("model"); model != applied.options.end()) {
    out.push_back(SessionSetting::option(model->first, model->second));
  }
  for (const auto& [id, value] : applied.options) {
    if (id != "model") out.push_back(SessionSetting::option(id, value));
  }
  return out;
}

}  // namespace dorv::edge::acp
