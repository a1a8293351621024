/*
 * Turns job events into what the page, the edge log and the service see of a job.
 * `run_job_event_consumer` takes events from the channel one at a time and runs `handle_event` for
 * each on the blocking pool, awaiting it before the next receive, so the start table it owns is
 * touched by one event at a time. `handle_event` re-reads the job's record for its file name,
 * request id and chunk plan, then acts on the event kind. The frame and page builders are plain
 * functions of a record and an event, and `write_failed_job` is how a failure reaches both the
 * record and the consumer.
 */
#include "dorv/stt/job_events.hpp"

#include <set>

#include "dorv/edge/logs.hpp"
#include "dorv/edge/ws/outbox.hpp"
#include "dorv/stt/live_session.hpp"

namespace dorv::stt {

namespace {

using StartTable = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;

// Progress and final frames carry the same action; their "done" field tells them apart.
constexpr std::string_view kResultAction = "transcription_result";

// A segment as the final frame lists it: "speaker" only once attributed, "words" only when there
// are any, times through f32_json so a non-finite time becomes null.
Json segment_json(const Segment& segment) {
  Json out{{"id", segment.id},
           {"start", f32_json(segment.start)},
           {"end", f32_json(segment.end)},
           {"text", segment.text}};
  if (segment.speaker) out["speaker"] = *segment.speaker;
  if (!segment.words.empty()) {
    Json words = Json::array();
    for (const auto& word : segment.words)
      words.push_back(Json{{"text", word.text}, {"start", f32_json(word.start)}, {"end", f32_json(word.end)}});
    out["words"] = std::move(words);
  }
  return out;
}

// A negative duration is clamped to 0 rather than wrapped to a huge unsigned value.
std::uint64_t elapsed_ms(std::chrono::steady_clock::duration elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One event, start to end. Runs on the blocking pool; `starts` belongs to the consumer, which
// waits for this to finish before it takes the next event.
void handle_event(const JobEventConsumer& consumer, StartTable& starts, const JobEvent& event) {
  auto job = read_job(consumer.store, event.job_id);
  // When the record cannot be read, the job id is logged as the file, and with no request id
  // nothing is sent to the service.
  const std::string file = job ? job->audio_file : event.job_id;
  std::optional<std::string> request_id;
  if (job) request_id = job->ws_request_id;

  // Only a host that also implements TranscriptionProgressSink gets page updates; the pointer is
  // null for other hosts and when there is no host.
  auto* page = dynamic_cast<TranscriptionProgressSink*>(consumer.host.get());
  auto log_record = [&](const Json& record) {
    // The log line lands before the page hears of it, so a page that re-reads the log on the
    // event finds the record.
    edge::append_edge_log(consumer.data_dir, edge::kEdgeLogKindTranscribe, record);
    if (consumer.host) consumer.host->log_transcription(record);
  };

  std::visit(
      [&](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, job_event::Started>) {
          // The start time is kept per job so that Completed can report how long the job took.
          starts[event.job_id] = std::chrono::steady_clock::now();
          if (consumer.host) consumer.host->transcription_started();
        } else if constexpr (std::is_same_v<V, job_event::ChunkDone>) {
          // Both updates need the record for its chunk count and transcript, so an unreadable
          // record skips them for this chunk.
          if (job && page) page->transcription_progress(transcription_page_progress(*job, variant));
          if (job && request_id) edge::ws::send_on_current_link(transcription_progress_frame(*job, variant));
        } else if constexpr (std::is_same_v<V, job_event::Completed>) {
          std::uint64_t duration_ms = 0;
          // A Completed whose Started this consumer never saw logs a duration of 0.
          if (auto it = starts.find(event.job_id); it != starts.end()) {
            duration_ms = elapsed_ms(std::chrono::steady_clock::now() - it->second);
            starts.erase(it);
          }
          const Transcript& t = variant.transcript;
          log_record(Json{{"mode", consumer.model_id},
                          {"file", file},
                          {"status", "ok"},
                          {"segments", t.segments.size()},
                          {"audioSecs", t.duration ? f32_json(*t.duration) : Json(0)},
                          {"durationMs", duration_ms}});
          // The page result is sent even when the record is unreadable; its speaker list is then
          // empty.
          if (page) page->transcription_progress(transcription_page_result(event.job_id, file, job ? &*job : nullptr, t));
          if (request_id) edge::ws::send_on_current_link(transcription_result_frame(*request_id, t));
        } else {
          // A failure clears the job's start time so the table keeps no ended jobs; the page gets
          // no update for it.
          starts.erase(event.job_id);
          log_record(Json{{"mode", consumer.model_id}, {"file", file}, {"status", "error"}, {"error", variant.error}});
          if (request_id) edge::ws::send_on_current_link(transcription_error_frame(*request_id, variant.error));
        }
      },
      event.event);
}

}  // namespace

// The transcript joins the text of every segment of every chunk in plan order with single spaces,
// not only those of `done`. The chunk number is one-based: index 2 of a five-chunk plan gives
// chunk 3, total 5, and "seconds" is that chunk's end.
Json transcription_progress_frame(const Job& job, const job_event::ChunkDone& done) {
  std::string transcript;
  bool first = true;
  for (const auto& chunk : job.chunks) {
    for (const auto& segment : chunk.segments) {
      if (!first) transcript += ' ';
      transcript += segment.text;
      first = false;
    }
  }
  return Json{{"action", kResultAction},
              {"request_id", job.ws_request_id.value_or("")},
              {"done", false},
              {"transcript", std::move(transcript)},
              {"progress", Json{{"chunk", done.index + 1}, {"total", job.chunks.size()}, {"seconds", f32_json(done.end_s)}}}};
}

Json transcription_page_progress(const Job& job, const job_event::ChunkDone& done) {
  return Json{{"job", job.id}, {"file", job.audio_file}, {"chunk", done.index + 1}, {"total", job.chunks.size()}};
}

Json transcription_page_result(std::string_view job_id, std::string_view file, const Job* job, const Transcript& transcript) {
  // The set drops repeated labels and sorts them, so turns labelled A, B, A give ["A", "B"].
  std::set<std::string> speakers;
  if (job != nullptr)
    for (const auto& turn : job->diarization) speakers.insert(turn.speaker);
  return Json{{"job", job_id},
              {"file", file},
              {"done", true},
              {"transcript", transcript.text},
              {"speakers", std::vector<std::string>(speakers.begin(), speakers.end())}};
}

Json transcription_result_frame(std::string_view request_id, const Transcript& transcript) {
  Json segments = Json::array();
  for (const auto& segment : transcript.segments) segments.push_back(segment_json(segment));
  // Language and duration are null when unknown; "speakers" is left out entirely when the
  // transcript has none.
  Json result{{"text", transcript.text},
              {"language", transcript.language ? Json(*transcript.language) : Json()},
              {"duration", transcript.duration ? f32_json(*transcript.duration) : Json()},
              {"segments", std::move(segments)}};
  if (transcript.speakers) result["speakers"] = *transcript.speakers;
  return Json{{"action", kResultAction},
              {"request_id", request_id},
              {"done", true},
              {"transcript", transcript.text},
              {"result", std::move(result)}};
}

rt::Task<void> run_job_event_consumer(JobEventConsumer consumer, JobEventReceiver receiver) {
  StartTable starts;
  for (;;) {
    auto event = co_await receiver.receive();
    if (!event) break;
    // The lambda holds consumer and starts by reference; they stay valid because the coroutine
    // waits at the co_await below until the work returns. The event itself is moved into the
    // lambda.
    auto work = [&consumer, &starts, event = std::move(*event)] {
      try {
        handle_event(consumer, starts, event);
      } catch (const std::exception&) {
        // Building records from values cannot fail; a host that throws must not end the consumer.
      }
    };
    co_await rt::run_blocking(std::move(work));
  }
}

// The error is copied into the record and then moved into the event; the id is moved only after
// the write has used it.
void write_failed_job(const std::filesystem::path& store, Job job, std::string error, const JobEventSender& events) {
  job.status = JobStatus::Failed;
  job.error = error;
  job.updated_at = stt_now_ms();
  (void)write_job(store, job);
  events.send(JobEvent{std::move(job.id), job_event::Failed{std::move(error)}});
}

}  // namespace dorv::stt
