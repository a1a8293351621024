// Test pieces for speech-to-text over the real link: the service stand-in
// (tests/peers/link_service.py, fed frames on its standard input) and a link host that hands
// live messages to the session module and records what the job consumer tells it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"
#include "dorv/stt/live_session.hpp"

namespace dorv::stt::testing {

using namespace std::chrono_literals;

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// The service stand-in with frames from the test.
class StandInService {
 public:
  StandInService();
  ~StandInService();

  std::string url() const;
  // Sends each frame (compact JSON) to every open connection and waits until the stand-in
  // reports them sent.
  void send(const std::vector<Json>& frames);
  // The text frames the device sent, parsed, in arrival order (heartbeats left out).
  std::vector<Json> received() const;
  // The raw texts of those frames.
  std::vector<std::string> received_texts() const;
  bool wait_open(std::chrono::milliseconds limit = 10s);

 private:
  void read_events();
  std::optional<Child> child_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  int port_ = 0;
  std::size_t sent_ = 0;
};

// A link host for the runtime and the link: live messages go to its own table and store;
// transcription notifications are recorded. When `on_log` is set, it runs inside
// `log_transcription` (a double that reads the edge log at that moment).
class SttHost final : public edge::ws::testing::QuietLinkHost {
 public:
  explicit SttHost(std::filesystem::path store) : store_(std::move(store)) {}

  void report_status(edge::ws::LinkStatus status) override;
  void transcription_started() override;
  void log_transcription(const Json& record) override;
  void live_transcription_message(const Json& frame) override;

  // "start" for each transcription_started, then each record as given.
  std::vector<Json> calls() const;
  bool is_open() const;
  LiveSessionTable& table() { return table_; }
  std::function<void(const Json&)> on_log;

 private:
  std::filesystem::path store_;
  LiveSessionTable table_;
  mutable std::mutex mutex_;
  std::vector<Json> calls_;
  bool open_ = false;
};

// Opens the link to `service` with `host` and waits until it is open.
bool connect_link(StandInService& service, const std::shared_ptr<SttHost>& host, const std::filesystem::path& data_dir);

// Job folders in `store`, by name.
std::vector<std::string> job_folders(const std::filesystem::path& store);

// The whole file as text.
std::string read_file(const std::filesystem::path& path);

}  // namespace dorv::stt::testing
