// Live-transcription sessions: audio that the service streams over the link, buffered per
// session id until the service commits it as a transcription job.
//
// Each link host owns one `LiveSessionTable` and hands every live message to
// `transcribe_session_message`. The table bounds what the service can make this device hold:
// at most `kMaxLiveSessions` sessions, `kMaxLiveSessionBytes` of audio each, an "audio" text of
// at most `kMaxAppendChars` characters, and a session untouched for `kLiveSessionIdleLimit` is
// dropped whenever an update, append or commit next locks the table.
//
// A commit writes store/ws_<32 hex digits>/ with "audio.wav" and a pending job.json carrying
// the session's request id; the folder name comes from the system's random source, never from
// the service's id. A session that lost an append (bad base64, over-long text, byte cap) is
// "damaged": its commit writes no job and answers the service with one error frame instead of
// a transcript with a silent gap. A commit that fails answers with its error text too, so the
// service never waits for a result that cannot come. Every other problem is a warning in the
// log (target `dorv_edge_stt::session`) and the message is dropped.
//
// Threads: any. The table's mutex is held only by the `LockedLiveSessions` guard, for one table
// operation; a commit takes its session out first and writes the job after the lock is gone.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::stt {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxLiveSessions = 32;
inline constexpr Clock::duration kLiveSessionIdleLimit = std::chrono::seconds(600);
inline constexpr std::uint32_t kDefaultLiveSampleRate = 16000;
// The longest "audio" text decoded (its base64 covers a little more than the byte cap).
inline constexpr std::size_t kMaxAppendChars = 178'956'971;
// The most audio one live session holds (128 MiB).
inline constexpr std::size_t kMaxLiveSessionBytes = 134'217'728;
// Accepted sample rates; anything else (or none) means 16,000 Hz.
inline constexpr std::uint64_t kMinLiveSampleRate = 8'000;
inline constexpr std::uint64_t kMaxLiveSampleRate = 48'000;
inline constexpr std::size_t kMaxLanguageTagChars = 16;
inline constexpr std::string_view kLiveAudioFile = "audio.wav";
inline constexpr std::size_t kWavHeaderBytes = 44;

// Received audio in blocks: growing never copies what is already held, and a commit writes
// the blocks as they are. A large decoded append becomes a block of its own (no copy); small
// ones are gathered into blocks of `kBlockBytes`.
class AudioBlocks {
 public:
  static constexpr std::size_t kBlockBytes = 1 << 20;
  static constexpr std::size_t kAdoptBytes = 64 << 10;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(std::span<const std::uint8_t> bytes);
  void append(std::vector<std::uint8_t>&& bytes);
  const std::vector<std::vector<std::uint8_t>>& blocks() const { return blocks_; }
  // All bytes in one piece (tests, small sessions).
  std::string to_string() const;

 private:
  std::vector<std::vector<std::uint8_t>> blocks_;
  std::size_t size_ = 0;
};

struct LiveSession {
  AudioBlocks audio;                    // bytes received so far
  std::optional<std::string> language;  // a language tag such as "en-US"
  std::optional<std::int32_t> num_speakers;
  bool diarize = false;
  std::uint32_t input_sample_rate = kDefaultLiveSampleRate;  // hertz
  Clock::time_point last_activity{};
  std::uint64_t refused_appends = 0;  // appends lost to a refusal; any makes the session damaged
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

// Applies one live message from the link ("transcription_session.update",
// "input_audio_buffer.append", "…commit", "…clear") to `table`. `store` is the transcription
// store that commits write into; `now` the monotonic time of the message. Messages without a
// string "request_id" and "type", and other types, are ignored. Never fails; error frames go
// out with `send_on_current_link`.
void transcribe_session_message(LiveSessionTable& table, const std::filesystem::path& store,
                                const Json& message, Clock::time_point now);

// Locks the table and drops every session whose last activity lies `kLiveSessionIdleLimit`
// or more before `now`.
LockedLiveSessions live_sessions_lock_and_prune(LiveSessionTable& table, Clock::time_point now);

// The session of `id`, created empty when there is none, unless `kMaxLiveSessions` exist: then
// the warning "transcribe: {} sessions in flight — dropping {}" and none. A new session's
// last activity is `now`.
LiveSession* live_session_entry(LockedLiveSessions& table, const std::string& id,
                                Clock::time_point now);

std::optional<LiveSession> live_sessions_remove(LockedLiveSessions& table, const std::string& id);

// The 44-byte header of a mono 16-bit PCM WAV file holding `data_bytes` bytes.
std::array<std::uint8_t, kWavHeaderBytes> live_wav_header(std::uint32_t sample_rate, std::uint32_t data_bytes);

// Turns a session's audio into a pending job of `store`: "ws_" + 32 random hex digits holding
// "audio.wav" and job.json with `ws_request_id` = `request_id`. Returns the job id. Errors:
// "draw job id: {}", "create {folder}: {}", "write {file}: {}", and those of `write_job`.
// Blocking file work.
Result<std::string> commit_live_session(const std::filesystem::path& store, const std::string& request_id,
                                        const LiveSession& session);

// {"action":"transcription_result","request_id":…,"error":…}: how a job that will not run is
// answered (a failed or damaged commit, a failed job).
Json transcription_error_frame(std::string_view request_id, std::string_view error);

}  // namespace dorv::stt
