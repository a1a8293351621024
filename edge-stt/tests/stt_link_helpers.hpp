// Test pieces for speech-to-text over the real link: the service stand-in
// (tests/peers/link_service.py, fed frames on its standard input) and a link host that hands
// live messages to the session module and records what the job consumer tells it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"
#include "dorv/edge/ws/testing/service_stand_in.hpp"
#include "dorv/stt/job_events.hpp"
#include "dorv/stt/live_session.hpp"
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::stt::testing {

using namespace std::chrono_literals;

// The suite's one wait for a state another thread brings about.
using ::dorv::testing::eventually;

// The service stand-in with frames from the test, started from this repository.
class StandInService : public edge::ws::testing::StandInService {
 public:
  StandInService() : edge::ws::testing::StandInService(::dorv::build_tree::source_dir()) {}
};

// A link host for the runtime and the link: live messages go to its own table and store;
// transcription notifications are recorded. When `on_log` is set, it runs inside
// `log_transcription` (a double that reads the edge log at that moment).
class SttHost final : public edge::ws::testing::QuietLinkHost, public TranscriptionProgressSink {
 public:
  explicit SttHost(std::filesystem::path store) : store_(std::move(store)) {}

  void report_status(edge::ws::LinkStatus status) override;
  void transcription_started() override;
  void transcription_status(std::string_view status) override;
  void log_transcription(const Json& record) override;
  void live_transcription_message(const Json& frame) override;
  void transcription_progress(const Json& update) override;

  // "start" for each transcription_started, then each record as given.
  std::vector<Json> calls() const;
  // The page's progress updates, in order.
  std::vector<Json> progress() const;
  bool is_open() const;
  // Every status line, in order.
  std::vector<std::string> statuses() const;
  LiveSessionTable& table() { return table_; }
  std::function<void(const Json&)> on_log;

 private:
  std::filesystem::path store_;
  LiveSessionTable table_;
  mutable std::mutex mutex_;
  std::vector<Json> calls_;
  std::vector<std::string> statuses_;
  std::vector<Json> progress_;
  bool open_ = false;
};

// Opens the link to `service` with `host` and waits until it is open.
bool connect_link(StandInService& service, const std::shared_ptr<SttHost>& host, const std::filesystem::path& data_dir);

// A job event consumer running on the runtime (store: data/"transcribe", model id
// "whisper-tiny"); `ended` resolves when it returns.
struct RunningConsumer {
  JobEventSender sender;
  std::future<void> ended;
};
RunningConsumer start_consumer(const std::filesystem::path& data, std::shared_ptr<SttHost> host);

// Job folders in `store`, by name.
std::vector<std::string> job_folders(const std::filesystem::path& store);

// The whole file as text.
std::string read_file(const std::filesystem::path& path);

}  // namespace dorv::stt::testing
