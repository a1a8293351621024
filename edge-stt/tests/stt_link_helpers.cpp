/*
 * Implements the test link host, the link connection, a consumer run on the runtime and small file
 * readers. SttHost appends each notification to its own list, or sets the open flag, under one
 * mutex; each getter returns a copy, so a test thread can read while the link thread writes. Live
 * session messages skip that mutex and go straight to the session module with the host's table and
 * store. start_consumer spawns the job event consumer as a coroutine and resolves its future when
 * the consumer returns.
 */
#include "stt_link_helpers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "dorv/edge/ws/client.hpp"
#include "dorv/edge/ws/commands.hpp"

namespace dorv::stt::testing {

namespace fs = std::filesystem;

void SttHost::report_status(edge::ws::LinkStatus status) {
  std::lock_guard lock(mutex_);
  open_ = status == edge::ws::LinkStatus::Open;
}

void SttHost::transcription_started() {
  std::lock_guard lock(mutex_);
  calls_.push_back("start");
}

void SttHost::transcription_status(std::string_view status) {
  std::lock_guard lock(mutex_);
  statuses_.emplace_back(status);
}

std::vector<std::string> SttHost::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

void SttHost::log_transcription(const Json& record) {
  // on_log runs before the lock is taken: mutex_ is not recursive, so a callback that reads
  // calls() or statuses() would deadlock if it held the lock.
  if (on_log) on_log(record);
  std::lock_guard lock(mutex_);
  calls_.push_back(record);
}

void SttHost::live_transcription_message(const Json& frame) {
  // Not under mutex_: the table and store are handed to the session module as they are.
  transcribe_session_message(table_, store_, frame, Clock::now());
}

std::vector<Json> SttHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool SttHost::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool connect_link(StandInService& service, const std::shared_ptr<SttHost>& host, const fs::path& data_dir) {
  edge::ws::ws_connect(edge::ws::LinkContext{data_dir, false, host}, service.url(), "token");
  // The host's own open flag is checked only after the service reports the link open.
  return service.wait_open() && eventually([&] { return host->is_open(); });
}

void SttHost::transcription_progress(const Json& update) {
  std::lock_guard lock(mutex_);
  progress_.push_back(update);
}

std::vector<Json> SttHost::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

RunningConsumer start_consumer(const fs::path& data, std::shared_ptr<SttHost> host) {
  auto channel = JobEventChannel::create();
  auto done = std::make_shared<std::promise<void>>();
  // The future is taken here, before the promise is shared into the task.
  RunningConsumer running{channel.sender, done->get_future()};
  JobEventConsumer consumer{data, data / "transcribe", "whisper-tiny", std::move(host)};
  // A captureless lambda whose state comes in by parameter, so consumer, receiver and promise live
  // in the coroutine frame rather than in a lambda object that is gone once this function returns.
  auto task = [](JobEventConsumer c, JobEventReceiver r, std::shared_ptr<std::promise<void>> p) -> rt::Task<void> {
    co_await run_job_event_consumer(std::move(c), std::move(r));
    // Set only after the consumer returns, which is what resolves `ended`.
    p->set_value();
  };
  rt::spawn(task(std::move(consumer), std::move(channel.receiver), done), "job event consumer");
  return running;
}

std::vector<std::string> job_folders(const fs::path& store) {
  std::vector<std::string> out;
  // With the error_code overload a missing store yields an empty list instead of throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store, ec)) out.push_back(entry.path().filename().string());
  // Sorted because a directory iterator gives no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace dorv::stt::testing
