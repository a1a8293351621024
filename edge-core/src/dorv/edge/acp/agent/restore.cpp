/*
 * Opens a conversation's session. It loads the conversation's dossier on the blocking pool, then
 * restores the retired session from it, opens a fresh session when the open is explicit, or fails
 * with the context-lost text. A dossier restore runs its checks first: session id, the previous
 * process group through a time-limited scan unless this instance wrote the dossier, roots and
 * profile. It then rewrites the dossier with the current process, instance and adapter version,
 * stores it under the binding table's lock, builds and registers a session record and loads it
 * into the agent. Publication takes that lock again, so a binding closed or replaced meanwhile has
 * its session closed. The file also builds and stores dossiers of live sessions, and reloads a
 * released session through session/load before setting its settings again.
 */
#include "dorv/edge/acp/agent/restore.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/edge/acp/agent/close.hpp"
#include "dorv/edge/acp/agent/dossiers.hpp"
#include "dorv/edge/acp/agent/sessions.hpp"
#include "dorv/edge/acp/agent/settings.hpp"
#include "dorv/edge/acp/process_group.hpp"
#include "dorv/edge/acp/restart.hpp"

namespace dorv::edge::acp {

namespace {

// A function-local static, so the logger is made once on the first call and the returned reference
// stays valid afterwards.
const std::shared_ptr<spdlog::logger>& restore_log() {
  static const auto logger = log::logger("dorv_edge_core::acp::agent::restore");
  return logger;
}
const std::shared_ptr<spdlog::logger>& opening_log() {
  static const auto logger = log::logger("dorv_edge_core::acp::agent::opening");
  return logger;
}

// The adapter info a session's usage identity carries: the label when it is 1..1024 bytes.
std::optional<std::string> usage_adapter_info(const std::optional<std::string>& label) {
  // Boundaries: an absent or empty label gives nothing, a 1024-byte label is kept, and a 1025-byte
  // one gives nothing.
  if (!label || label->empty() || label->size() > 1024) return std::nullopt;
  return label;
}

// The inspection's answer once the blocking worker has one. The worker may outlive the wait
// (a scan cannot be interrupted); it then writes into this shared box, which nobody reads.
struct InspectionBox {
  std::mutex mutex;
  std::optional<Result<bool>> answer;
  rt::AsyncEvent done;
};

// Whether the previous process group still has a live member, within the 3-second limit on
// the agent's clock: nothing when the limit passed first.
rt::Task<std::optional<Result<bool>>> inspect_previous_group(const AgentRuntime& agent, std::uint32_t group) {
  // The box is shared by the worker and this coroutine, so it outlives whichever of them finishes
  // first, even when the deadline passes before the scan ends.
  auto box = std::make_shared<InspectionBox>();
  // The scan is captured by value into the worker, so the worker does not refer to `agent` after
  // this coroutine returns.
  PreviousGroupScan scan = previous_group_scan_of(agent.seams);
  boost::asio::post(rt::blocking_pool(), [box, scan, group] {
    Result<bool> answer = false;
    try {
      answer = scan(group);
    } catch (const std::exception& error) {
      // An exception from the scan becomes an error result, so nothing propagates out of the
      // blocking pool's task.
      answer = Err(fmt::format("acp_session_restore_failed: {}", error.what()));
    }
    {
      // The answer is written under the mutex before `done` is set, so a waiter that sees the
      // event always finds it present.
      std::lock_guard lock(box->mutex);
      box->answer = std::move(answer);
    }
    box->done.set();
  });
  std::shared_ptr<AcpClock> clock = session_clock(agent);
  // The deadline is taken from the agent's clock (`session_clock`), not the system clock, and is
  // fixed before the wait starts.
  const AcpClock::time_point deadline = clock->now() + kPreviousProcessInspectionLimit;
  auto done = box->done.wait();
  auto raced = before_deadline(*clock, deadline, std::move(done));
  // `answered` is false when the deadline came before the worker's event.
  const bool answered = co_await std::move(raced);
  if (!answered) co_return std::nullopt;
  // The same mutex as the worker's write; after a true `answered` the box always holds a value,
  // which is moved out.
  std::lock_guard lock(box->mutex);
  co_return std::move(box->answer);
}

// A request raced against `limit` on the agent's clock: nothing when the limit passed first.
rt::Task<std::optional<Result<Json>>> request_within_limit(const AgentRuntime& agent, std::string_view method,
                                                           const Json& params, std::chrono::seconds limit) {
  std::shared_ptr<AcpClock> clock = session_clock(agent);
  const AcpClock::time_point deadline = clock->now() + limit;
  auto waiter = start_request(agent.connection, method, params);
  // A request that cannot even start yields its error as an answer rather than nothing, so callers
  // tell a failure apart from a timeout.
  if (!waiter) co_return Result<Json>(Err(waiter.error()));
  auto answer = await_response(*waiter);
  auto raced = before_deadline(*clock, deadline, std::move(answer));
  // Nothing when the deadline on the agent's clock passes before the response arrives.
  co_return co_await std::move(raced);
}

// Takes the agent out of service after `reason` (the restart policy).
rt::Task<void> hand_to_restart(const std::shared_ptr<AgentRuntime>& agent, const std::string& reason) {
  // Named first: no temporary inside the co_await (g++ 12 can destroy those twice).
  auto restart = run_schedule_restart(agent->seams, agent, reason);
  co_await std::move(restart);
}

// The checks of a retired session's dossier before anything is stored or sent; the first
// refusal is the answer.
rt::Task<Status> check_retired_dossier(const std::shared_ptr<AgentRuntime>& agent, const journal::Dossier& dossier) {
  AgentSessions& sessions = agent->sessions;
  // An empty id or one longer than kMaxSessionIdBytes is refused before any process inspection.
  if (dossier.id.empty() || dossier.id.size() > kMaxSessionIdBytes) co_return Err(std::string(kInvalidNativeSessionId));

  // The previous process is the current one only when the same instance wrote the dossier and
  // the agent can load it; otherwise it must be gone, tools included.
  const bool same_instance = sessions.supports_load && dossier.instance && *dossier.instance == sessions.instance_tag;
  if (!same_instance) {
    // The field is unsigned, so this rejects only process id 0.
    if (dossier.process_id < 1) co_return Err(std::string(kInvalidPriorProcessId));
    std::optional<Result<bool>> alive = co_await inspect_previous_group(*agent, dossier.process_id);
    // Three outcomes of the scan are told apart in order: no answer in time, a scan error (its own
    // text), and a live member.
    if (!alive) co_return Err(std::string(kPreviousInspectionTimedOut));
    if (!*alive) co_return Err(alive->error());
    if (**alive) co_return Err(std::string(kPreviousProcessAlive));
  }

  // The working and additional directories are identified again and compared with the identities
  // recorded in the dossier; that error is returned unchanged.
  if (auto roots = check_roots_unchanged(dossier.opened.cwd, dossier.opened.additional, dossier.roots); !roots) {
    co_return roots;
  }
  // A present value is the profile check's refusal text; none means accepted.
  if (auto refusal = run_profile_check(agent->seams, agent->config, dossier.opened.cwd)) {
    co_return Err(std::move(*refusal));
  }
  // Checked last because restore_from_dossier dereferences the agent's process id right after
  // these checks pass.
  if (!agent->process_id) co_return Err(std::string(kMissingAgentProcessId));
  co_return Status{};
}

// Restores a retired session from its dossier (steps after the dossier was loaded).
rt::Task<OpeningCell::Outcome> restore_from_dossier(const std::shared_ptr<AgentRuntime>& agent,
                                                    const std::string& conversation, journal::Dossier& dossier,
                                                    const std::shared_ptr<ConversationBinding>& binding) {
  AgentSessions& sessions = agent->sessions;
  // Every check runs before the dossier is changed, stored or sent, so a refused restore leaves
  // the stored dossier as it was.
  if (auto checked = co_await check_retired_dossier(agent, dossier); !checked) co_return Err(checked.error());

  // The dossier now names the process and adapter that serve the conversation.
  dossier.process_id = static_cast<std::uint32_t>(*agent->process_id);
  dossier.instance = sessions.instance_tag;
  dossier.adapter_version = adapter_version_of(sessions.adapter_label);
  {
    // The table lock is held across the store, so a conversation closed or rebound meanwhile never
    // gets its dossier rewritten.
    auto table = co_await sessions.bindings.mutex.lock();
    auto entry = sessions.bindings.entries.find(conversation);
    if (entry == sessions.bindings.entries.end() || entry->second != binding) {
      co_return Err(std::string(kClosedWhileOpening));
    }
    // Captures are by value, so the blocking store works on its own copies of the agent pointer,
    // conversation name and dossier.
    auto store = [agent, conversation, dossier] { return store_context_dossier(*agent, conversation, dossier); };
    Status stored = co_await rt::run_blocking(std::move(store));
    if (!stored) co_return Err(stored.error());
  }

  // The identity keeps the dossier's session id but gets a fresh result id, and the record starts
  // in the Restored block state.
  auto session = session_from_dossier(*agent, dossier);
  if (!session) co_return Err(session.error());
  const SessionIdentity& identity = (*session)->identity;
  journal::SessionUsage usage{identity.session_id, identity.result_id, std::nullopt,
                              usage_adapter_info(sessions.adapter_label), std::nullopt};
  // The session is entered in the agent's session table with the dossier's stored config before it
  // is opened.
  sessions.sessions.register_session(identity.session_id, dossier.opened.cwd, dossier.opened.additional,
                                     dossier.config, std::move(usage));

  Status loaded = co_await open_session(agent, *session);
  // A failed open is only logged; the record is still returned so that restore_session publishes
  // it with whatever block state it carries.
  if (!loaded) restore_log()->warn("acp: restoration retained in blocked state: {}", loaded.error());
  co_return std::move(*session);
}

}  // namespace

bool conversation_keeps_dossier(std::string_view conversation) {
  // Example: "request:42" and kConfigProbeConversation give false; any other name gives true.
  return !conversation.starts_with("request:") && conversation != kConfigProbeConversation;
}

Result<std::optional<journal::Dossier>> build_session_dossier(const AgentRuntime& agent, std::string_view conversation,
                                                              const SessionRecord& session,
                                                              std::optional<std::string> briefing) {
  using Built = std::optional<journal::Dossier>;
  // Nothing, not an error, for a conversation that keeps no dossier; the process id is checked
  // only after this.
  if (!conversation_keeps_dossier(conversation)) return Built();
  if (!agent.process_id) return Err(std::string(kMissingAgentProcessId));
  const AgentSessions& sessions = agent.sessions;
  journal::Dossier dossier;
  dossier.id = session.identity.session_id;
  dossier.process_id = static_cast<std::uint32_t>(*agent.process_id);
  dossier.opened = {session.cwd, session.additional_directories, session.mcp_servers};
  dossier.roots = session.roots;
  dossier.applied = session.applied_settings();
  dossier.briefing = std::move(briefing);
  // The config last registered in the session table for this id, or a default one when the id is
  // not registered.
  dossier.config = sessions.sessions.lookup_session_config(session.identity.session_id).value_or(SessionConfig{});
  // The instance tag and adapter version written here are what check_retired_dossier compares on a
  // later restore.
  dossier.instance = sessions.instance_tag;
  dossier.adapter_version = adapter_version_of(sessions.adapter_label);
  dossier.system_prompt = session.system_prompt;
  return Built(std::move(dossier));
}

rt::Task<Status> record_session_dossier(const std::shared_ptr<AgentRuntime>& agent, const std::string& conversation,
                                        const std::shared_ptr<SessionRecord>& session) {
  // Without a journal nothing is retained, so nothing is asked of the agent either.
  if (!conversation_keeps_dossier(conversation) || !agent->sessions.journal) co_return Status{};
  std::optional<std::string> briefing;
  {
    // The briefing is copied under the session's state lock and the lock is released before the
    // dossier is built and stored.
    auto state = co_await session->state_lock.lock();
    briefing = session->briefing;
  }
  auto built = build_session_dossier(*agent, conversation, *session, std::move(briefing));
  if (!built) co_return Err(built.error());
  // A conversation that keeps no dossier counts as recorded.
  if (!*built) co_return Status{};
  // The built dossier is moved into the blocking task, not copied.
  auto store = [agent, conversation, dossier = std::move(**built)] {
    return store_context_dossier(*agent, conversation, dossier);
  };
  co_return co_await rt::run_blocking(std::move(store));
}

Status restore_retired_session(const AgentRuntime& agent, const ConversationBinding& binding) {
  std::shared_ptr<SessionRecord> session = binding.session();
  // No session or no journal means nothing to retain, which is success.
  if (!session || !agent.sessions.journal) return {};
  // Nobody but the binding holds the session (the give-up rule), so its briefing is read as is.
  auto built = build_session_dossier(agent, binding.conversation, *session, session->briefing);
  if (!built) return Err(built.error());
  if (!*built) return {};
  // The store runs on the calling thread, unlike record_session_dossier, which goes through the
  // blocking pool.
  return store_context_dossier(agent, binding.conversation, **built);
}

Result<std::shared_ptr<SessionRecord>> session_from_dossier(const AgentRuntime& agent,
                                                            const journal::Dossier& dossier) {
  const AgentSessions& sessions = agent.sessions;
  // Validates the id (empty or over the byte limit is refused) and draws the new result id from
  // the agent's random source.
  auto identity = make_session_identity(dossier.id, sessions.random);
  if (!identity) return Err(identity.error());
  // The created and last-use times both come from the agent's clock at this call.
  return std::make_shared<SessionRecord>(std::move(*identity), dossier.opened.cwd, dossier.opened.additional,
                                         dossier.opened.mcp_servers, dossier.roots, dossier.briefing,
                                         dossier.system_prompt, dossier.applied,
                                         SessionBlock{SessionBlock::Kind::Restored, {}}, session_clock(agent)->now());
}

rt::Task<Status> restore_released_session(const std::shared_ptr<AgentRuntime>& agent,
                                          const std::shared_ptr<SessionRecord>& session) {
  AgentSessions& sessions = agent->sessions;
  // Roots, then profile, then load support are checked before anything is sent; the first refusal
  // is the result.
  if (auto roots = check_roots_unchanged(session->cwd, session->additional_directories, session->roots); !roots) {
    co_return roots;
  }
  if (auto refusal = run_profile_check(agent->seams, agent->config, session->cwd)) co_return Err(std::move(*refusal));
  if (!sessions.supports_load) co_return Err(std::string(kNoSessionLoad));

  SessionOpenParams params{session->cwd, session->additional_directories, session->mcp_servers, std::nullopt};
  // The system prompt goes into `_meta` as an append only when the session has one; otherwise meta
  // stays empty.
  if (session->system_prompt) params.meta = Json{{"systemPrompt", {{"append", *session->system_prompt}}}};
  const Json load_params = session_load_params(params, session->identity.session_id);
  std::optional<Result<Json>> answer =
      co_await request_within_limit(*agent, "session/load", load_params, kSessionLoadTimeLimit);
  // A timeout and a request failure both get the agent's detail appended, but only the timeout
  // gets the fixed kSessionLoadTimedOut text.
  if (!answer) co_return Err(append_agent_detail(std::string(kSessionLoadTimedOut), agent->detail.get()));
  if (!*answer) co_return Err(append_agent_detail(std::move(*answer).error(), agent->detail.get()));

  // What the agent reports now, each part kept from before when it says nothing of it.
  const std::string& session_id = session->identity.session_id;
  SessionConfig previous = sessions.sessions.lookup_session_config(session_id).value_or(SessionConfig{});
  // Example: a response with "modes" but no "configOptions" keeps the new modes and takes config
  // options from the previous registration.
  SessionConfig merged{optional_member(**answer, "configOptions"), optional_member(**answer, "modes")};
  if (!merged.config_options) merged.config_options = std::move(previous.config_options);
  if (!merged.modes) merged.modes = std::move(previous.modes);
  journal::SessionUsage usage{session_id, session->identity.result_id, std::nullopt,
                              usage_adapter_info(sessions.adapter_label), std::nullopt};
  // Registration replaces any existing entry for this id and also becomes the table's last
  // recorded config.
  sessions.sessions.register_session(session_id, session->cwd, session->additional_directories, std::move(merged),
                                     std::move(usage));

  // Settings are set again one at a time in the order settings_to_restore gives; the first failure
  // ends the restore, so later settings stay unset.
  for (const SessionSetting& setting : settings_to_restore(session->applied_settings())) {
    Status applied = co_await apply_session_settings(agent, session_id, setting);
    if (!applied) {
      // The failure names "mode" for a mode setting, else the setting's id, e.g. "could not
      // restore mode: <error>".
      co_return Err(fmt::format("could not restore {}: {}",
                                setting.kind == SessionSetting::Kind::Mode ? std::string("mode") : setting.id,
                                applied.error()));
    }
  }
  co_return Status{};
}

rt::Task<void> restore_session(std::shared_ptr<AgentRuntime> agent, std::string conversation,
                               SessionOpenRequest request, bool explicit_open,
                               std::shared_ptr<ConversationBinding> binding, PermitPool::Permit permit) {
  // On destruction the guard settles the cell with the opener-stopped text; OpeningCell::settle
  // keeps an earlier outcome, so this text only lands when nothing was published first.
  OpeningGuard guard(binding);
  AgentSessions& sessions = agent->sessions;

  // The outcome when no dossier exists and the open is not explicit.
  OpeningCell::Outcome outcome = Err(std::string(kContextLost));
  auto load = [agent, conversation, explicit_open] { return load_context_dossier(*agent, conversation, explicit_open); };
  // Loading the dossier is blocking work, so it runs on the blocking pool.
  Result<std::optional<journal::Dossier>> dossier = co_await rt::run_blocking(std::move(load));
  if (!dossier) {
    outcome = Err(dossier.error());
  } else if (*dossier) {
    outcome = co_await restore_from_dossier(agent, conversation, **dossier, binding);
  } else if (explicit_open) {
    // With no dossier, only an explicit open starts a new session; an implicit one keeps the
    // context-lost error.
    outcome = co_await open_fresh_session(agent, request);
  }

  // Publication, under the binding table's lock so that a close cannot come in between.
  auto table = co_await sessions.bindings.mutex.lock();
  auto entry = sessions.bindings.entries.find(conversation);
  // The binding must still be the one stored for this conversation; a close or rebind while
  // opening fails this test.
  if (entry != sessions.bindings.entries.end() && entry->second == binding) {
    // A session already Blocked is published as is, without a dossier record.
    if (outcome && (*outcome)->block().kind != SessionBlock::Kind::Blocked) {
      Status recorded = co_await record_session_dossier(agent, conversation, *outcome);
      // A failed record does not fail the open: the session is published blocked with the record
      // error.
      if (!recorded) (*outcome)->set_block(SessionBlock{SessionBlock::Kind::Blocked, recorded.error()});
    }
    settle_opening(binding->cell, std::move(outcome));
    // Unlocked only after settle_opening, so no close can slip in between the binding check and
    // publication.
    table.unlock();
  } else {
    // Unlocked before closing, so the close and any restart run without holding the binding table.
    table.unlock();
    // Closed meanwhile: the agent may hold a session nobody will use.
    if (outcome) {
      Status closed = co_await close_session(agent, *outcome);
      if (!closed) {
        opening_log()->warn("acp: closing retired session failed: {}", closed.error());
        // A session that cannot be closed may still be held by the agent, so the agent is taken
        // out of service.
        co_await hand_to_restart(agent, closed.error());
      }
    }
    // The published text is always kClosedWhileOpening here, even when the outcome was already a
    // failure.
    settle_opening(binding->cell, Err(std::string(kClosedWhileOpening)));
  }
  // Set in both branches, and only after the cell is settled.
  binding->go_ahead.set();
  (void)permit;
}

}  // namespace dorv::edge::acp
