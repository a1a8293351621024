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

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

StandInService::StandInService() {
  ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {std::string(DORV_SOURCE_DIR) + "/tests/peers/link_service.py", "--stdin-frames"};
  command.stdin_mode = Stdio::Pipe;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Inherit;
  auto child = spawn_child(command);
  if (!child) throw std::runtime_error("start the service stand-in: " + child.error());
  child_ = std::move(*child);
  reader_ = std::thread([this] { read_events(); });
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, 10s, [&] { return port_ != 0; }))
    throw std::runtime_error("the service stand-in did not start");
}

StandInService::~StandInService() {
  child_->stdin_pipe().reset();
  child_->kill_and_reap();
  if (reader_.joinable()) reader_.join();
}

void StandInService::read_events() {
  FILE* in = fdopen(child_->stdout_pipe().release(), "r");
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, in) > 0) {
    auto event = parse_json(line);
    if (!event) continue;
    {
      std::lock_guard lock(mutex_);
      if ((*event)["event"] == "listening") port_ = (*event)["port"].get<int>();
      if ((*event)["event"] == "sent") ++sent_;
      events_.push_back(std::move(*event));
    }
    changed_.notify_all();
  }
  free(line);
  fclose(in);
}

std::string StandInService::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/ws?client_type=desktop&device_id=dev-1";
}

void StandInService::send(const std::vector<Json>& frames) {
  std::size_t target;
  {
    std::lock_guard lock(mutex_);
    target = sent_ + frames.size();
  }
  std::string lines;
  for (const auto& frame : frames) lines += to_compact(frame) + "\n";
  std::string_view rest = lines;
  int fd = child_->stdin_pipe().get();
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) throw std::runtime_error("write to the service stand-in");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, 60s, [&] { return sent_ >= target; }))
    throw std::runtime_error("the service stand-in did not send the frames");
}

std::vector<std::string> StandInService::received_texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& event : events_) {
    if (event["event"] != "frame" || !event.contains("text")) continue;
    const auto& text = event["text"].get_ref<const std::string&>();
    if (text == edge::ws::kPingFrame) continue;
    out.push_back(text);
  }
  return out;
}

std::vector<Json> StandInService::received() const {
  std::vector<Json> out;
  for (const auto& text : received_texts()) out.push_back(Json::parse(text));
  return out;
}

bool StandInService::wait_open(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(events_.begin(), events_.end(), [](const Json& e) { return e["event"] == "open"; });
  });
}

void SttHost::report_status(edge::ws::LinkStatus status) {
  std::lock_guard lock(mutex_);
  open_ = status == edge::ws::LinkStatus::Open;
}

void SttHost::transcription_started() {
  std::lock_guard lock(mutex_);
  calls_.push_back("start");
}

void SttHost::log_transcription(const Json& record) {
  if (on_log) on_log(record);
  std::lock_guard lock(mutex_);
  calls_.push_back(record);
}

void SttHost::live_transcription_message(const Json& frame) {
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
  return service.wait_open() && eventually([&] { return host->is_open(); });
}

std::vector<std::string> job_folders(const fs::path& store) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store, ec)) out.push_back(entry.path().filename().string());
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
