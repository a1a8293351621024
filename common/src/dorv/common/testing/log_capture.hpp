// For tests: collects what the loggers of some targets write while the capture lives, so a
// test can check a module's exact log lines and their levels.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dorv/common/log.hpp"

namespace dorv::testing {

struct CapturedLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

// Attaches one shared sink to each named target's logger for as long as it lives and detaches it
// on destruction. Lines logged outside that span are not collected, so construct it before the
// code under test logs.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets) : sink_(std::make_shared<Sink>()), targets_(std::move(targets)) {
    for (const auto& target : targets_) log::attach_sink(target, sink_);
  }
  ~LogCapture() {
    for (const auto& target : targets_) log::detach_sink(target, sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy taken under the lock, so the caller can read it while other threads keep
  // logging.
  std::vector<CapturedLine> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.text);
    return out;
  }
  void clear() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
  }

 private:
  // base_sink already serialises sink_it_ under its own mutex, but lines() and clear() reach the
  // vector from the test's thread without that mutex, hence lines_mutex.
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<CapturedLine> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      // Keeps the logger's name and the unformatted payload, so texts() compare against the
      // message alone, without time or level.
      lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                       std::string(msg.payload.begin(), msg.payload.end())});
    }
    // Nothing is buffered, so flushing has nothing to do.
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::string> targets_;
};

}  // namespace dorv::testing
