// The transcription job record: what job.json holds for every job of the transcription store,
// and how it is written and read.
//
// The store is the folder "transcribe" in the application's local data folder; each job is a
// sub-folder named by the job id holding the audio file and "job.json", the one source of
// truth about the job (parameters, status, chunk plan with the segments of finished chunks,
// diarization turns, transcript, error).
//
// Guarantees:
// - `write_job` replaces job.json through "job.json.tmp" and a rename, so a reader sees the
//   old or the new record, never a mix. Nothing is synced to disk; no lock is taken (each job
//   has one writer at a time).
// - `read_job` is strict: a duplicated key at any level, a missing required key, a wrong type,
//   a status outside the four words, a speaker count outside i32, or an "id" that is not the
//   folder's name is refused with one text. A record is never repaired.
// - Times are seconds as 32-bit floats; each is written as the double nearest its shortest
//   decimal form (30.4f → 30.4), a float that is not finite as null.
//
// Blocking file work: call these from the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::stt {

inline constexpr std::string_view kJobFile = "job.json";
inline constexpr std::string_view kJobTempFile = "job.json.tmp";
inline constexpr std::string_view kTranscriptionStoreDir = "transcribe";

struct Word {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;

  bool operator==(const Word&) const = default;
};

struct Segment {
  std::uint64_t id = 0;  // position in its list
  float start = 0.0f;    // rounded to the millisecond
  float end = 0.0f;
  std::string text;
  std::optional<std::string> speaker;  // a label, once speakers are attributed
  std::vector<Word> words;             // possibly empty

  bool operator==(const Segment&) const = default;
};

enum class JobStatus { Pending, Running, Completed, Failed };

struct JobParams {
  std::optional<std::string> language;  // none: the model's default
  bool diarize = false;
  std::optional<std::int32_t> num_speakers;

  bool operator==(const JobParams&) const = default;
};

// One entry of the chunk plan: seconds from the start of the audio.
struct Chunk {
  std::uint64_t index = 0;
  float start_s = 0.0f;
  float end_s = 0.0f;
  bool done = false;
  std::vector<Segment> segments;

  bool operator==(const Chunk&) const = default;
};

// A speaker turn found by the diarizer; stored as the array [start, end, speaker].
struct DiarizationTurn {
  float start = 0.0f;
  float end = 0.0f;
  std::string speaker;

  bool operator==(const DiarizationTurn&) const = default;
};

struct Job {
  std::string id;  // equals the folder's name
  JobStatus status = JobStatus::Pending;
  JobParams params;
  std::string audio_file;  // relative to the job folder
  std::uint64_t created_at = 0;  // ms since the Unix epoch
  std::uint64_t updated_at = 0;
  std::optional<std::string> detected_language;
  std::optional<float> audio_duration_s;
  std::optional<std::string> transcript_text;
  std::vector<Chunk> chunks;
  std::vector<DiarizationTurn> diarization;
  std::optional<std::string> error;
  std::optional<std::string> ws_request_id;  // set for jobs answered over the link

  bool operator==(const Job&) const = default;
};

// "pending", "running", "completed", "failed".
std::string_view job_status_word(JobStatus status);

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before the epoch.
std::uint64_t stt_now_ms();

// The JSON number of a 32-bit float: the double nearest its shortest decimal form, or null
// when it is not finite. Job records, frames and log records all write times this way.
Json f32_json(float value);

// The record as job.json holds it: two-space indentation, no newline at the end.
Result<std::string> encode_job(const Job& job);
// Decodes job.json text; errors are the decoder's message alone (no path).
Result<Job> decode_job(std::string_view text);

// Creates store/job.id if needed and replaces its job.json. Errors: "create {folder}: {cause}",
// "encode job: {cause}", "write {tmp path}: {cause}", "publish job.json: {cause}".
Status write_job(const std::filesystem::path& store, const Job& job);

// Reads store/id/job.json. Errors: "read {path}: {cause}", "decode {path}: {message}", and
// "decode {path}: id `{id}` does not match its folder".
Result<Job> read_job(const std::filesystem::path& store, std::string_view id);

}  // namespace dorv::stt
