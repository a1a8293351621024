// The records of an agent's sessions and the tables a running agent keeps of them.
//
// - `SessionRecord`: one conversation's agent-side session, shared by its binding, the turn
//   that uses it and whoever configures it. Its block state says whether the agent holds it
//   (fresh), whether it must be loaded into the agent again (restored, "released"), or why every
//   use is refused (blocked, "failed", sticky).
// - `ConversationBinding`: a conversation's entry in the agent's binding table (the table of
//   openings). Its opening cell goes once from pending to opened (the session) or failed (a
//   text); every caller that needs the conversation's session waits on it.
// - `AgentSession`: what the agent reported for one session id (configuration options, modes,
//   the usage identity), in the agent's session table.
// - `AgentSessions`: the block of an `AgentRuntime` that sessions use: what the start path told
//   about the agent, and the binding table, the session table and the opening permits.
//
// Lock order, everywhere: the binding table, then a session's own locks (state, settings,
// block, use), then the session table, then a journal. The plain mutexes here are held only
// to read or replace a value, never across a wait; the binding table's and a session's state
// lock are asynchronous and may be held across one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/acp/agent/roots.hpp"
#include "dorv/edge/acp/clock.hpp"
#include "dorv/edge/acp/permit_pool.hpp"
#include "dorv/edge/acp/proto/session_open.hpp"
#include "dorv/edge/acp/random.hpp"
#include "dorv/edge/acp/requests.hpp"
#include "dorv/edge/acp/turn/update_sink.hpp"
#include "dorv/edge/journal/journal.hpp"
#include "dorv/edge/journal/usage.hpp"

namespace dorv::edge::acp {

inline constexpr std::size_t kMaxSessionIdBytes = 256;
inline constexpr std::size_t kMaxBindings = 128;
// How many sessions of one agent may be opening at once.
inline constexpr std::size_t kOpeningPermits = 8;

inline constexpr std::string_view kSessionIdInvalid = "acp_session_identity_invalid: session ID must be 1..256 bytes";

// A session id with a fresh result identity (its epoch, 32 hex digits).
struct SessionIdentity {
  std::string session_id;
  std::string result_id;
  bool operator==(const SessionIdentity&) const = default;
};

// The session id must be 1..256 bytes (`kSessionIdInvalid`); a failing random source gives
// "ACP result identity: {}".
Result<SessionIdentity> make_session_identity(std::string_view session_id, const RandomFill& fill = system_random_fill);

// What the agent last reported for a session; a JSON null counts as absent.
struct SessionConfig {
  std::optional<Json> config_options;
  std::optional<Json> modes;
  bool operator==(const SessionConfig&) const = default;
};

// The settings applied to a conversation's session: a mode and the options by config id
// (ascending, byte order), each option a value object such as {"value": …}.
struct Applied {
  std::optional<std::string> mode;
  std::map<std::string, Json, std::less<>> options;
  bool operator==(const Applied&) const = default;
};

// fresh: the agent holds the session ("ready"); restored: it must be loaded into the agent
// before its next use ("released"); blocked: every use is refused with `text` ("failed").
struct SessionBlock {
  enum class Kind { Fresh, Restored, Blocked };
  Kind kind = Kind::Fresh;
  std::string text;
  bool operator==(const SessionBlock&) const = default;
};

class SessionRecord {
 public:
  using time_point = AcpClock::time_point;

  SessionRecord(SessionIdentity identity, std::string cwd, std::vector<std::string> additional_directories,
                std::vector<McpServer> mcp_servers, std::vector<Identity> roots, std::optional<std::string> briefing,
                std::optional<std::string> system_prompt, Applied applied, SessionBlock block, time_point now);
  SessionRecord(const SessionRecord&) = delete;
  SessionRecord& operator=(const SessionRecord&) = delete;

  const SessionIdentity identity;
  const std::string cwd;
  const std::vector<std::string> additional_directories;
  const std::vector<McpServer> mcp_servers;
  const std::vector<Identity> roots;
  const std::optional<std::string> system_prompt;
  const time_point created;

  // Held by a turn across building and dispatching its prompt; guards `briefing`.
  rt::AsyncMutex state_lock;
  std::optional<std::string> briefing;
  // Held by one configuration change of the session from its start to its end, so that
  // changes of one session never interleave.
  rt::AsyncMutex settings_gate;

  Applied applied_settings() const;
  void record_applied(const std::function<void(Applied&)>& change);

  SessionBlock block() const;
  void set_block(SessionBlock block);
  // Replaces the block state only while it is `expected` (a compare-and-set); returns the state found.
  SessionBlock exchange_block_if(SessionBlock::Kind expected, SessionBlock next);
  // Replaces the block state whatever it is; returns the state found.
  SessionBlock replace_block(SessionBlock next);

  time_point last_use() const;
  void touch(time_point now);

 private:
  mutable std::mutex settings_mutex_;
  Applied applied_;
  mutable std::mutex block_mutex_;
  SessionBlock block_;
  mutable std::mutex use_mutex_;
  time_point last_use_;
};

// Marks a session as released: the agent no longer holds it and the next use must load it.
void mark_session_released(SessionRecord& session);

// A conversation's opening: pending, then opened or failed, once.
class OpeningCell {
 public:
  using Outcome = Result<std::shared_ptr<SessionRecord>>;

  // Stores the outcome only while pending (version advances, waiters wake); true when stored.
  bool settle(Outcome outcome);
  // Nothing while pending.
  std::optional<Outcome> outcome() const;
  std::shared_ptr<SessionRecord> opened() const;
  std::uint64_t version() const;
  // Resumes once the cell holds an outcome.
  rt::Task<void> settled() { co_await settled_.wait(); }
  // Reads the opened session in place (no new reference), for the give-up rule.
  template <class F>
  auto with_opened(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(std::holds_alternative<std::shared_ptr<SessionRecord>>(state_)
                 ? &std::get<std::shared_ptr<SessionRecord>>(state_)
                 : static_cast<const std::shared_ptr<SessionRecord>*>(nullptr));
  }

 private:
  mutable std::mutex mutex_;
  std::variant<std::monostate, std::shared_ptr<SessionRecord>, std::string> state_;
  std::uint64_t version_ = 0;
  rt::AsyncEvent settled_;
};

inline bool settle_opening(OpeningCell& cell, OpeningCell::Outcome outcome) { return cell.settle(std::move(outcome)); }
inline std::shared_ptr<SessionRecord> opened_session(const OpeningCell& cell) { return cell.opened(); }

struct ConversationBinding {
  explicit ConversationBinding(std::string conversation_id) : conversation(std::move(conversation_id)) {}
  ConversationBinding(const ConversationBinding&) = delete;
  ConversationBinding& operator=(const ConversationBinding&) = delete;

  const std::string conversation;
  OpeningCell cell;
  // Fired once the session may be used by a waiting turn (its opener fires it when it
  // publishes; the turn code may fire it too).
  rt::AsyncEvent go_ahead;

  std::shared_ptr<SessionRecord> session() const { return cell.opened(); }
};

inline constexpr std::string_view kOpenerStoppedBeforeCompletion = "session opener stopped before completion";

// Held by the opening task from its start: dropped before it published, it settles the cell
// with `kOpenerStoppedBeforeCompletion` (nothing changes once the cell holds an outcome).
class OpeningGuard {
 public:
  explicit OpeningGuard(std::shared_ptr<ConversationBinding> binding) : binding_(std::move(binding)) {}
  OpeningGuard(OpeningGuard&& other) noexcept = default;
  OpeningGuard& operator=(OpeningGuard&&) = delete;
  ~OpeningGuard();

 private:
  std::shared_ptr<ConversationBinding> binding_;
};

// The binding table: conversation id → binding, at most `kMaxBindings`. Read or change
// `entries` only while holding `co_await mutex.lock()`.
struct BindingTable {
  rt::AsyncMutex mutex;
  std::map<std::string, std::shared_ptr<ConversationBinding>, std::less<>> entries;
};

// The turn whose prompt a session is running: the journal that holds its entry, and its key.
struct ActiveTurn {
  journal::JournalHandle journal;
  std::string result_id;
};

// One session id's entry in the session table.
struct AgentSession {
  std::optional<journal::SessionUsage> usage;
  SessionConfig config;
  std::string cwd;
  std::vector<std::string> additional_directories;
  // While a turn is registered (prompt dispatch): the turn, where the session's updates go, and
  // the turn's owner handle, whose identity says which turn registered.
  std::optional<ActiveTurn> active_turn;
  std::shared_ptr<TurnUpdateSink> update_sink;
  std::shared_ptr<const void> owner;
};

class SessionTable {
 public:
  // Records the session and what the agent reported for it (replacing an earlier entry).
  void register_session(const std::string& session_id, std::string cwd, std::vector<std::string> additional,
                        SessionConfig config, std::optional<journal::SessionUsage> usage = std::nullopt);
  std::optional<SessionConfig> lookup_session_config(std::string_view session_id) const;
  // The last configuration recorded for any session of the agent (absent until one was).
  std::optional<SessionConfig> last_recorded() const;
  std::optional<journal::SessionUsage> usage_of(std::string_view session_id) const;
  // Changes a session's configuration in place (and the last-recorded copy); false when the
  // session is not in the table.
  bool update_config(std::string_view session_id, const std::function<void(SessionConfig&)>& change);
  bool remove(std::string_view session_id);
  std::size_t size() const;

  // Runs `f(entries)` on the table under its lock (the prompt dispatch reads and changes
  // several fields of one entry at once). `f` must not wait.
  template <class F>
  auto with_entries(F&& f) {
    std::lock_guard lock(mutex_);
    return f(entries_);
  }
  // Hands a `session/update` to the sink of the session named in it, under the table's lock;
  // false when the session has no registered turn (the update is dropped).
  bool deliver_update(std::string_view session_id, const Json& params) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, AgentSession, std::less<>> entries_;
  std::optional<SessionConfig> last_recorded_;
};

inline void register_session(SessionTable& table, const std::string& session_id, std::string cwd,
                             std::vector<std::string> additional, SessionConfig config) {
  table.register_session(session_id, std::move(cwd), std::move(additional), std::move(config));
}
inline std::optional<SessionConfig> lookup_session_config(const SessionTable& table, std::string_view session_id) {
  return table.lookup_session_config(session_id);
}

// A one-way stopping flag with a wake-up for waiters.
class AgentStopState {
 public:
  bool stopping() const { return stopping_.is_set(); }
  void set_stopping() { stopping_.set(); }
  rt::Task<void> wait_stopping() { co_await stopping_.wait(); }

 private:
  rt::AsyncEvent stopping_;
};

// What sessions use of a running agent beside the runtime's channel, clock and configuration.
// The values are set by whoever starts the agent before the runtime is shared; the tables are
// guarded as their comments say.
struct AgentSessions {
  // The adapter's package name, a space and its version, when the agent told it.
  std::optional<std::string> adapter_label;
  // The authentication methods the agent accepts, in its order.
  std::vector<std::string> auth_methods;
  bool supports_load = false;
  // Whether the agent announced that it closes sessions (`session/close`).
  bool supports_close = false;
  // The journal of the agent's account profile, which retains its conversations' dossiers
  // (none: nothing is retained), the key its contexts are recorded under, and the tag of the
  // agent instance that serves sessions (a dossier written by the same instance needs no check
  // of the previous process).
  std::shared_ptr<::dorv::edge::journal::Journal> journal;
  std::string agent_key;
  std::string instance_tag;
  RandomFill random = system_random_fill;

  BindingTable bindings;
  SessionTable sessions;
  PermitPool opening_permits{kOpeningPermits};
  AgentStopState stop;
};

}  // namespace dorv::edge::acp
