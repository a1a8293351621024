// For tests and benchmarks: the service stand-in (tests/peers/link_service.py) with frames from
// the test. Each frame given to `send` goes to every open connection; what the device sends
// is collected. Started in the constructor, killed and reaped in the destructor.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/edge/ws/client.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::ws::testing {

class StandInService {
 public:
  // `source_dir`: the repository's root (tests pass ::dorv::build_tree::source_dir()).
  // `script`: the connections' script (the peer's --script), or none for its default.
  explicit StandInService(const std::filesystem::path& source_dir, const Json& script = nullptr) {
    using namespace std::chrono_literals;
    ChildCommand command;
    command.program = "/usr/bin/python3";
    command.args = {(source_dir / "tests/peers/link_service.py").string(), "--stdin-frames"};
    if (!script.is_null()) {
      command.args.push_back("--script");
      command.args.push_back(to_compact(script));
    }
    command.stdin_mode = Stdio::Pipe;
    command.stdout_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Inherit;
    auto child = spawn_child(command);
    if (!child) throw std::runtime_error("start the service stand-in: " + child.error());
    child_ = std::move(*child);
    reader_ = std::thread([this] { read_events(); });
    std::unique_lock lock(mutex_);
    // A minute: a loaded machine's start of the interpreter, never what a test checks.
    if (!changed_.wait_for(lock, 60s, [&] { return port_ != 0; })) {
      lock.unlock();
      stop();  // the reading thread is joined before the throw leaves it behind
      throw std::runtime_error("the service stand-in did not start");
    }
  }
  ~StandInService() { stop(); }
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

 private:
  void stop() {
    child_->stdin_pipe().reset();
    child_->kill_and_reap();
    if (reader_.joinable()) reader_.join();
  }

 public:

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/ws?client_type=desktop&device_id=dev-1";
  }

  // Sends each frame (compact JSON) to every open connection and waits until the stand-in
  // reports them sent.
  void send(const std::vector<Json>& frames) {
    std::vector<std::string> lines;
    for (const auto& frame : frames) lines.push_back(to_compact(frame));
    send_lines(lines);
  }

  // Drops every open connection's TCP connection without a close frame (the device sees a
  // lost link and reconnects).
  void drop_connections() { send_lines({"!drop"}); }

  // Stops reading every open connection's socket, at once (frames still waiting to be sent stay
  // waiting), until `resume_reading`; returns once the stand-in reports it.
  void pause_reading() { command_and_wait("!pause_reading", "reading_paused"); }
  void resume_reading() { command_and_wait("!resume_reading", "reading_resumed"); }

  // The events of one kind so far ("open", "closed", "frame" …), in arrival order.
  std::vector<Json> events(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& event : events_) {
      if (event["event"] == name) out.push_back(event);
    }
    return out;
  }

  // How many connections were opened so far.
  std::size_t connections_opened() const { return count_events("open"); }
  // How many of them ended so far (by either side).
  std::size_t connections_closed() const { return count_events("closed"); }

 private:
  void write_stdin(std::string_view rest) {
    int fd = child_->stdin_pipe().get();
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("write to the service stand-in");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void command_and_wait(std::string_view command, std::string_view reported) {
    using namespace std::chrono_literals;
    const std::size_t before = count_events(reported);
    write_stdin(std::string(command) + "\n");
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [&] { return count_events_locked(reported) > before; }))
      throw std::runtime_error("the service stand-in did not report " + std::string(reported));
  }

  void send_lines(const std::vector<std::string>& text_lines) {
    using namespace std::chrono_literals;
    std::size_t target;
    {
      std::lock_guard lock(mutex_);
      target = sent_ + text_lines.size();
    }
    std::string lines;
    for (const auto& line : text_lines) lines += line + "\n";
    write_stdin(lines);
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 60s, [&] { return sent_ >= target; }))
      throw std::runtime_error("the service stand-in did not send the frames");
  }

 public:

  // The raw texts of the text frames the device sent, in arrival order (heartbeats left out).
  std::vector<std::string> received_texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) {
      if (event["event"] != "frame" || !event.contains("text")) continue;
      const auto& text = event["text"].get_ref<const std::string&>();
      if (text == kPingFrame) continue;
      out.push_back(text);
    }
    return out;
  }
  // Those frames, parsed.
  std::vector<Json> received() const {
    std::vector<Json> out;
    for (const auto& text : received_texts()) out.push_back(Json::parse(text));
    return out;
  }

  // Waits until the device has sent a text frame for which `match` holds, waking as the frame
  // arrives (benches time frames by this); false after `limit`.
  bool wait_for_text(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    return changed_.wait_for(lock, limit, [&] {
      for (; seen < events_.size(); ++seen) {
        const Json& event = events_[seen];
        if (event["event"] == "frame" && event.contains("text") && match(event["text"].get_ref<const std::string&>()))
          return true;
      }
      return false;
    });
  }

  // Sends `request` under a fresh request id ("q1", "q2", … in the order sent to this stand-in)
  // and gives that id.
  std::string send_request(Json request) {
    std::string id;
    {
      std::lock_guard lock(mutex_);
      id = "q" + std::to_string(++requests_sent_);
    }
    request["request_id"] = id;
    send({request});
    return id;
  }
  // The id `send_request` gave last ("q0" before the first).
  std::string last_request_id() const {
    std::lock_guard lock(mutex_);
    return "q" + std::to_string(requests_sent_);
  }

  // The device's reply to the request `id`: the first text frame it sent whose "request_id" is
  // that id, as text; nullopt if none came within `limit`.
  std::optional<std::string> reply_to(const std::string& id,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string reply;
    const bool answered = wait_for_text(
        [&](const std::string& text) {
          auto value = parse_json(text);
          if (!value || !value->is_object() || value->value("request_id", Json()) != Json(id)) return false;
          reply = text;
          return true;
        },
        limit);
    if (!answered) return std::nullopt;
    return reply;
  }

  // `send_request` then `reply_to`: the reply to `request`, sent under a fresh id.
  std::optional<std::string> ask(Json request, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return reply_to(send_request(std::move(request)), limit);
  }

  bool wait_open(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::any_of(events_.begin(), events_.end(), [](const Json& e) { return e["event"] == "open"; });
    });
  }

 private:
  void read_events() {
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

  std::size_t count_events(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return count_events_locked(name);
  }
  std::size_t count_events_locked(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const Json& e) { return e["event"] == name; }));
  }

  std::optional<Child> child_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  int port_ = 0;
  std::size_t sent_ = 0;
  std::size_t requests_sent_ = 0;
};

}  // namespace dorv::edge::ws::testing
