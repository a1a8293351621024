/*
 * Applies live-transcription messages from the link to a mutex-guarded table of sessions and turns
 * committed audio into pending jobs on disk. Each message enters through
 * transcribe_session_message, which dispatches by type to the append, commit, update or clear
 * path. Append, commit and update lock the table through live_sessions_lock_and_prune, so idle
 * sessions are dropped first. Appends decode base64 into AudioBlocks; audio that is too large or
 * cannot be decoded is refused and counted on the session. A commit takes its session out under
 * the lock, then, with no lock held, writes a WAV file from the blocks and a job record under a
 * random folder name, or answers with an error frame.
 */
#include "dorv/stt/live_session.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fmt/format.h>

#include "dorv/common/base64.hpp"
#include "dorv/common/log.hpp"
#include "dorv/edge/fs/sys_error.hpp"
#include "dorv/edge/ws/outbox.hpp"
#include "dorv/stt/job.hpp"
#include "dorv/stt/job_arrivals.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;
using edge::sys_error_text;

// One logger for the whole file, made on the first call; the function-local static makes that
// creation happen once even when several threads call at the same time.
std::shared_ptr<spdlog::logger> session_log() {
  static auto log = log::logger("dorv_edge_stt::session");
  return log;
}

// Characters of a UTF-8 text: every byte that does not continue a character.
std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  // A byte of the form 10xxxxxx continues a character, so each character counts once: "é" is C3
  // A9, only C3 counts, giving 1.
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

// Accepts 1 to kMaxLanguageTagChars (16) ASCII letters, digits, hyphens and underscores: "en-US"
// passes, "" and "en US" fail.
bool valid_language_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxLanguageTagChars) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Follows `keys` one member at a time from `value` and gives nullptr as soon as json_member finds
// none, so {"session", "diarize"} on a message without "session" gives nullptr.
const Json* at_path(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* current = &value;
  for (auto key : keys) {
    current = json_member(*current, key);
    if (!current) return nullptr;
  }
  return current;
}

// A refused append still creates (or keeps) its session, marked damaged, so that its commit
// answers with an error rather than a transcript with a hole in it.
void mark_refused(LiveSessionTable& table, const std::string& id, Clock::time_point now) {
  // When kMaxLiveSessions sessions are already held and none is for `id`, no entry is made and the
  // refusal leaves no trace on any session.
  auto locked = live_sessions_lock_and_prune(table, now);
  if (LiveSession* session = live_session_entry(locked, id, now)) {
    ++session->refused_appends;
    session->last_activity = now;
  }
}

void live_append(LiveSessionTable& table, const std::string& id, const Json& message, Clock::time_point now) {
  const Json* audio = json_member(message, "audio");
  // A missing or non-string "audio" is dropped with no warning and does not mark the session
  // damaged.
  if (!audio || !audio->is_string()) return;
  const auto& text = audio->get_ref<const std::string&>();
  // Checked before decoding and before locking. Byte length comes first because it is never below
  // the character count, so utf8_length only runs on texts longer than kMaxAppendChars bytes.
  if (text.size() > kMaxAppendChars && utf8_length(text) > kMaxAppendChars) {
    session_log()->warn("transcribe: append {} exceeds the cap — dropped", id);
    mark_refused(table, id, now);
    return;
  }
  auto bytes = base64_decode(text);
  if (!bytes) {
    session_log()->warn("transcribe: append {} dropped — bad base64: {}", id, bytes.error());
    mark_refused(table, id, now);
    return;
  }
  // The lock is taken only after decoding, so a large decode never holds up other messages.
  auto locked = live_sessions_lock_and_prune(table, now);
  LiveSession* session = live_session_entry(locked, id, now);
  if (!session) return;
  // Written as a subtraction so no sum can overflow; audio only grows through this check, so its
  // size never exceeds the cap. Example: 134,000,000 bytes held leaves 217,728, so a 300,000-byte
  // append is refused and the session becomes damaged.
  if (bytes->size() > kMaxLiveSessionBytes - session->audio.size()) {
    session_log()->warn("transcribe: session {} would exceed the byte cap — dropping this append", id);
    ++session->refused_appends;
    session->last_activity = now;
    return;
  }
  // The decoded vector is moved in; AudioBlocks keeps it whole when it reaches kAdoptBytes.
  session->audio.append(std::move(*bytes));
  session->last_activity = now;
}

void answer_failed_commit(const std::string& id, const std::string& error) {
  session_log()->warn("transcribe: commit {} failed: {}", id, error);
  edge::ws::send_on_current_link(transcription_error_frame(id, error));
}

void live_commit(LiveSessionTable& table, const fs::path& store, const std::string& id, Clock::time_point now) {
  std::optional<LiveSession> session;
  {
    // The session leaves the table inside this block, so the file writes below run with no lock
    // held, and a later message for `id` starts a fresh session.
    auto locked = live_sessions_lock_and_prune(table, now);
    session = live_sessions_remove(locked, id);
  }
  if (!session) return;
  // Tested before emptiness, so a damaged session answers with an error even when none of its
  // audio arrived.
  if (session->refused_appends > 0) {
    answer_failed_commit(id, fmt::format("live session {} lost audio: {} append(s) refused", id,
                                         session->refused_appends));
    return;
  }
  // An undamaged session with no audio writes no job and sends no frame.
  if (session->audio.empty()) return;
  if (auto committed = commit_live_session(store, id, *session); !committed) {
    answer_failed_commit(id, committed.error());
  }
}

// Every update replaces all four settings: a field that is absent or malformed resets to its
// default rather than keeping the earlier value. The message is parsed before the lock is taken.
void live_update(LiveSessionTable& table, const std::string& id, const Json& message, Clock::time_point now) {
  std::optional<std::uint64_t> sample_rate;
  // Accepts a non-negative JSON integer of either signedness; floats, strings and negatives leave
  // the rate absent, which becomes 16000 below.
  if (const Json* v = at_path(message, {"session", "input_sample_rate"})) {
    if (v->is_number_unsigned()) {
      sample_rate = v->get<std::uint64_t>();
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      sample_rate = static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
  }
  std::optional<bool> diarize;
  if (const Json* v = at_path(message, {"session", "diarize"}); v && v->is_boolean()) diarize = v->get<bool>();
  // A count outside i32 is taken as absent: narrowing would turn 4294967298 into 2.
  std::optional<std::int32_t> num_speakers;
  if (const Json* v = at_path(message, {"session", "num_speakers"}); v) {
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX))
        num_speakers = static_cast<std::int32_t>(v->get<std::uint64_t>());
    } else if (v->is_number_integer()) {
      auto n = v->get<std::int64_t>();
      if (n >= INT32_MIN && n <= INT32_MAX) num_speakers = static_cast<std::int32_t>(n);
    }
  }
  std::optional<std::string> language;
  if (const Json* v = at_path(message, {"session", "input_audio_transcription", "language"}); v && v->is_string()) {
    const auto& tag = v->get_ref<const std::string&>();
    if (valid_language_tag(tag)) {
      language = tag;
    } else {
      session_log()->warn("transcribe: ignoring a malformed language tag ({} bytes)", tag.size());
    }
  }

  auto locked = live_sessions_lock_and_prune(table, now);
  LiveSession* session = live_session_entry(locked, id, now);
  if (!session) return;
  // Only 8000 to 48000 Hz inclusive is kept: 44100 stays, while 96000 or 0 becomes
  // kDefaultLiveSampleRate.
  session->input_sample_rate = sample_rate && *sample_rate >= kMinLiveSampleRate && *sample_rate <= kMaxLiveSampleRate
                                   ? static_cast<std::uint32_t>(*sample_rate)
                                   : kDefaultLiveSampleRate;
  session->diarize = diarize.value_or(false);
  session->num_speakers = num_speakers;
  session->language = std::move(language);
  session->last_activity = now;
}

// Sixteen bytes from getrandom, retried on EINTR and on short reads until all have arrived, become
// "ws_" plus 32 lowercase hex digits: bytes 0x0a, 0xff, … give "ws_0aff…".
Result<std::string> draw_job_id() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("draw job id: {}", sys_error_text(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string id = "ws_";
  for (auto b : bytes) fmt::format_to(std::back_inserter(id), "{:02x}", b);
  return id;
}

// Header and blocks in as few system calls as the kernel allows.
Status write_wav(const fs::path& path, const LiveSession& session) {
  // The cast keeps the whole byte count, because the 128 MiB session cap fits in 32 bits.
  auto header = live_wav_header(session.input_sample_rate, static_cast<std::uint32_t>(session.audio.size()));
  std::vector<iovec> pieces;
  pieces.push_back({header.data(), header.size()});
  // Each block is written in place through its own iovec; the const_cast only satisfies iovec's
  // non-const pointer, and writev only reads through it.
  for (const auto& block : session.audio.blocks())
    pieces.push_back({const_cast<std::uint8_t*>(block.data()), block.size()});
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(sys_error_text(errno));
  std::size_t next = 0;
  while (next < pieces.size()) {
    // writev takes at most IOV_MAX pieces per call, so a session with more blocks is written over
    // several calls.
    int count = static_cast<int>(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
    ssize_t n = ::writev(fd, pieces.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return Err(sys_error_text(error));
    }
    // Skip what was written; a short write resumes inside its piece.
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left >= pieces[next].iov_len) left -= pieces[next++].iov_len;
    // Example: pieces of 44 and 1,048,576 bytes and n = 100. The header is skipped with 56 left
    // over, so the block's iovec now starts 56 bytes in and is 1,048,520 long.
    if (left > 0) {
      pieces[next].iov_base = static_cast<std::uint8_t*>(pieces[next].iov_base) + left;
      pieces[next].iov_len -= left;
    }
  }
  // The file counts as written only once close also succeeds.
  if (::close(fd) != 0) return Err(sys_error_text(errno));
  return {};
}

// Least significant byte first, the order every WAV header field uses: put_u16 of 16 writes 10 00.
void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Appends below kAdoptBytes (64 KiB) are copied into the shared blocks. Larger ones are kept as a
// block of their own without copying, and the next small append only starts a new block if that
// vector has no spare capacity.
void AudioBlocks::append(std::vector<std::uint8_t>&& bytes) {
  if (bytes.size() < kAdoptBytes) {
    append(std::span<const std::uint8_t>(bytes));
    return;
  }
  size_ += bytes.size();
  blocks_.push_back(std::move(bytes));
}

void AudioBlocks::append(std::span<const std::uint8_t> bytes) {
  // Example: the last block holds 1,040,000 of its 1,048,576 reserved bytes and 20,000 bytes
  // arrive. 8,576 of them fill that block, then a new block is reserved and takes the other
  // 11,424.
  while (!bytes.empty()) {
    // Fill the last block while it has room it reserved; adopted blocks have none.
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlockBytes);
    }
    auto& block = blocks_.back();
    std::size_t take = std::min(bytes.size(), block.capacity() - block.size());
    block.insert(block.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    size_ += take;
  }
}

// One allocation of the total size, then each block is copied in order.
std::string AudioBlocks::to_string() const {
  std::string out;
  out.reserve(size_);
  for (const auto& block : blocks_) out.append(block.begin(), block.end());
  return out;
}

// A message lacking either string field, or of an unknown type, has no effect and is not logged.
void transcribe_session_message(LiveSessionTable& table, const fs::path& store, const Json& message,
                                Clock::time_point now) {
  auto id = json_string(message, "request_id");
  if (!id) return;
  auto type = json_string(message, "type");
  if (!type) return;
  if (*type == "input_audio_buffer.clear") {
    // Clear uses the plain guard: it neither prunes idle sessions nor creates one, and an unknown
    // id changes nothing.
    LockedLiveSessions locked(table);
    live_sessions_remove(locked, *id);
  } else if (*type == "input_audio_buffer.append") {
    live_append(table, *id, message, now);
  } else if (*type == "input_audio_buffer.commit") {
    live_commit(table, store, *id, now);
  } else if (*type == "transcription_session.update") {
    live_update(table, *id, message, now);
  }
}

LockedLiveSessions live_sessions_lock_and_prune(LiveSessionTable& table, Clock::time_point now) {
  LockedLiveSessions locked(table);
  // With the 600 s limit, a session last touched at t = 100 s is dropped by any lock taken at t =
  // 700 s or later.
  std::erase_if(locked.sessions(), [now](const auto& entry) {
    return now - entry.second.last_activity >= kLiveSessionIdleLimit;
  });
  return locked;
}

// An existing session is returned even when the table is full, since the cap only stops new ids;
// an existing session's last_activity is left for the caller to set.
LiveSession* live_session_entry(LockedLiveSessions& table, const std::string& id, Clock::time_point now) {
  auto& sessions = table.sessions();
  if (auto it = sessions.find(id); it != sessions.end()) return &it->second;
  if (sessions.size() >= kMaxLiveSessions) {
    session_log()->warn("transcribe: {} sessions in flight — dropping {}", sessions.size(), id);
    return nullptr;
  }
  LiveSession fresh;
  fresh.last_activity = now;
  return &sessions.emplace(id, std::move(fresh)).first->second;
}

std::optional<LiveSession> live_sessions_remove(LockedLiveSessions& table, const std::string& id) {
  // extract takes the node out of the map, so the returned session no longer lives in the table
  // and outlasts the guard's release.
  auto node = table.sessions().extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::array<std::uint8_t, kWavHeaderBytes> live_wav_header(std::uint32_t sample_rate, std::uint32_t data_bytes) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size counts everything after its own 8 bytes, which is 36 header bytes plus the data.
  // Example: one second at 16000 Hz is 32,000 data bytes, giving 32,036 here, a byte rate of
  // 32,000 and a block align of 2.
  put_u32(h.data() + 4, data_bytes + 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  // Format 1 (PCM) and one channel; the byte rate is the rate × 2 because each mono 16-bit sample
  // takes 2 bytes.
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, 1);
  put_u32(h.data() + 24, sample_rate);
  put_u32(h.data() + 28, sample_rate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

Result<std::string> commit_live_session(const fs::path& store, const std::string& request_id,
                                        const LiveSession& session) {
  // The folder name comes only from draw_job_id, so `request_id` never becomes part of a path; it
  // is stored in the job instead.
  auto id = draw_job_id();
  if (!id) return Err(std::move(id).error());
  const fs::path folder = store / *id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err(fmt::format("create {}: {}", folder.string(), ec.message()));
  const fs::path audio = folder / kLiveAudioFile;
  // The audio is written before job.json, so a failure here leaves no job record pointing at
  // missing audio.
  if (auto written = write_wav(audio, session); !written)
    return Err(fmt::format("write {}: {}", audio.string(), written.error()));

  Job job;
  job.id = *id;
  job.status = JobStatus::Pending;
  job.params = JobParams{session.language, session.diarize, session.num_speakers};
  job.audio_file = std::string(kLiveAudioFile);
  // Both timestamps come from one reading, so a new job's created_at equals its updated_at.
  job.created_at = job.updated_at = stt_now_ms();
  job.ws_request_id = request_id;
  if (auto stored = write_job(store, job); !stored) return Err(std::move(stored).error());
  announce_new_job();  // the runtime scans now rather than at its next tick
  return std::move(*id);
}

Json transcription_error_frame(std::string_view request_id, std::string_view error) {
  return Json{{"action", "transcription_result"}, {"request_id", request_id}, {"error", error}};
}

}  // namespace dorv::stt
