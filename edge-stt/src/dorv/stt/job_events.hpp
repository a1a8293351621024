// Job events and what the outside world sees of a transcription job.
//
// The worker and the pipeline report each job's progress as `JobEvent`s on an unbounded
// in-process channel; one consumer task turns them, in arrival order, into page notifications
// through the `LinkHost`, a "transcribe" record in the edge log, and, for jobs that came over
// the link (their record carries `ws_request_id`), the `transcription_result` frames that
// answer the service.
//
// Guarantees:
// - Sending never blocks and works from any thread; a send after the consumer has gone is
//   dropped.
// - Per event, in this order: the record of the job is read; the start table and host
//   notification; the record appended to logs.jsonl; the record given to the host
//   ("dorv://transcribe-log"); the page's progress update ("dorv://transcribe-progress", for
//   `ChunkDone` and `Completed`); the frame queued with `send_on_current_link`. A frame that
//   finds no link is dropped and never sent later; the job's record keeps its result.
// - File work (reading the record, appending the log) runs on the blocking pool, one event at
//   a time, so the consumer never holds a runtime thread on a disk.
// - The consumer ends once every sender is gone and the channel is drained; it never fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/stt/job.hpp"
#include "dorv/stt/unbounded_channel.hpp"

namespace dorv::stt {

// The result of a finished pipeline. Its segments carry no words.
struct Transcript {
  std::string text;
  std::vector<Segment> segments;
  std::optional<std::string> language;
  std::optional<std::vector<std::string>> speakers;
  std::optional<float> duration;  // seconds
};

namespace job_event {
struct Started {};
struct ChunkDone {
  std::uint64_t index = 0;
  float start_s = 0.0f;
  float end_s = 0.0f;
};
struct Completed {
  Transcript transcript;
};
struct Failed {
  std::string error;
};
}  // namespace job_event

struct JobEvent {
  std::string job_id;
  std::variant<job_event::Started, job_event::ChunkDone, job_event::Completed, job_event::Failed> event;
};

// A sending end. Copies share the channel; the channel closes when the last sender goes.
class JobEventSender {
 public:
  void send(JobEvent event) const { channel_.send(std::move(event)); }
  // Whether the consumer has taken every event and stands waiting for more (see the channel).
  bool receiver_waiting() const { return channel_.receiver_waiting(); }

 private:
  friend struct JobEventChannel;
  UnboundedChannel<JobEvent>::Sender channel_;
};

// The receiving end (one consumer).
class JobEventReceiver {
 public:
  // The next event, or none once every sender is gone and nothing is left.
  rt::Task<std::optional<JobEvent>> receive() { return channel_.receive(); }

 private:
  friend struct JobEventChannel;
  UnboundedChannel<JobEvent>::Receiver channel_;
};

struct JobEventChannel {
  JobEventSender sender;
  JobEventReceiver receiver;
  static JobEventChannel create() {
    auto channel = UnboundedChannel<JobEvent>::create();
    JobEventChannel out;
    out.sender.channel_ = std::move(channel.sender);
    out.receiver.channel_ = std::move(channel.receiver);
    return out;
  }
};

// A host that shows jobs' progress on a page implements this beside `LinkHost`; the consumer
// hands it the updates that `transcription_page_progress` and `transcription_page_result` build
// ("dorv://transcribe-progress" on the desktop). Other hosts simply do not implement it.
class TranscriptionProgressSink {
 public:
  virtual ~TranscriptionProgressSink() = default;
  virtual void transcription_progress(const Json& update) = 0;
};

// What one consumer works with (one per warm-up of the runtime).
struct JobEventConsumer {
  std::filesystem::path data_dir;  // holds the edge log
  std::filesystem::path store;     // the transcription store
  std::string model_id;            // "mode" of the records
  std::shared_ptr<edge::ws::LinkHost> host;
};

// Runs until the channel is closed and drained.
rt::Task<void> run_job_event_consumer(JobEventConsumer consumer, JobEventReceiver receiver);

// Sets the job failed with `error`, writes it (a failed write is ignored) and sends `Failed`.
void write_failed_job(const std::filesystem::path& store, Job job, std::string error, const JobEventSender& events);

// The frames, exactly as sent (exposed for tests and the bench).
Json transcription_progress_frame(const Job& job, const job_event::ChunkDone& done);
Json transcription_result_frame(std::string_view request_id, const Transcript& transcript);
// What the page hears ("dorv://transcribe-progress"): {"job", "file", "chunk", "total"} per
// finished chunk; {"job", "file", "done": true, "transcript", "speakers"} at completion, the
// speakers being the distinct labels of the job's diarization turns, sorted.
Json transcription_page_progress(const Job& job, const job_event::ChunkDone& done);
Json transcription_page_result(std::string_view job_id, std::string_view file, const Job* job,
                               const Transcript& transcript);

}  // namespace dorv::stt
