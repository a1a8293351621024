// For tests (header only): a stand-in peer run as a child process that reports what happens to
// it as one JSON object a line on its standard output, the first one being
// {"event": "listening", "port": N}. A thread of its own reads the reports; the owner keeps
// what it needs of each one (handed over under the peer's lock) and waits for what it expects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"

namespace dorv::edge::testing {

class ReportingPeer {
 public:
  // Called on the reading thread for every report, with the peer's lock held.
  using OnReport = std::function<void(Json& report)>;

  // Starts `command` (its standard output becomes the report pipe) and waits up to a minute (a
  // loaded machine's start of an interpreter) for it to listen. Throws std::runtime_error "<name> cannot start: <why>" or "<name> did not start".
  // An owner declares its peer after the members `on_report` touches, so that the peer, and
  // with it the reading thread, ends first.
  ReportingPeer(ChildCommand command, const std::string& name, OnReport on_report)
      : on_report_(std::move(on_report)) {
    command.stdout_mode = Stdio::Pipe;
    auto child = spawn_child(command);
    if (!child) throw std::runtime_error(name + " cannot start: " + child.error());
    child_.emplace(std::move(*child));
    reader_ = std::thread([this] { read_reports(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return port_ != 0 || ended_; });
    if (port_ == 0) {
      lock.unlock();
      stop();
      throw std::runtime_error(name + " did not start");
    }
  }
  ~ReportingPeer() { stop(); }
  ReportingPeer(const ReportingPeer&) = delete;
  ReportingPeer& operator=(const ReportingPeer&) = delete;

  int port() const {
    std::lock_guard lock(mutex_);
    return port_;
  }

  // Runs `read` under the peer's lock: how the owner reads what it kept of the reports.
  template <class F>
  auto locked(F&& read) const {
    std::lock_guard lock(mutex_);
    return read();
  }

  // Waits until `done()`, checked under the peer's lock, holds; false after `limit`.
  template <class P>
  bool wait_until(std::chrono::milliseconds limit, P&& done) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, std::forward<P>(done));
  }

 private:
  void stop() {
    if (child_) child_->kill_and_reap();
    if (reader_.joinable()) reader_.join();
  }

  void read_reports() {
    FILE* in = ::fdopen(child_->stdout_pipe().release(), "r");
    char* line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, in) > 0) {
      auto report = parse_json(line);
      if (!report || !report->is_object()) continue;
      {
        std::lock_guard lock(mutex_);
        if (report->value("event", "") == "listening") port_ = (*report)["port"].get<int>();
        on_report_(*report);
      }
      changed_.notify_all();
    }
    ::free(line);
    ::fclose(in);
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  OnReport on_report_;
  std::optional<Child> child_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int port_ = 0;
  bool ended_ = false;
};

}  // namespace dorv::edge::testing
