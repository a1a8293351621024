#include "dorv/stt/live_session.hpp"

#include "dorv/common/log.hpp"

namespace dorv::stt {

LockedLiveSessions live_sessions_lock_and_prune(LiveSessionTable& table, Clock::time_point now) {
  LockedLiveSessions locked(table);
  std::erase_if(locked.sessions(), [now](const auto& entry) {
    return now - entry.second.last_activity >= kLiveSessionIdleLimit;
  });
  return locked;
}

LiveSession* live_session_entry(LockedLiveSessions& table, const std::string& id,
                                Clock::time_point now) {
  auto& sessions = table.sessions();
  if (auto it = sessions.find(id); it != sessions.end()) return &it->second;
  if (sessions.size() >= kMaxLiveSessions) {
    static auto log = log::logger("dorv_edge_stt::session");
    log->warn("transcribe: {} sessions in flight — dropping {}", sessions.size(), id);
    return nullptr;
  }
  LiveSession fresh;
  fresh.last_activity = now;
  return &sessions.emplace(id, std::move(fresh)).first->second;
}

std::optional<LiveSession> live_sessions_remove(LockedLiveSessions& table, const std::string& id) {
  auto& sessions = table.sessions();
  auto node = sessions.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

Status commit_live_session(const std::filesystem::path&, const std::string&, LiveSession) {
  return Err(std::string("local transcription jobs are not available in this build"));
}

}  // namespace dorv::stt
