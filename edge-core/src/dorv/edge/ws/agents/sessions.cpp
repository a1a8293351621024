/*
 * Handles acp_session, acp_session_closed, acp_config get and set, and acp_config_options requests
 * from the link. Each handler reads the request head and finds the running agent; after that,
 * every path ends in one reply or one error frame through the outbox. Session open, config set and
 * the options query first take a management permit, and without one they answer with the
 * capacity-exceeded error. Config get and set find the conversation's session through
 * conversation_session, which may restore the session from a journal dossier. Config set then
 * holds the session's settings gate through the open, the apply, the record and the dossier write.
 */
#include "dorv/edge/ws/agents/sessions.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <variant>

#include "dorv/common/log.hpp"
#include "dorv/edge/acp/agent/close.hpp"
#include "dorv/edge/acp/agent/dossiers.hpp"
#include "dorv/edge/acp/agent/restore.hpp"
#include "dorv/edge/acp/agent/sessions.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"

namespace dorv::edge::ws::agents {
namespace {

constexpr std::string_view kSessionAction = "acp_session";
constexpr std::string_view kSessionClosedAction = "acp_session_closed";
constexpr std::string_view kConfigAction = "acp_config";
constexpr std::string_view kConfigOptionsAction = "acp_config_options";

using acp::AgentRuntime;
using acp::SessionRecord;
using RuntimePtr = std::shared_ptr<AgentRuntime>;
using SessionPtr = std::shared_ptr<SessionRecord>;

SessionReplyInfo read_session_reply_info(const AgentRuntime& agent, const std::string& session_id) {
  // The reply starts with only the session id. Config options and modes are added only when the
  // sessions table holds a recorded config for it.
  SessionReplyInfo info{session_id, std::nullopt, std::nullopt};
  if (auto config = agent.sessions.sessions.lookup_session_config(session_id)) {
    info.config_options = std::move(config->config_options);
    info.modes = std::move(config->modes);
  }
  return info;
}

// What get and set answer: no session, an error text, or the session's reply information.
struct NoSession {};
using ConfigOutcome = std::variant<NoSession, std::string, SessionReplyInfo>;

void send_config_reply(const OutboxSender& outbox, const AgentConversation& head, ConfigOutcome outcome) {
  // No session gives the coded missing-session error, an error text goes out without a code, and
  // reply information gives the full session reply.
  if (std::holds_alternative<NoSession>(outcome)) {
    send_acp_error_reply(outbox, kConfigAction, head.request_id, kNoSessionOpen, kSessionMissing);
  } else if (auto* error = std::get_if<std::string>(&outcome)) {
    send_acp_error_reply(outbox, kConfigAction, head.request_id, *error);
  } else {
    Json reply = build_reply_base(kConfigAction, head.request_id, head.agent, head.conversation_id);
    build_session_reply(reply, std::get<SessionReplyInfo>(outcome));
    send_agent_reply(outbox, kConfigAction, reply);
  }
}

// The conversation's session for get and set: the bound one; else, when the journal retains a
// dossier that this very agent instance wrote and the agent can load sessions, the session
// restored from it; else none. A dossier that cannot be read counts as none (logged).
using SessionLookup = std::variant<NoSession, std::string, SessionPtr>;

rt::Task<SessionLookup> conversation_session(const RuntimePtr& agent, const std::string& conversation) {
  {
    // The block scope releases the binding table's lock before the blocking dossier load and the
    // bind that follow.
    auto table = co_await agent->sessions.bindings.mutex.lock();
    auto found = agent->sessions.bindings.entries.find(conversation);
    if (found != agent->sessions.bindings.entries.end()) {
      SessionPtr session = found->second->session();
      // A bound conversation whose binding holds no session answers none, and the dossier is not
      // consulted.
      if (!session) co_return NoSession{};
      co_return session;
    }
  }
  // The lambda copies the agent pointer and the conversation, so the blocking-pool task holds its
  // own copies.
  auto load = [agent, conversation] { return acp::load_context_dossier(*agent, conversation, false); };
  Result<std::optional<journal::Dossier>> dossier = co_await rt::run_blocking(std::move(load));
  if (!dossier) {
    static auto log = log::logger("dorv_edge_core::acp::agent::restore");
    log->warn("acp[{}]: conversation {}: {}", agent->id, conversation, dossier.error());
    co_return NoSession{};
  }
  if (!*dossier) co_return NoSession{};
  // A dossier written under another instance tag, or an agent that cannot load sessions, gives
  // none rather than a restore.
  const bool same_instance = (*dossier)->instance && *(*dossier)->instance == agent->sessions.instance_tag;
  if (!agent->sessions.supports_load || !same_instance) co_return NoSession{};
  // A restored session is reopened with only the dossier's cwd and additional directories; every
  // other open field is left empty.
  const acp::SessionOpenRequest request{(*dossier)->opened.cwd, (*dossier)->opened.additional, {},
                                        std::nullopt, std::nullopt};
  auto bound = co_await acp::bind_conversation_session(agent, conversation, request, false);
  if (!bound) co_return std::move(bound).error();
  SessionPtr session = (*bound)->session();
  if (!session) co_return NoSession{};
  co_return session;
}

// The failure a session carries instead of being usable, if any.
std::optional<std::string> session_failure(const SessionRecord& session) {
  acp::SessionBlock block = session.block();
  // Only the Blocked kind counts as a failure, and its text becomes the error that get reports.
  if (block.kind == acp::SessionBlock::Kind::Blocked) return std::move(block.text);
  return std::nullopt;
}

// Example: true gives {"type":"boolean","value":true}, "x" gives {"value":"x"}, and an object that
// has "value" is passed through as it is. A number, null, missing value or object without "value"
// leaves usable false.
Json value_object_of(const std::string& config_id, const Json* value, bool& usable) {
  usable = true;
  if (value && value->is_boolean()) return Json{{"type", "boolean"}, {"value", value->get<bool>()}};
  if (value && value->is_string()) return Json{{"value", *value}};
  if (value && value->is_object() && value->contains("value")) return *value;
  (void)config_id;
  usable = false;
  return Json();
}

// Stores what the agent now reports and the applied setting in the session's applied settings.
void record_applied_setting(const AgentRuntime& agent, SessionRecord& session, const acp::SessionSetting& setting) {
  // A session with no recorded config is treated as reporting nothing.
  const acp::SessionConfig reported =
      agent.sessions.sessions.lookup_session_config(session.identity.session_id).value_or(acp::SessionConfig{});
  const acp::Applied now_reported = acp::merge_reported_modes(reported);
  // The reported mode and options are stored first and the request's setting is applied after
  // them.
  session.record_applied([&](acp::Applied& applied) {
    if (now_reported.mode) applied.mode = now_reported.mode;
    for (const auto& [id, value] : now_reported.options) applied.options.insert_or_assign(id, value);
    acp::clone_config_value(applied, setting);
  });
}

}  // namespace

void build_session_reply(Json& reply, const SessionReplyInfo& info) {
  // Every session reply advertises protocol 1 for results, usage, admission, attachments and
  // replay.
  reply["result_protocol"] = 1;
  reply["usage_protocol"] = 1;
  reply["admission_protocol"] = 1;
  reply["attachment_protocol"] = 1;
  reply["replay_protocol"] = 1;
  reply["session_id"] = info.session_id;
  if (info.config_options) reply["config_options"] = *info.config_options;
  if (info.modes) reply["modes"] = *info.modes;
}

Result<std::optional<std::string>> read_optional_text(const Json& request, std::string_view key) {
  const Json* member = json_member(request, key);
  // Absent and null both mean none; any other non-string gives "{key} must be text".
  if (!member || member->is_null()) return std::optional<std::string>();
  if (member->is_string()) return std::optional<std::string>(member->get<std::string>());
  return Err(fmt::format("{} must be text", key));
}

Result<acp::SessionOpenRequest> read_session_open_request(const Json& request) {
  acp::SessionOpenRequest open;
  // Each optional field keeps its default when absent or null. A wrong type returns that field's
  // fixed message, and the first such error stops the read.
  if (const Json* cwd = json_member(request, "cwd"); cwd && !cwd->is_null()) {
    if (!cwd->is_string()) return Err(std::string(kCwdMustBePath));
    open.cwd = cwd->get<std::string>();
  }
  if (const Json* dirs = json_member(request, "additional_directories"); dirs && !dirs->is_null()) {
    if (!dirs->is_array()) return Err(std::string(kDirectoriesNotArray));
    for (const Json& dir : *dirs) {
      if (!dir.is_string()) return Err(std::string(kDirectoriesNotPaths));
      open.additional_directories.push_back(dir.get<std::string>());
    }
  }
  if (const Json* servers = json_member(request, "mcp_servers"); servers && !servers->is_null()) {
    if (!servers->is_array()) return Err(std::string(kMcpServersNotArray));
    // MCP server entries are copied as JSON without checking each entry.
    open.mcp_servers.assign(servers->begin(), servers->end());
  }
  auto instructions = read_optional_text(request, "instructions");
  if (!instructions) return Err(std::move(instructions).error());
  open.instructions = std::move(*instructions);
  auto purpose = read_optional_text(request, "purpose");
  if (!purpose) return Err(std::move(purpose).error());
  // A purpose of only white space says nothing; any other is kept as sent, spaces and all.
  if (*purpose && purpose->value().find_first_not_of(" \t\n\v\f\r") != std::string::npos) {
    open.purpose = std::move(*purpose);
  }
  return open;
}

std::string unusable_value_text(std::string_view config_id) {
  return fmt::format("no usable value for config option '{}'", config_id);
}

Result<acp::SessionSetting> read_config_setting(const Json& request) {
  // A text mode_id wins: config_id and value are then not read at all.
  if (auto mode = json_str_field(request, "mode_id")) return acp::SessionSetting::mode(std::move(*mode));
  auto config_id = json_str_field(request, "config_id");
  if (!config_id) return Err(std::string(kNoSetting));
  bool usable = false;
  Json value = value_object_of(*config_id, json_member(request, "value"), usable);
  if (!usable) return Err(unusable_value_text(*config_id));
  return acp::SessionSetting::option(std::move(*config_id), std::move(value));
}

rt::Task<void> handle_acp_session_open(OutboxSender outbox, Json request) {
  auto head = read_agent_conversation(outbox, kSessionAction, request);
  if (!head) co_return;
  auto open_request = read_session_open_request(request);
  if (!open_request) {
    send_acp_error_reply(outbox, kSessionAction, head->request_id, open_request.error(), kConfigInvalid);
    co_return;
  }
  auto found = co_await find_running_agent(head->agent);
  if (!found) {
    send_acp_error_reply(outbox, kSessionAction, head->request_id, found.error());
    co_return;
  }
  const RuntimePtr agent = std::move(*found);

  // The outcome starts as the capacity error, so a request that gets no permit falls through to
  // that error.
  Result<SessionReplyInfo> outcome = Err(std::string(acp::kManagementCapacityExceeded));
  {
    // The permit lives only in this block, so it is released before the reply is sent.
    auto permit = take_management_permit(*agent);
    if (permit) {
      auto bound = co_await acp::bind_conversation_session(agent, head->conversation_id, *open_request, true);
      if (!bound) {
        outcome = Err(std::move(bound).error());
      } else {
        SessionPtr session = (*bound)->session();
        Status opened = co_await acp::open_session(agent, session);
        if (!opened) {
          outcome = Err(std::move(opened).error());
        } else {
          outcome = read_session_reply_info(*agent, session->identity.session_id);
        }
      }
    }
  }
  if (!outcome) {
    send_acp_error_reply(outbox, kSessionAction, head->request_id, outcome.error());
    co_return;
  }
  Json reply = build_reply_base(kSessionAction, head->request_id, head->agent, head->conversation_id);
  build_session_reply(reply, *outcome);
  send_agent_reply(outbox, kSessionAction, reply);
}

rt::Task<void> handle_acp_session_close(OutboxSender outbox, Json request) {
  auto head = read_agent_conversation(outbox, kSessionClosedAction, request);
  if (!head) co_return;
  auto found = co_await find_running_agent(head->agent);
  if (!found) {
    send_acp_error_reply(outbox, kSessionClosedAction, head->request_id, found.error());
    co_return;
  }
  const RuntimePtr agent = std::move(*found);
  // The close's boolean result goes back as "closed"; a failure goes back as its error text.
  Result<bool> closed = co_await acp::close_session_request(agent, head->conversation_id);
  if (!closed) {
    send_acp_error_reply(outbox, kSessionClosedAction, head->request_id, closed.error());
    co_return;
  }
  Json reply = build_reply_base(kSessionClosedAction, head->request_id, head->agent, head->conversation_id);
  reply["closed"] = *closed;
  send_agent_reply(outbox, kSessionClosedAction, reply);
}

rt::Task<void> handle_acp_config_get(OutboxSender outbox, Json request) {
  auto head = read_agent_conversation(outbox, kConfigAction, request);
  if (!head) co_return;
  auto found = co_await find_running_agent(head->agent);
  if (!found) {
    // A failed agent lookup becomes the text alternative, so it is answered without an error code.
    send_config_reply(outbox, *head, found.error());
    co_return;
  }
  const RuntimePtr agent = std::move(*found);
  SessionLookup lookup = co_await conversation_session(agent, head->conversation_id);
  ConfigOutcome outcome = NoSession{};
  // A lookup that found no session leaves the outcome as NoSession, which becomes the coded
  // missing-session error.
  if (auto* error = std::get_if<std::string>(&lookup)) {
    outcome = std::move(*error);
  } else if (auto* session = std::get_if<SessionPtr>(&lookup)) {
    if (auto failure = session_failure(**session)) {
      outcome = std::move(*failure);
    } else {
      outcome = read_session_reply_info(*agent, (*session)->identity.session_id);
    }
  }
  send_config_reply(outbox, *head, std::move(outcome));
}

namespace {

// Steps of acp_config_set once the agent was found and a permit taken: the session, its gate,
// the open, the setting, the record and the dossier.
rt::Task<ConfigOutcome> change_session_setting(const RuntimePtr& agent, const std::string& conversation,
                                               const acp::SessionSetting& setting) {
  SessionLookup lookup = co_await conversation_session(agent, conversation);
  if (auto* error = std::get_if<std::string>(&lookup)) co_return std::move(*error);
  if (std::holds_alternative<NoSession>(lookup)) co_return NoSession{};
  const SessionPtr session = std::get<SessionPtr>(std::move(lookup));

  // The settings gate is held until the coroutine returns, so set requests on one session run one
  // at a time through the dossier write.
  auto gate = co_await session->settings_gate.lock();
  Status opened = co_await acp::open_session(agent, session);
  if (!opened) co_return std::move(opened).error();
  Status applied = co_await acp::apply_session_settings(agent, session->identity.session_id, setting);
  if (!applied) co_return std::move(applied).error();
  record_applied_setting(*agent, *session, setting);

  // The dossier is recorded only for the session the conversation still names: a close that
  // came first wins, one that comes later waits for this record.
  auto bindings = co_await agent->sessions.bindings.mutex.lock();
  auto found = agent->sessions.bindings.entries.find(conversation);
  // Comparing session pointers means that a rebinding to a different session also counts as
  // closed.
  if (found == agent->sessions.bindings.entries.end() || found->second->session() != session) {
    co_return std::string(kClosedDuringConfiguration);
  }
  Status recorded = co_await acp::record_session_dossier(agent, conversation, session);
  if (!recorded) {
    // A failed dossier write blocks the session, so later get requests report this error through
    // session_failure.
    session->set_block(acp::SessionBlock{acp::SessionBlock::Kind::Blocked, recorded.error()});
    co_return std::move(recorded).error();
  }
  co_return read_session_reply_info(*agent, session->identity.session_id);
}

}  // namespace

rt::Task<void> handle_acp_config_set(OutboxSender outbox, Json request) {
  auto head = read_agent_conversation(outbox, kConfigAction, request);
  if (!head) co_return;
  auto setting = read_config_setting(request);
  if (!setting) {
    send_acp_error_reply(outbox, kConfigAction, head->request_id, setting.error(), kConfigInvalid);
    co_return;
  }
  auto found = co_await find_running_agent(head->agent);
  if (!found) {
    send_config_reply(outbox, *head, found.error());
    co_return;
  }
  const RuntimePtr agent = std::move(*found);
  // As in session open, the outcome stays the capacity error unless a permit is taken.
  ConfigOutcome outcome = std::string(acp::kManagementCapacityExceeded);
  {
    auto permit = take_management_permit(*agent);
    if (permit) outcome = co_await change_session_setting(agent, head->conversation_id, *setting);
  }
  send_config_reply(outbox, *head, std::move(outcome));
}

rt::Task<void> handle_acp_config_options(OutboxSender outbox, Json request) {
  auto head = read_request_agent(outbox, kConfigOptionsAction, request);
  if (!head) co_return;
  auto found = co_await find_running_agent(head->agent);
  if (!found) {
    send_acp_error_reply(outbox, kConfigOptionsAction, head->request_id, found.error());
    co_return;
  }
  const RuntimePtr agent = std::move(*found);

  Result<std::optional<acp::SessionConfig>> reported = Err(std::string(acp::kManagementCapacityExceeded));
  bool probed = false;
  {
    auto permit = take_management_permit(*agent);
    if (permit) {
      // The last config any session of the agent recorded is used. Only when there is none is a
      // session bound for the fixed probe conversation.
      reported = agent->sessions.sessions.last_recorded();
      if (!*reported) {
        probed = true;
        const std::string probe(acp::kConfigProbeConversation);
        auto bound = co_await acp::bind_conversation_session(agent, probe, acp::SessionOpenRequest{}, true);
        if (!bound) {
          reported = Err(std::move(bound).error());
        } else {
          bound = Err(std::string());  // the probe's session is not held past its opening
          // The config is read again after the probe's bind. If it is still empty, the reply
          // carries neither options nor modes.
          reported = agent->sessions.sessions.last_recorded();
          // A probe that will not close is only logged; the reply still goes out with what was
          // read.
          Result<bool> closed = co_await acp::close_session_request(agent, probe);
          if (!closed) {
            static auto log = log::logger("dorv_edge_core::acp::agent::settings");
            log->warn("acp: '{}' would not close the config probe session: {}", agent->id, closed.error());
          }
        }
      }
    }
  }
  if (!reported) {
    send_acp_error_reply(outbox, kConfigOptionsAction, head->request_id, reported.error());
    co_return;
  }
  // This reply is built by hand because it names no conversation, so it carries no protocol flags.
  Json reply = Json::object();
  reply["action"] = kConfigOptionsAction;
  reply["request_id"] = head->request_id;
  reply["agent"] = head->agent;
  if (*reported) {
    if ((*reported)->config_options) reply["config_options"] = *(*reported)->config_options;
    if ((*reported)->modes) reply["modes"] = *(*reported)->modes;
  }
  // probed is true whenever this answer bound a probe session, even if nothing was recorded
  // afterwards.
  reply["probed"] = probed;
  send_agent_reply(outbox, kConfigOptionsAction, reply);
}

}  // namespace dorv::edge::ws::agents
