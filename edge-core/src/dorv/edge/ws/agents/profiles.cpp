/*
 * Serves acp_profile requests end to end. handle_acp_profile reads the envelope's "request" with
 * read_profile_request, rewrites it through profile_request_json and passes that to the host's
 * manage_agent_profiles on the blocking pool. The host's JSON answer then goes through
 * read_profile_answer, which checks each shape (profiles, status with usage, login instructions)
 * with the readers here and rebuilds it in a fixed key order before it is sent. The readers reject
 * by returning an error, not by throwing. Every rejection of an answer carries kNoProfileAnswer,
 * so the service never sees partial content.
 */
#include "dorv/edge/ws/agents/profiles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <span>

#include "dorv/edge/ws/agents/envelope.hpp"
#include "dorv/edge/ws/agents/settings.hpp"

namespace dorv::edge::ws::agents {
namespace {

constexpr std::string_view kProfileAction = "acp_profile";

struct OperationName {
  std::string_view name;
  ProfileOperation operation;
};
// One table serves both directions: read_profile_request matches names against it and
// operation_name maps back, so a new operation needs a row here as well as cases in members_of and
// in the reader's switch.
constexpr OperationName kOperations[] = {
    {"list", ProfileOperation::List},         {"add", ProfileOperation::Add},
    {"rename", ProfileOperation::Rename},     {"remove", ProfileOperation::Remove},
    {"check", ProfileOperation::Check},       {"login_instructions", ProfileOperation::LoginInstructions},
};

// Every enumerator has a row, so the "list" fallback is reached only for a value outside the enum.
std::string_view operation_name(ProfileOperation operation) {
  for (const auto& entry : kOperations)
    if (entry.operation == operation) return entry.name;
  return "list";
}

// The members an operation may carry besides "operation".
std::span<const std::string_view> members_of(ProfileOperation operation) {
  static constexpr std::string_view kAdd[] = {"provider", "name", "region", "id"};
  static constexpr std::string_view kRename[] = {"id", "name"};
  static constexpr std::string_view kById[] = {"id"};
  // List allows no members, but read_profile_request returns for list before it consults this.
  switch (operation) {
    case ProfileOperation::List:
      return {};
    case ProfileOperation::Add:
      return kAdd;
    case ProfileOperation::Rename:
      return kRename;
    case ProfileOperation::Remove:
    case ProfileOperation::Check:
    case ProfileOperation::LoginInstructions:
      return kById;
  }
  return {};
}

// A text member: absent or null gives none (or the error when required), a text gives it, any
// other kind is an error.
Result<std::optional<std::string>> text_member(const Json& object, std::string_view key, bool required) {
  // Because null counts as absent, an optional member sent as null reads as none; {"name": 5}
  // gives "invalid type for `name`, expected a string".
  const Json* member = json_member(object, key);
  if (!member || member->is_null()) {
    if (required) return Err(fmt::format("missing field `{}`", key));
    return std::optional<std::string>();
  }
  if (!member->is_string()) return Err(fmt::format("invalid type for `{}`, expected a string", key));
  return std::optional<std::string>(member->get<std::string>());
}

Result<std::string> required_text(const Json& object, std::string_view key) {
  // With required set, a success always holds a text, so the double dereference below always finds
  // one.
  auto text = text_member(object, key, true);
  if (!text) return Err(std::move(text).error());
  return std::move(**text);
}

// Only integers count: 7 reads 7, while -3 and 2.5 read as none. A signed value is checked before
// the cast, so a negative never wraps to a huge unsigned number.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_number_integer()) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(member->get<std::int64_t>());
  return std::nullopt;
}

// Any bad member rejects the whole profile. Id, name and a known provider are required; agents may
// be absent but otherwise must be an array of texts; region is kept only as json_str_field reads
// it.
Result<AuthProfileView> read_profile(const Json& value) {
  if (!value.is_object()) return Err(std::string(kNoProfileAnswer));
  AuthProfileView profile;
  auto id = json_str_field(value, "id");
  auto name = json_str_field(value, "name");
  auto provider = json_str_field(value, "provider");
  auto kind = provider ? profile_kind_from_name(*provider) : std::nullopt;
  const Json* agents = json_member(value, "agents");
  if (!id || !name || !kind || (agents && !agents->is_array())) return Err(std::string(kNoProfileAnswer));
  profile.id = std::move(*id);
  profile.name = std::move(*name);
  profile.provider = *kind;
  profile.region = json_str_field(value, "region");
  if (agents) {
    for (const Json& agent : *agents) {
      if (!agent.is_string()) return Err(std::string(kNoProfileAnswer));
      profile.agents.push_back(agent.get<std::string>());
    }
  }
  return profile;
}

// Keys are written in the fixed order. Region is left out when none, but agents is always written,
// even when empty.
Json profile_json(const AuthProfileView& profile) {
  Json out = Json::object();
  out["id"] = profile.id;
  out["name"] = profile.name;
  out["provider"] = acp::profile_kind_name(profile.provider);
  if (profile.region) out["region"] = *profile.region;
  out["agents"] = profile.agents;
  return out;
}

// Matches against limit_state_name, so the accepted spellings are exactly the ones the writer
// produces.
std::optional<acp::LimitState> limit_state_from_name(std::string_view name) {
  for (auto state : {acp::LimitState::Ok, acp::LimitState::Warning, acp::LimitState::Blocked})
    if (acp::limit_state_name(state) == name) return state;
  return std::nullopt;
}

// Requires limits as an array, a non-negative integer observed_at_ms and a text limits_source.
// Each limit needs id, label and a known state. used_percent accepts any number, and the two reset
// fields read as none unless they are non-negative integers.
Result<acp::UsageSnapshot> read_usage(const Json& value) {
  acp::UsageSnapshot usage;
  const Json* limits = json_member(value, "limits");
  auto observed = unsigned_member(value, "observed_at_ms");
  auto source = json_str_field(value, "limits_source");
  if (!limits || !limits->is_array() || !observed || !source) return Err(std::string(kNoProfileAnswer));
  for (const Json& item : *limits) {
    acp::UsageLimit limit;
    auto id = json_str_field(item, "id");
    auto label = json_str_field(item, "label");
    auto state_name = json_str_field(item, "state");
    auto state = state_name ? limit_state_from_name(*state_name) : std::nullopt;
    if (!id || !label || !state) return Err(std::string(kNoProfileAnswer));
    limit.id = std::move(*id);
    limit.label = std::move(*label);
    limit.state = *state;
    if (const Json* used = json_member(item, "used_percent"); used && used->is_number()) {
      limit.used_percent = used->get<double>();
    }
    limit.resets_at_ms = unsigned_member(item, "resets_at_ms");
    limit.duration_mins = unsigned_member(item, "duration_mins");
    usage.limits.push_back(std::move(limit));
  }
  // credits may be absent or null. When present, it needs both has_credits and unlimited as
  // booleans, with balance optional.
  if (const Json* credits = json_member(value, "credits"); credits && !credits->is_null()) {
    const Json* has = json_member(*credits, "has_credits");
    const Json* unlimited = json_member(*credits, "unlimited");
    if (!has || !has->is_boolean() || !unlimited || !unlimited->is_boolean()) return Err(std::string(kNoProfileAnswer));
    usage.credits = acp::Credits{has->get<bool>(), unlimited->get<bool>(), json_str_field(*credits, "balance")};
  }
  usage.observed_at_ms = *observed;
  usage.limits_source = std::move(*source);
  return usage;
}

Result<Json> status_json(const Json& value) {
  auto state = json_str_field(value, "state");
  // Needs an object with a text state. email, organization and plan are always written, as null
  // when json_str_field finds none.
  if (!value.is_object() || !state) return Err(std::string(kNoProfileAnswer));
  Json out = Json::object();
  out["state"] = *state;
  for (std::string_view key : {"email", "organization", "plan"}) {
    auto text = json_str_field(value, key);
    out[std::string(key)] = text ? Json(*text) : Json(nullptr);
  }
  // The usage block is read only when a limits key exists; once present it must pass read_usage
  // fully, or the whole status is rejected.
  if (value.contains("limits")) {
    auto usage = read_usage(value);
    if (!usage) return Err(std::move(usage).error());
    write_usage_limits(*usage, out);
  }
  return out;
}

Result<Json> instructions_json(const Json& value) {
  auto profile_id = json_str_field(value, "profile_id");
  auto provider = json_str_field(value, "provider");
  auto kind = provider ? profile_kind_from_name(*provider) : std::nullopt;
  auto shell = json_str_field(value, "shell");
  auto command = json_str_field(value, "command");
  // Only the two known shells pass: shell "bash" rejects the answer even when every other member
  // is valid.
  if (!profile_id || !kind || !shell || (*shell != "powershell" && *shell != "posix") || !command) {
    return Err(std::string(kNoProfileAnswer));
  }
  Json out = Json::object();
  out["profile_id"] = *profile_id;
  out["provider"] = acp::profile_kind_name(*kind);
  out["shell"] = *shell;
  out["command"] = *command;
  return out;
}

}  // namespace

// Names come from acp::profile_kind_name, so reader and writer spell the kinds the same way.
std::optional<acp::ProfileKind> profile_kind_from_name(std::string_view name) {
  for (auto kind : {acp::ProfileKind::Claude, acp::ProfileKind::Codex, acp::ProfileKind::Kimi})
    if (acp::profile_kind_name(kind) == name) return kind;
  return std::nullopt;
}

// Checks run in order: object, operation text, known operation, no stray members, then the members
// each operation needs. The first failure's text is returned.
Result<ProfileRequest> read_profile_request(const Json& value) {
  if (!value.is_object()) return Err(std::string("a profile request must be an object"));
  auto operation_text = json_str_field(value, "operation");
  if (!operation_text) return Err(std::string("missing field `operation`"));
  const OperationName* found = nullptr;
  for (const auto& entry : kOperations)
    if (entry.name == *operation_text) found = &entry;
  if (!found) return Err(fmt::format("unknown operation `{}`", *operation_text));
  ProfileRequest request;
  request.operation = found->operation;
  // List returns before the member check, so {"operation":"list","id":"x"} is accepted and its id
  // is ignored.
  if (request.operation == ProfileOperation::List) return request;

  const auto allowed = members_of(request.operation);
  // Rejects any member outside the operation's list: an add carrying "agent" fails with "unknown
  // field `agent`".
  for (const auto& [key, member] : value.items()) {
    if (key == "operation") continue;
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return Err(fmt::format("unknown field `{}`", key));
    }
  }
  switch (request.operation) {
    case ProfileOperation::List:
      break;
    case ProfileOperation::Add: {
      auto provider = required_text(value, "provider");
      if (!provider) return Err(std::move(provider).error());
      request.provider = profile_kind_from_name(*provider);
      if (!request.provider) return Err(fmt::format("unknown provider `{}`", *provider));
      // Each optional text of add is read through text_member, so null leaves the slot empty and a
      // non-text fails the request.
      for (auto [key, slot] : {std::pair{"name", &request.name}, std::pair{"region", &request.region},
                               std::pair{"id", &request.id}}) {
        auto text = text_member(value, key, false);
        if (!text) return Err(std::move(text).error());
        *slot = std::move(*text);
      }
      break;
    }
    case ProfileOperation::Rename: {
      auto id = required_text(value, "id");
      if (!id) return Err(std::move(id).error());
      auto name = required_text(value, "name");
      if (!name) return Err(std::move(name).error());
      request.id = std::move(*id);
      request.name = std::move(*name);
      break;
    }
    case ProfileOperation::Remove:
    case ProfileOperation::Check:
    case ProfileOperation::LoginInstructions: {
      auto id = required_text(value, "id");
      if (!id) return Err(std::move(id).error());
      request.id = std::move(*id);
      break;
    }
  }
  return request;
}

// Writes operation, then provider when set, then add's name, region and id, or the other
// operations' id and name, skipping absent ones. For example, renaming p1 to Work gives
// {"operation":"rename","id":"p1","name":"Work"}.
Json profile_request_json(const ProfileRequest& request) {
  Json out = Json::object();
  out["operation"] = operation_name(request.operation);
  if (request.provider) out["provider"] = acp::profile_kind_name(*request.provider);
  if (request.operation == ProfileOperation::Add) {
    if (request.name) out["name"] = *request.name;
    if (request.region) out["region"] = *request.region;
    if (request.id) out["id"] = *request.id;
  } else {
    if (request.id) out["id"] = *request.id;
    if (request.name) out["name"] = *request.name;
  }
  return out;
}

// Writes into an existing object, so status_json's earlier keys stay first. credits is left out
// when unknown, and balance when absent.
void write_usage_limits(const acp::UsageSnapshot& usage, Json& object) {
  Json limits = Json::array();
  for (const auto& limit : usage.limits) limits.push_back(acp::usage_limit_to_json(limit));
  object["limits"] = std::move(limits);
  if (usage.credits) {
    Json credits = Json::object();
    credits["has_credits"] = usage.credits->has_credits;
    credits["unlimited"] = usage.credits->unlimited;
    if (usage.credits->balance) credits["balance"] = *usage.credits->balance;
    object["credits"] = std::move(credits);
  }
  object["observed_at_ms"] = usage.observed_at_ms;
  object["limits_source"] = usage.limits_source;
}

Result<std::pair<std::string, Json>> read_profile_answer(const Json& answer) {
  // Exactly one member is required: an empty object, or one with a second key, is rejected before
  // any key is looked at.
  if (!answer.is_object() || answer.size() != 1) return Err(std::string(kNoProfileAnswer));
  // Through the iterator itself: bindings to `*answer.items().begin()` read a proxy object whose
  // storage ends with the statement (AddressSanitizer: stack-use-after-scope).
  const auto first = answer.begin();
  const std::string& key = first.key();
  const Json& value = first.value();
  if (key == "profiles") {
    if (!value.is_array()) return Err(std::string(kNoProfileAnswer));
    Json list = Json::array();
    for (const Json& item : value) {
      auto profile = read_profile(item);
      if (!profile) return Err(std::move(profile).error());
      list.push_back(profile_json(*profile));
    }
    return std::pair{key, std::move(list)};
  }
  if (key == "profile") {
    auto profile = read_profile(value);
    if (!profile) return Err(std::move(profile).error());
    return std::pair{key, profile_json(*profile)};
  }
  if (key == "removed") {
    // The boolean is passed through exactly as the host gave it.
    if (!value.is_boolean()) return Err(std::string(kNoProfileAnswer));
    return std::pair{key, value};
  }
  if (key == "status") {
    auto status = status_json(value);
    if (!status) return Err(std::move(status).error());
    return std::pair{key, std::move(*status)};
  }
  if (key == "instructions") {
    auto instructions = instructions_json(value);
    if (!instructions) return Err(std::move(instructions).error());
    return std::pair{key, std::move(*instructions)};
  }
  return Err(std::string(kNoProfileAnswer));
}

rt::Task<void> handle_acp_profile(LinkContext context, OutboxSender outbox, Json request) {
  // A request without a text request_id gets no reply at all, whether or not it is valid.
  auto request_id = json_str_field(request, "request_id");
  if (!request_id) co_return;
  const Json* member = json_member(request, "request");
  // A missing "request" is read as null, which the reader rejects as no object.
  auto operation = read_profile_request(member ? *member : Json(nullptr));
  if (!operation) {
    // The reader's specific text is not sent; the service always gets the fixed invalid-request
    // text and code.
    send_acp_error_reply(outbox, kProfileAction, *request_id, kInvalidProfileRequest, kAuthProfileInvalid);
    co_return;
  }
  // None when the blocking task itself failed: the service gets only the fixed text then.
  auto call = [host = context.host, canonical = profile_request_json(*operation)]() -> std::optional<Result<Json>> {
    try {
      return host->manage_agent_profiles(canonical);
    } catch (...) {
      return std::nullopt;
    }
  };
  // There are three possible results. No value means the call threw and gives
  // kProfileOperationFailed. An error carries the host's own text. Otherwise the host's answer
  // must still pass read_profile_answer.
  std::optional<Result<Json>> answer = co_await rt::run_blocking(std::move(call));
  Result<std::pair<std::string, Json>> written = Err(std::string(kProfileOperationFailed));
  if (answer && !*answer) {
    written = Err(answer->error());
  } else if (answer) {
    written = read_profile_answer(**answer);
  }
  if (!written) {
    send_acp_error_reply(outbox, kProfileAction, *request_id, written.error());
    co_return;
  }
  Json reply = Json::object();
  reply[written->first] = std::move(written->second);
  reply["action"] = kProfileAction;
  reply["request_id"] = *request_id;
  send_agent_reply(outbox, kProfileAction, reply);
}

}  // namespace dorv::edge::ws::agents
