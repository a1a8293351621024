// Live-transcription sessions: audio that the service streams over the link, buffered per
// session id until the service commits it as a transcription job.
//
// Each link host owns one `LiveSessionTable`. The table bounds what the service can make this
// device hold: at most `kMaxLiveSessions` sessions, and a session untouched for
// `kLiveSessionIdleLimit` is dropped whenever the table is next locked. The per-session byte
// cap is the caller's rule (it knows the size of what it appends).
//
// Threads: any. The table's mutex is held only by the `LockedLiveSessions` guard; callers take
// a session out before they do slow work with it (writing a job).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv::stt {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxLiveSessions = 32;
inline constexpr Clock::duration kLiveSessionIdleLimit = std::chrono::seconds(600);
inline constexpr std::uint32_t kDefaultLiveSampleRate = 16000;

struct LiveSession {
  std::vector<std::uint8_t> audio;          // bytes received so far
  std::optional<std::string> language;      // a language tag such as "en-US"
  std::optional<std::int64_t> num_speakers;
  bool diarize = false;
  std::uint32_t input_sample_rate = kDefaultLiveSampleRate;  // hertz
  Clock::time_point last_activity{};
};

class LiveSessionTable {
 private:
  friend class LockedLiveSessions;
  std::mutex mutex_;
  std::map<std::string, LiveSession> sessions_;
};

// The locked table; the lock is released when the guard goes.
class LockedLiveSessions {
 public:
  LockedLiveSessions(LiveSessionTable& table)
      : lock_(table.mutex_), sessions_(&table.sessions_) {}
  std::map<std::string, LiveSession>& sessions() { return *sessions_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::map<std::string, LiveSession>* sessions_;
};

// Locks the table and drops every session whose last activity lies `kLiveSessionIdleLimit`
// or more before `now`.
LockedLiveSessions live_sessions_lock_and_prune(LiveSessionTable& table, Clock::time_point now);

// The session of `id`, created empty when there is none, unless `kMaxLiveSessions` exist: then
// the warning "transcribe: {} sessions in flight — dropping {}" and none. A new session's
// last activity is `now`.
LiveSession* live_session_entry(LockedLiveSessions& table, const std::string& id,
                                Clock::time_point now);

std::optional<LiveSession> live_sessions_remove(LockedLiveSessions& table, const std::string& id);

// Turns a session that holds audio into a transcription job in `store` (the runtime's
// "transcribe" folder). Transcription jobs are not part of this build yet: the session is
// refused with an error that says so, and its audio is dropped.
Status commit_live_session(const std::filesystem::path& store, const std::string& id,
                           LiveSession session);

}  // namespace dorv::stt
