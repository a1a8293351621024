/*
 * Builds the `session/prompt` parameters, reads the model a session reports from its config
 * options, and dispatches a turn's prompt in three ordered steps. It first installs the turn's
 * update sink and owner handle on the session record, then, in one hold of the session table,
 * checks the session's identity and usage and marks the turn's journal entry started, and only
 * then sends the request and records the session id on the turn. `TurnRegistration` undoes the
 * first step on any early return, but only while the record still names this turn's owner.
 */
#include "dorv/edge/acp/turn/dispatch.hpp"

#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/journal/usage.hpp"

namespace dorv::edge::acp {

namespace {

// Upper bound on the model text: 256 bytes are kept, 257 give no model.
constexpr std::size_t kMaxModelBytes = 256;

const Json* text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  // Yields a pointer into `object`, valid only while that JSON is alive and unchanged; a present
  // member that is not a string counts as missing.
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

Json session_prompt_params(const PromptRequest& request) {
  Json params = Json::object();
  params["sessionId"] = request.session_id;
  params["prompt"] = content_blocks_value(request.prompt);
  // `_meta` is copied as given; no type check happens here.
  if (request.meta) params["_meta"] = *request.meta;
  return params;
}

TurnRegistration::TurnRegistration(std::string session_id, std::shared_ptr<AgentRuntime> table_owner,
                                   std::shared_ptr<const void> owner)
    : session_id_(std::move(session_id)), table_owner_(std::move(table_owner)), owner_(std::move(owner)) {}

TurnRegistration::~TurnRegistration() {
  // A moved-from registration has an empty `table_owner_`, so only the last holder of a
  // registration clears the record.
  if (!table_owner_) return;
  // The sink is released after the table's lock: whatever it holds is dropped outside it.
  std::shared_ptr<TurnUpdateSink> released = table_owner_->sessions.sessions.with_entries(
      [&](auto& entries) -> std::shared_ptr<TurnUpdateSink> {
        auto it = entries.find(session_id_);
        // A later turn that registered on the same session has replaced the owner handle, so its
        // sink and active turn are left alone.
        if (it == entries.end() || it->second.owner != owner_) return nullptr;
        it->second.owner.reset();
        it->second.active_turn.reset();
        // The sink leaves the lambda and is destroyed with `released` at the end of the
        // destructor, after `with_entries` has let go of the table.
        return std::exchange(it->second.update_sink, nullptr);
      });
}

std::optional<std::string> current_model(const std::optional<Json>& config_options) {
  if (!config_options || !config_options->is_array()) return std::nullopt;
  const Json* chosen = nullptr;
  for (const auto& option : *config_options) {
    if (!option.is_object()) continue;
    const Json* category = text_member(option, "category");
    // First pass: the first object whose `category` is the text "model"; a matching `id` is
    // considered only when no option has that category.
    if (category && category->get_ref<const std::string&>() == "model") {
      chosen = &option;
      break;
    }
  }
  if (!chosen) {
    for (const auto& option : *config_options) {
      if (!option.is_object()) continue;
      const Json* id = text_member(option, "id");
      if (id && id->get_ref<const std::string&>() == "model") {
        chosen = &option;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  const Json* value = text_member(*chosen, "currentValue");
  if (!value) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  // An empty value or one longer than `kMaxModelBytes` reports no model rather than a cut one.
  if (text.empty() || text.size() > kMaxModelBytes) return std::nullopt;
  return text;
}

DispatchOutcome send_session_prompt(TurnControl& control, const std::string& session_id, TurnContext context) {
  std::lock_guard inflight(control.inflight_mutex);
  if (turn_stop_requested(control)) {
    // Dropping the sink reference here leaves the turn's sink with no holder on this path, since
    // nothing was registered.
    context.update_sink.reset();
    return DispatchStopping{};
  }
  SessionTable& table = context.runtime->sessions.sessions;

  // Register: the session's updates go to this turn's sink from now on.
  std::shared_ptr<TurnUpdateSink> previous_sink;
  std::shared_ptr<const void> previous_owner;
  table.with_entries([&](auto& entries) {
    // `try_emplace` creates the record when the session has none, so the install never fails; the
    // sink and owner it had are swapped out.
    auto [it, inserted] = entries.try_emplace(session_id);
    previous_sink = std::exchange(it->second.update_sink, context.update_sink);
    previous_owner = std::exchange(it->second.owner, context.owner);
  });
  previous_sink.reset();
  // The replaced sink and owner are dropped after `with_entries` returned, outside the table's
  // lock.
  previous_owner.reset();
  // Built only after the install, so every failure return below removes the registration through
  // its destructor; on success it moves into the returned `PromptWaiter`.
  TurnRegistration registration(session_id, context.runtime, context.owner);

  // Identity, model, validation, the journal's start record and the active turn: one hold of
  // the table, with the journal's lock inside it.
  std::optional<std::string> failure = table.with_entries([&](auto& entries) -> std::optional<std::string> {
    auto it = entries.find(session_id);
    // The record can be gone between the two holds of the table, since the first hold was
    // released.
    if (it == entries.end()) return std::string(kSessionNotTracked);
    AgentSession& record = it->second;
    if (!record.usage) return std::string(kSessionIdentityMissing);
    // The model is recomputed at each dispatch from the current config, before validation, so the
    // check and the journal see the same value.
    record.usage->model = current_model(record.config.config_options);
    if (!journal::session_usage_is_valid(*record.usage)) return std::string(kUsageInvalid);
    if (!context.journal) return std::string(kTurnDisappeared);
    const journal::SessionUsage usage = *record.usage;
    // One timestamp for the started mark, read before the journal update runs.
    const std::uint64_t now = context.journal->now_ms();
    Result<bool> recorded = context.journal->update([&](journal::StateEdit& edit) {
      for (const auto& entry : edit.entries()) {
        // Only an entry that has not ended and carries this turn's result id is marked; returning
        // false means none was found.
        if (!entry.ended && entry.result_id == context.result_id) {
          journal::Entry& open = edit.entry(entry);
          open.started = now;
          open.session = usage;
          return true;
        }
      }
      return false;
    });
    // A failed journal write returns its own error text; the record's active turn stays unset.
    if (!recorded) return std::move(recorded).error();
    if (!*recorded) return std::string(kTurnDisappeared);
    // The active turn is set only after the journal confirms the start.
    record.active_turn = ActiveTurn{context.journal, context.result_id};
    return std::nullopt;
  });
  if (failure) return std::move(*failure);

  // Taken before the send, this wall-clock instant later opens the window in which native usage is
  // looked up.
  const std::uint64_t dispatched_at_ms = journal::unix_time_ms();
  Result<ResponseWaiter> waiter =
      start_request(context.runtime->connection, "session/prompt", session_prompt_params(context.request));
  // A send failure returns its text; the journal entry stays started and the registration is taken
  // back when `registration` is destroyed.
  if (!waiter) return std::move(waiter).error();
  // Written while `inflight_mutex` is still held, so a cancel blocked on that mutex then finds the
  // session id and sends `session/cancel`.
  control.inflight_session.state = session_id;
  return PromptWaiter{std::move(*waiter), std::move(registration), dispatched_at_ms};
}

}  // namespace dorv::edge::acp
