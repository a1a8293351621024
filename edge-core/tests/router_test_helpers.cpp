/*
 * Test doubles for the router tests. RecordingLinkHost keeps the frames handed to it in two lists
 * behind one mutex and hands out copies. CollectedOutbox creates an outbox and spawns its writer
 * task into a CollectingSink. Its frames, wait_for, drain and clear all share that sink's mutex
 * and condition variable. drain queues a marker frame once the queue is empty and waits for the
 * sink to see it. LogLines raises one log target to trace and attaches a capturing sink while it
 * lives, then restores the earlier level.
 */
#include "router_test_helpers.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#include "dorv/common/log.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::edge::ws::router_testing {

// Each append happens under mutex_, so the router may call in from another thread while the test
// reads.
void RecordingLinkHost::forward_event(const Json& frame) {
  std::lock_guard lock(mutex_);
  forwarded_.push_back(frame);
}

void RecordingLinkHost::live_transcription_message(const Json& frame) {
  std::lock_guard lock(mutex_);
  live_.push_back(frame);
}

// Returns a copy taken under the lock, so the caller can iterate while frames keep arriving.
std::vector<Json> RecordingLinkHost::forwarded() const {
  std::lock_guard lock(mutex_);
  return forwarded_;
}

std::vector<Json> RecordingLinkHost::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void RecordingLinkHost::clear() {
  std::lock_guard lock(mutex_);
  forwarded_.clear();
  live_.clear();
}

// The sink the outbox writer feeds. Its fields are public so CollectedOutbox can lock `mutex` and
// wait on `changed` directly.
class CollectingSink final : public FrameSink {
 public:
  rt::Task<bool> write_text(std::string_view frame) override {
    {
      std::lock_guard lock(mutex);
      // Only the newest marker is kept, so frames() and wait_for counts never include drain
      // markers.
      if (frame.starts_with(kDrainMarker)) {
        last_marker.assign(frame);  // the test's own frame: never recorded
      } else {
        written.emplace_back(frame);
      }
    }
    // Wakes both wait_for and drain, after the lock is released.
    changed.notify_all();
    // Every write reports success, so the writer never sees a failed sink.
    co_return true;
  }
  rt::Task<void> close() override { co_return; }
  void abort() override {}

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> written;
  std::string last_marker;
  // Numbers each drain's marker (first drain sends the prefix plus "1"), so a drain never matches
  // a marker from an earlier call.
  std::uint64_t markers_sent = 0;

  // Any frame written with this prefix is treated as a marker, not a frame.
  static constexpr std::string_view kDrainMarker = "\x01collected-outbox-drain-";
};

CollectedOutbox::CollectedOutbox()
    : outbox_(Outbox::create()), sink_(std::make_shared<CollectingSink>()) {
  // The receiver is moved into the writer task and must not be used here afterwards.
  rt::spawn(outbox_writer_task(std::move(outbox_.receiver), sink_), "test outbox writer");
}

CollectedOutbox::~CollectedOutbox() { outbox_.writer_abort.abort(); }

std::vector<std::string> CollectedOutbox::frames() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->written;
}

// The predicate form copes with spurious wakeups and with a count already reached. The list is
// returned even if the limit passed, so a count of 3 with 2 written returns those 2.
std::vector<std::string> CollectedOutbox::wait_for(std::size_t count,
                                                   std::chrono::milliseconds limit) {
  std::unique_lock lock(sink_->mutex);
  sink_->changed.wait_for(lock, limit, [&] { return sink_->written.size() >= count; });
  return sink_->written;
}

bool CollectedOutbox::drain(std::chrono::milliseconds limit) {
  // Both waits end by this deadline: with a 1000 ms limit and a queue that empties after 300 ms,
  // the marker wait has about 700 ms left.
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (!eventually([&] { return outbox_.sender.queued_frames() == 0; }, limit)) return false;
  // The writer takes queued frames in batches before it hands them to the sink, so an empty
  // queue does not mean they were written. A marker queued now (the queue has room) reaches the
  // sink only after every frame before it.
  std::string marker;
  {
    std::lock_guard lock(sink_->mutex);
    marker = std::string(CollectingSink::kDrainMarker) + std::to_string(++sink_->markers_sent);
  }
  // False if the queue refuses the marker.
  if (!outbox_try_send(outbox_.sender, marker)) return false;
  std::unique_lock lock(sink_->mutex);
  // Only equality with this call's own marker ends the wait.
  return sink_->changed.wait_until(lock, deadline, [&] { return sink_->last_marker == marker; });
}

// last_marker and markers_sent are kept, so later drains still get fresh numbers.
void CollectedOutbox::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->written.clear();
}

// base_sink calls sink_it_ with its mutex_ held, so snapshot takes the same mutex_ to copy lines
// safely.
struct LogLines::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Keeps only the message payload, without spdlog's formatted prefix.
    lines.emplace_back(msg.payload.begin(), msg.payload.end());
  }
  void flush_() override {}
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return lines;
  }
};

LogLines::LogLines(const std::string& target) : target_(target), sink_(std::make_shared<Sink>()) {
  auto logger = log::logger(target);
  // The level is saved before it is raised, and the destructor restores it.
  old_level_ = logger->level();
  logger->set_level(spdlog::level::trace);
  log::attach_sink(target, sink_);
}

LogLines::~LogLines() {
  log::detach_sink(target_, sink_);
  auto logger = log::logger(target_);
  logger->set_level(static_cast<spdlog::level::level_enum>(old_level_));
}

std::vector<std::string> LogLines::lines() const {
  return sink_->snapshot();
}

// An empty `text` matches as soon as any line was captured, because find of an empty view returns
// 0.
bool LogLines::contains(std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace dorv::edge::ws::router_testing
