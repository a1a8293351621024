// For tests and benchmarks: the service stand-in (tests/peers/link_service.py) with frames from
// the test. Each frame given to `send` goes to every open connection; what the device sends
// is collected. Started in the constructor (which returns once it listens), killed and reaped in
// the destructor; its reporting thread is joined on every path (edge/testing/reporting_peer.hpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/edge/testing/reporting_peer.hpp"
#include "dorv/edge/ws/client.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::ws::testing {

class StandInService {
 public:
  // `source_dir`: the repository's root (tests pass ::dorv::build_tree::source_dir()).
  // `script`: the connections' script (the peer's --script), or none for its default.
  explicit StandInService(const std::filesystem::path& source_dir, const Json& script = nullptr)
      : peer_(command(source_dir, script), "the service stand-in", [this](Json& event) { keep(event); }) {}

  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(peer_.port()) + "/ws?client_type=desktop&device_id=dev-1";
  }

  // Sends each frame (compact JSON) to every open connection and waits until the stand-in
  // reports them sent.
  void send(const std::vector<Json>& frames) {
    std::vector<std::string> lines;
    for (const auto& frame : frames) lines.push_back(to_compact(frame));
    send_lines(lines);
  }

  // Hands the frames over for sending, in order after those handed over before, and returns at
  // once; `sent_count` tells how far the stand-in has got.
  void queue(const std::vector<Json>& frames) {
    std::string lines;
    for (const auto& frame : frames) lines += to_compact(frame) + "\n";
    peer_.write_input(lines);
  }

  // How many frames (lines) the stand-in has reported sent so far.
  std::size_t sent_count() const {
    return peer_.locked([&] { return sent_; });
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
    return peer_.locked([&] {
      std::vector<Json> out;
      for (const auto& event : events_) {
        if (event["event"] == name) out.push_back(event);
      }
      return out;
    });
  }

  // How many connections were opened so far.
  std::size_t connections_opened() const { return count_events("open"); }
  // How many of them ended so far (by either side).
  std::size_t connections_closed() const { return count_events("closed"); }

  // The raw texts of the text frames the device sent, in arrival order (heartbeats left out).
  std::vector<std::string> received_texts() const {
    return peer_.locked([&] {
      std::vector<std::string> out;
      for (const auto& event : events_) {
        if (event["event"] != "frame" || !event.contains("text")) continue;
        const auto& text = event["text"].get_ref<const std::string&>();
        if (text == kPingFrame) continue;
        out.push_back(text);
      }
      return out;
    });
  }
  // Those frames, parsed.
  std::vector<Json> received() const {
    std::vector<Json> out;
    for (const auto& text : received_texts()) out.push_back(Json::parse(text));
    return out;
  }

  // Waits until the device has sent a text frame for which `match` holds, waking as the frame
  // arrives (benches time frames by this); false after `limit`. Each frame is shown to `match`
  // once, in arrival order.
  bool wait_for_text(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit) {
    std::size_t seen = 0;
    return peer_.wait_until(limit, [&] {
      for (; seen < events_.size(); ++seen) {
        const Json& event = events_[seen];
        if (event["event"] == "frame" && event.contains("text") && match(event["text"].get_ref<const std::string&>())) {
          return true;
        }
      }
      return false;
    });
  }

  // Sends `request` under a fresh request id ("q1", "q2", … in the order sent to this stand-in)
  // and gives that id.
  std::string send_request(Json request) {
    const std::string id = peer_.locked([&] { return "q" + std::to_string(++requests_sent_); });
    request["request_id"] = id;
    send({request});
    return id;
  }
  // The id `send_request` gave last ("q0" before the first).
  std::string last_request_id() const {
    return peer_.locked([&] { return "q" + std::to_string(requests_sent_); });
  }

  // The device's reply to the request `id`: the first text frame it sent whose "request_id" is
  // that id, as text; nullopt if none came within `limit`.
  std::optional<std::string> reply_to(const std::string& id,
                                      std::chrono::milliseconds limit = ::dorv::testing::kEventuallyLimit) {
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
  std::optional<std::string> ask(Json request, std::chrono::milliseconds limit = ::dorv::testing::kEventuallyLimit) {
    return reply_to(send_request(std::move(request)), limit);
  }

  bool wait_open(std::chrono::milliseconds limit = ::dorv::testing::kEventuallyLimit) {
    return peer_.wait_until(limit, [&] { return count_events_locked("open") > 0; });
  }

 private:
  static ChildCommand command(const std::filesystem::path& source_dir, const Json& script) {
    ChildCommand command;
    command.program = "/usr/bin/python3";
    command.args = {(source_dir / "tests/peers/link_service.py").string(), "--stdin-frames"};
    if (!script.is_null()) {
      command.args.push_back("--script");
      command.args.push_back(to_compact(script));
    }
    command.stdin_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Inherit;
    return command;
  }

  // On the peer's reading thread, under its lock.
  void keep(Json& event) {
    if (event["event"] == "sent") ++sent_;
    events_.push_back(std::move(event));
  }

  // The stand-in acts on a command as soon as it reads it, ahead of frames still waiting to be
  // sent; the wait ends at its report (or at its end).
  void command_and_wait(std::string_view command, std::string_view reported) {
    const std::size_t before = count_events(reported);
    peer_.write_input(std::string(command) + "\n");
    if (!peer_.wait_until(Peer::kAnswerLimit, [&] { return count_events_locked(reported) > before; }))
      throw std::runtime_error("the service stand-in did not report " + std::string(reported));
  }

  // The frames are sent as fast as the connections take them: the wait ends once they are (or at
  // the stand-in's end).
  void send_lines(const std::vector<std::string>& text_lines) {
    const std::size_t target = peer_.locked([&] { return sent_; }) + text_lines.size();
    std::string lines;
    for (const auto& line : text_lines) lines += line + "\n";
    peer_.write_input(lines);
    if (!peer_.wait_until(Peer::kAnswerLimit, [&] { return sent_ >= target; }))
      throw std::runtime_error("the service stand-in did not send the frames");
  }

  std::size_t count_events(std::string_view name) const {
    return peer_.locked([&] { return count_events_locked(name); });
  }
  std::size_t count_events_locked(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const Json& e) { return e["event"] == name; }));
  }

  using Peer = ::dorv::edge::testing::ReportingPeer;
  // Under the peer's lock.
  std::vector<Json> events_;
  std::size_t sent_ = 0;
  std::size_t requests_sent_ = 0;
  Peer peer_;  // last: its reports fill the members above
};

}  // namespace dorv::edge::ws::testing
