/*
 * Implements the four agent settings actions and the validators they share with acp_install. Each
 * handler checks its request, resolves the agent through read_request_agent, and hands one host
 * call to run_host_operation so it runs on the blocking pool. It then shapes the host's JSON
 * answer into a reply headed by action, request_id and agent. read_agent_edit builds the acp_edit
 * changes from the cwd, parallelism and profile-id validators. Any failure is answered once
 * through send_acp_error_reply, and the handler returns without a reply of its own.
 */
#include "dorv/edge/ws/agents/settings.hpp"

#include <filesystem>
#include <system_error>

#include "dorv/edge/acp/profile/records.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"
#include "dorv/edge/ws/agents/listing.hpp"
#include "dorv/edge/ws/agents/sessions.hpp"

namespace dorv::edge::ws::agents {
namespace {

// Action names, used as the reply's "action" and as the "{action} task failed" prefix that
// run_host_operation gives a thrown host call.
constexpr std::string_view kEnableAction = "acp_enable";
constexpr std::string_view kEditAction = "acp_edit";
constexpr std::string_view kUpdateAction = "acp_update";
constexpr std::string_view kUninstallAction = "acp_uninstall";

// Every successful reply starts with these three members; each handler then adds only its own
// fields.
Json reply_head(std::string_view action, const std::string& request_id, const std::string& agent) {
  Json reply = Json::object();
  reply["action"] = action;
  reply["request_id"] = request_id;
  reply["agent"] = agent;
  return reply;
}

// Turns a member into reply text, or null whenever json_str_field yields no text for it.
Json text_or_null(const Json& object, std::string_view key) {
  auto text = json_str_field(object, key);
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// Only the first character decides whether the path is absolute: "/srv/x" goes on to the directory
// test, "srv/x" is refused. The error_code overload turns a filesystem failure into "not a
// directory" instead of throwing.
Result<std::string> validate_agent_cwd(std::string_view cwd) {
  if (cwd.empty() || cwd.front() != '/') return Err(fmt::format("cwd must be an absolute path, got '{}'", cwd));
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::path(std::string(cwd)), error)) {
    return Err(fmt::format("cwd '{}' is not a directory on this machine", cwd));
  }
  return std::string(cwd);
}

// Traces: -1 is signed and negative, so number stays empty and the reply is the whole-number text;
// 4294967296 exceeds UINT32_MAX, which gives the same text; 2.5 is neither kind of integer, which
// gives the same text; 0 and 33 pass that test but fail the 1..32 range with "got 0" or "got 33".
Result<std::uint32_t> validate_parallelism(const Json& value) {
  // Parsed requests carry non-negative integers as unsigned; values built in code may be signed.
  std::optional<std::uint64_t> number;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  if (!number || *number > UINT32_MAX) return Err(std::string(kParallelismWhole));
  if (*number < kMinParallelism || *number > kMaxParallelism) {
    return Err(fmt::format("parallelism must be between {} and {}, got {}", kMinParallelism, kMaxParallelism, *number));
  }
  return static_cast<std::uint32_t>(*number);
}

Status validate_profile_id(std::string_view id) {
  const auto letter_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The front check forbids a leading '-' or '_'; the loop then keeps valid true only while every
  // byte passes. "a-1" passes, "_a" and a 65-byte id fail.
  bool valid = !id.empty() && id.size() <= 64 && letter_or_digit(id.front());
  for (char c : id) valid = valid && (letter_or_digit(c) || c == '-' || c == '_');
  if (!valid) return Err(std::string(kProfileIdRule));
  return {};
}

Checked<std::optional<std::string>> read_cwd_member(const Json& request, bool* present) {
  const Json* cwd = json_member(request, "cwd");
  // present is set before any check, so a caller can tell an absent member from a null or invalid
  // one.
  if (present) *present = cwd != nullptr;
  if (!cwd || cwd->is_null()) return std::optional<std::string>();
  if (!cwd->is_string()) return field_error(std::string(kCwdMustBePath), kCwdInvalid);
  const std::string& text = cwd->get_ref<const std::string&>();
  // Text of only Unicode white space counts as none, like null. Other text is passed to
  // validate_agent_cwd untrimmed.
  if (acp::trim_unicode_white_space(text).empty()) return std::optional<std::string>();
  auto checked = validate_agent_cwd(text);
  if (!checked) return field_error(std::move(checked).error(), kCwdInvalid);
  return std::optional<std::string>(std::move(*checked));
}

// Checks run in the order cwd, parallelism, auth_profile_id, permission, and the first failure is
// returned. The changes hold only named members, with null meaning clear.
Checked<Json> read_agent_edit(const Json& request) {
  Json changes = Json::object();
  bool cwd_present = false;
  auto cwd = read_cwd_member(request, &cwd_present);
  if (!cwd) return std::unexpected(std::move(cwd).error());
  // A present but null or blank cwd is recorded as null, so acp_edit clears it rather than
  // ignoring it.
  if (cwd_present) changes["cwd"] = *cwd ? Json(**cwd) : Json(nullptr);

  if (const Json* parallelism = json_member(request, "parallelism")) {
    if (parallelism->is_null()) {
      changes["parallelism"] = nullptr;
    } else {
      auto checked = validate_parallelism(*parallelism);
      if (!checked) return field_error(std::move(checked).error(), kParallelismInvalid);
      changes["parallelism"] = *checked;
    }
  }
  if (const Json* profile = json_member(request, "auth_profile_id")) {
    if (profile->is_null()) {
      changes["auth_profile_id"] = nullptr;
    } else if (profile->is_string() && validate_profile_id(profile->get_ref<const std::string&>())) {
      changes["auth_profile_id"] = *profile;
    } else {
      return field_error(std::string(kInvalidAuthProfileId), kAuthProfileInvalid);
    }
  }
  if (const Json* permission = json_member(request, "permission")) {
    if (permission->is_null()) {
      changes["permission"] = nullptr;
    } else if (permission->is_string() && (*permission == "deny" || *permission == "allow" || *permission == "ask")) {
      changes["permission"] = *permission;
    } else {
      return field_error(std::string(kPermissionText), kPermissionInvalid);
    }
  }
  // A request naming none of the four settings is refused here, before any agent lookup or host
  // call.
  if (changes.empty()) return field_error(std::string(kNothingToChange), kEditEmpty);
  return changes;
}

rt::Task<void> handle_acp_enable(LinkContext context, OutboxSender outbox, Json request) {
  auto request_id = json_str_field(request, "request_id");
  const Json* enabled = json_member(request, "enabled");
  // "enabled" is checked before the agent is read. Without a request_id this refusal sends
  // nothing.
  if (!enabled || !enabled->is_boolean()) {
    if (request_id) send_acp_error_reply(outbox, kEnableAction, *request_id, kEnabledText, kEnabledMissing);
    co_return;
  }
  auto head = read_request_agent(outbox, kEnableAction, request);
  if (!head) co_return;
  const bool on = enabled->get<bool>();
  // The lambda holds its own copies of the host handle, the agent name and the flag, because it
  // runs on the blocking pool while this coroutine is suspended.
  auto call = [host = context.host, agent = head->agent, on] { return host->enable_agent(agent, on); };
  Result<Json> answer = co_await run_host_operation(kEnableAction, std::move(call));
  if (!answer) {
    send_acp_error_reply(outbox, kEnableAction, head->request_id, answer.error());
    co_return;
  }
  Json reply = reply_head(kEnableAction, head->request_id, head->agent);
  reply["enabled"] = on;
  send_agent_reply(outbox, kEnableAction, reply);
}

rt::Task<void> handle_acp_edit(LinkContext context, OutboxSender outbox, Json request) {
  auto request_id = json_str_field(request, "request_id");
  // Without a request_id, acp_edit ends silently before any field is checked.
  if (!request_id) co_return;
  auto changes = read_agent_edit(request);
  if (!changes) {
    send_acp_error_reply(outbox, kEditAction, *request_id, changes.error().message, changes.error().code);
    co_return;
  }
  auto head = read_request_agent(outbox, kEditAction, request);
  if (!head) co_return;
  auto call = [host = context.host, agent = head->agent, changes = std::move(*changes)] {
    return host->edit_agent(agent, changes);
  };
  Result<Json> answer = co_await run_host_operation(kEditAction, std::move(call));
  if (!answer) {
    send_acp_error_reply(outbox, kEditAction, head->request_id, answer.error());
    co_return;
  }
  // An answer that is not an object is read as empty settings, so every reply field becomes null.
  const Json settings = answer->is_object() ? *answer : Json::object();
  Json reply = reply_head(kEditAction, head->request_id, head->agent);
  reply["cwd"] = text_or_null(settings, "cwd");
  const Json* parallelism = json_member(settings, "parallelism");
  // Parallelism is echoed only as a non-negative integer; an answer of -3 or 4.5 gives null.
  const bool whole = parallelism && parallelism->is_number_integer() &&
                     (parallelism->is_number_unsigned() || parallelism->get<std::int64_t>() >= 0);
  reply["parallelism"] = whole ? *parallelism : Json(nullptr);
  reply["auth_profile_id"] = text_or_null(settings, "auth_profile_id");
  auto permission = canonical_permission(json_str_field(settings, "permission"));
  reply["permission"] = permission ? Json(*permission) : Json(nullptr);
  send_agent_reply(outbox, kEditAction, reply);
}

rt::Task<void> handle_acp_update(LinkContext context, OutboxSender outbox, Json request) {
  auto head = read_request_agent(outbox, kUpdateAction, request);
  if (!head) co_return;
  auto call = [host = context.host, agent = head->agent] { return host->update_agent(agent); };
  Result<Json> answer = co_await run_host_operation(kUpdateAction, std::move(call));
  std::optional<std::string> version;
  if (answer) version = json_str_field(*answer, "version");
  // A successful answer without text "version" becomes an error, so the reply below always carries
  // a version.
  if (answer && !version) answer = Err("the host gave no update outcome");
  if (!answer) {
    send_acp_error_reply(outbox, kUpdateAction, head->request_id, answer.error());
    co_return;
  }
  auto previous = json_str_field(*answer, "previous");
  Json reply = reply_head(kUpdateAction, head->request_id, head->agent);
  // An answer that names a previous version yields "updated" plus "previous"; an answer with only
  // "version" yields "current".
  reply["outcome"] = previous ? "updated" : "current";
  reply["version"] = *version;
  if (previous) reply["previous"] = *previous;
  send_agent_reply(outbox, kUpdateAction, reply);
}

rt::Task<void> handle_acp_uninstall(LinkContext context, OutboxSender outbox, Json request) {
  auto head = read_request_agent(outbox, kUninstallAction, request);
  if (!head) co_return;
  auto call = [host = context.host, agent = head->agent] { return host->uninstall_agent(agent); };
  Result<Json> answer = co_await run_host_operation(kUninstallAction, std::move(call));
  std::optional<bool> removed;
  if (answer) {
    // For an object answer the flag is its "removed" member; any other answer is taken as the flag
    // itself, so a bare true or false is accepted.
    const Json* flag = answer->is_object() ? json_member(*answer, "removed") : &*answer;
    if (flag && flag->is_boolean()) removed = flag->get<bool>();
    else answer = Err("the host gave no removal flag");
  }
  if (!answer) {
    send_acp_error_reply(outbox, kUninstallAction, head->request_id, answer.error());
    co_return;
  }
  Json reply = reply_head(kUninstallAction, head->request_id, head->agent);
  // removed always holds a value here, because any answer without a boolean flag was turned into
  // an error above.
  reply["removed"] = *removed;
  send_agent_reply(outbox, kUninstallAction, reply);
}

}  // namespace dorv::edge::ws::agents
