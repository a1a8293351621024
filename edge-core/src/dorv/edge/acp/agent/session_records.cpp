/*
 * Implements session identities, the session record's lock-guarded state, the one-shot opening
 * cell and the session table. A SessionRecord guards its applied settings, block state and
 * last-use time with separate mutexes, and its accessors return copies. An OpeningCell stays empty
 * until its first settle stores a session or an error text. Later settles are refused, and the
 * settled event is set outside the lock. The SessionTable maps session ids to entries under one
 * mutex and remembers the config most recently registered or updated.
 */
#include "dorv/edge/acp/agent/session_records.hpp"

#include <utility>

namespace dorv::edge::acp {

Result<SessionIdentity> make_session_identity(std::string_view session_id, const RandomFill& fill) {
  // Refused before a result id is drawn, so an invalid id consumes no randomness.
  if (session_id.empty() || session_id.size() > kMaxSessionIdBytes) return Err(std::string(kSessionIdInvalid));
  auto result_id = new_result_id(fill);
  // A failure to make the result id is forwarded as is.
  if (!result_id) return Err(result_id.error());
  return SessionIdentity{std::string(session_id), std::move(*result_id)};
}

// The created and last-use times both start at `now`.
SessionRecord::SessionRecord(SessionIdentity identity_, std::string cwd_, std::vector<std::string> additional_directories_,
                             std::vector<McpServer> mcp_servers_, std::vector<Identity> roots_,
                             std::optional<std::string> briefing_, std::optional<std::string> system_prompt_,
                             Applied applied, SessionBlock block, time_point now)
    : identity(std::move(identity_)),
      cwd(std::move(cwd_)),
      additional_directories(std::move(additional_directories_)),
      mcp_servers(std::move(mcp_servers_)),
      roots(std::move(roots_)),
      system_prompt(std::move(system_prompt_)),
      created(now),
      briefing(std::move(briefing_)),
      applied_(std::move(applied)),
      block_(std::move(block)),
      last_use_(now) {}

// A copy taken under the settings mutex, so callers can read it while others record changes.
Applied SessionRecord::applied_settings() const {
  std::lock_guard lock(settings_mutex_);
  return applied_;
}

// The change runs while the settings mutex is held.
void SessionRecord::record_applied(const std::function<void(Applied&)>& change) {
  std::lock_guard lock(settings_mutex_);
  change(applied_);
}

SessionBlock SessionRecord::block() const {
  std::lock_guard lock(block_mutex_);
  return block_;
}

void SessionRecord::set_block(SessionBlock block) {
  std::lock_guard lock(block_mutex_);
  block_ = std::move(block);
}

// Replaces the block only when its kind is `expected` and returns what it found either way.
// Example: expecting Restored but finding Blocked leaves Blocked and returns it.
SessionBlock SessionRecord::exchange_block_if(SessionBlock::Kind expected, SessionBlock next) {
  std::lock_guard lock(block_mutex_);
  SessionBlock found = block_;
  if (found.kind == expected) block_ = std::move(next);
  return found;
}

// Always replaces and returns the previous block.
SessionBlock SessionRecord::replace_block(SessionBlock next) {
  std::lock_guard lock(block_mutex_);
  return std::exchange(block_, std::move(next));
}

SessionRecord::time_point SessionRecord::last_use() const {
  std::lock_guard lock(use_mutex_);
  return last_use_;
}

void SessionRecord::touch(time_point now) {
  std::lock_guard lock(use_mutex_);
  last_use_ = now;
}

// A released session goes back to the Restored state with no detail.
void mark_session_released(SessionRecord& session) { session.set_block(SessionBlock{SessionBlock::Kind::Restored, {}}); }

bool OpeningCell::settle(Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    // Only the first settle stores an outcome; any later one returns false and leaves the stored
    // outcome and version unchanged.
    if (!std::holds_alternative<std::monostate>(state_)) return false;
    if (outcome) {
      state_ = std::move(*outcome);
    } else {
      state_ = std::move(outcome).error();
    }
    // Rises once per cell, on its single successful settle.
    ++version_;
  }
  // Set after the mutex is released, so woken waiters can read the outcome without contending with
  // this call.
  settled_.set();
  return true;
}

std::optional<OpeningCell::Outcome> OpeningCell::outcome() const {
  std::lock_guard lock(mutex_);
  if (auto* session = std::get_if<std::shared_ptr<SessionRecord>>(&state_)) return Outcome(*session);
  // A stored failure text is handed out again as an error on every call.
  if (auto* text = std::get_if<std::string>(&state_)) return Outcome(Err(*text));
  // Nothing while the cell is unsettled.
  return std::nullopt;
}

std::shared_ptr<SessionRecord> OpeningCell::opened() const {
  std::lock_guard lock(mutex_);
  if (auto* session = std::get_if<std::shared_ptr<SessionRecord>>(&state_)) return *session;
  // Null both while unsettled and after a failure.
  return nullptr;
}

std::uint64_t OpeningCell::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

OpeningGuard::~OpeningGuard() {
  // settle leaves an already settled cell alone, so this text only lands on a cell nothing was
  // published to.
  if (binding_) binding_->cell.settle(Err(std::string(kOpenerStoppedBeforeCompletion)));
}

bool SessionTable::deliver_update(std::string_view session_id, const Json& params) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  // False when the id is unknown or its entry has no update sink; delivery runs under the table
  // mutex.
  if (it == entries_.end() || !it->second.update_sink) return false;
  it->second.update_sink->deliver(params);
  return true;
}

void SessionTable::register_session(const std::string& session_id, std::string cwd, std::vector<std::string> additional,
                                    SessionConfig config, std::optional<journal::SessionUsage> usage) {
  std::lock_guard lock(mutex_);
  // Every registration becomes the last recorded config, whichever session it belongs to.
  last_recorded_ = config;
  // insert_or_assign replaces an entry already held under this id.
  entries_.insert_or_assign(session_id, AgentSession{std::move(usage), std::move(config), std::move(cwd), std::move(additional)});
}

std::optional<SessionConfig> SessionTable::lookup_session_config(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.config;
}

std::optional<SessionConfig> SessionTable::last_recorded() const {
  std::lock_guard lock(mutex_);
  return last_recorded_;
}

std::optional<journal::SessionUsage> SessionTable::usage_of(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.usage;
}

bool SessionTable::update_config(std::string_view session_id, const std::function<void(SessionConfig&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return false;
  change(it->second.config);
  // Only a successful change updates the last recorded config; an unknown id leaves it as it was.
  last_recorded_ = it->second.config;
  return true;
}

bool SessionTable::remove(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return false;
  // False when the id was absent, so a repeated remove is told apart from the first.
  entries_.erase(it);
  return true;
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace dorv::edge::acp
