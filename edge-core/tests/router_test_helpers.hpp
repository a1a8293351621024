// Test doubles for routing: a host that records what the router hands it, an outbox whose
// writer collects the frames, and a log capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/outbox.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"

namespace dorv::edge::ws::router_testing {

using namespace std::chrono_literals;

// Records forwarded events and live-transcription messages; refuses everything else.
class RecordingLinkHost final : public testing::QuietLinkHost {
 public:
  void forward_event(const Json& frame) override;
  void live_transcription_message(const Json& frame) override;

  std::vector<Json> forwarded() const;
  std::vector<Json> live() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Json> forwarded_;
  std::vector<Json> live_;
};

class CollectingSink;

// A real outbox drained by a real writer task into a sink that keeps every frame.
class CollectedOutbox {
 public:
  CollectedOutbox();
  ~CollectedOutbox();
  const OutboxSender& sender() const { return outbox_.sender; }
  std::vector<std::string> frames() const;
  // Waits until at least `count` frames were written; returns them all. The limit only catches
  // a hang: callers wait for frames that must come, never to see that none did.
  std::vector<std::string> wait_for(std::size_t count,
                                    std::chrono::milliseconds limit = ::dorv::testing::kEventuallyLimit);
  // Waits until everything queued so far is written (the same hang-only limit).
  bool drain(std::chrono::milliseconds limit = ::dorv::testing::kEventuallyLimit);
  void clear();

 private:
  Outbox outbox_;
  std::shared_ptr<CollectingSink> sink_;
};

// Keeps the log lines of one target (at every level) while it lives.
class LogLines {
 public:
  explicit LogLines(const std::string& target);
  ~LogLines();
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;

 private:
  struct Sink;
  std::string target_;
  std::shared_ptr<Sink> sink_;
  int old_level_;
};

// Polls until a condition holds; its bound only catches a hang.
using ::dorv::testing::eventually;

}  // namespace dorv::edge::ws::router_testing
