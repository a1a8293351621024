// For tests (header only): a stand-in peer run as a child process that reports what happens to
// it as one JSON object a line on its standard output, the first one being
// {"event": "listening", "port": N}. A thread of its own reads the reports; the owner keeps
// what it needs of each one (handed over under the peer's lock) and waits for what it expects.
// A peer whose command asks for a standard input pipe takes lines there (`write_input`).
//
// Guarantees: the reading thread is joined on every path, a constructor that throws included
// (the child is killed first, which ends the thread's reading); a wait ends at what it waits for
// or at the peer's end (nothing changes after that), whichever comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"

namespace dorv::edge::testing {

class ReportingPeer {
 public:
  // Called on the reading thread for every report, with the peer's lock held.
  using OnReport = std::function<void(Json& report)>;

  // How long a peer may take to listen, and so to answer the waits of its owners that take no
  // limit of their own: only a bound against a peer that hangs. A peer that ends unstarted is
  // seen at once, and a slow machine takes what it needs of this.
  static constexpr std::chrono::minutes kAnswerLimit{2};

  // Starts `command` (its standard output becomes the report pipe) and waits for it to listen,
  // or to end. Throws std::runtime_error "<name> cannot start: <why>" or "<name> did not
  // start". An owner declares its peer after the members `on_report` touches, so that the peer,
  // and with it the reading thread, ends first.
  ReportingPeer(ChildCommand command, const std::string& name, OnReport on_report)
      : on_report_(std::move(on_report)) {
    command.stdout_mode = Stdio::Pipe;
    auto child = spawn_child(command);
    if (!child) throw std::runtime_error(name + " cannot start: " + child.error());
    child_.emplace(std::move(*child));
    if (command.stdin_mode == Stdio::Pipe) input_ = std::move(child_->stdin_pipe());
    reader_ = std::thread([this] { read_reports(); });
    bool listening = false;
    try {
      listening = wait_until(kAnswerLimit, [&] { return port_ != 0; });
    } catch (...) {
      stop();
      throw;
    }
    if (!listening) {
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

  // Waits until `done()`, checked under the peer's lock on every report, holds: true; false
  // after `limit`, or once the peer's reports have ended without it.
  template <class P>
  bool wait_until(std::chrono::milliseconds limit, P&& done) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return done() || ended_; });
    return done();
  }

  // Writes `text` whole to the peer's standard input (the command asked for a pipe there);
  // writers on several threads take turns, so lines never interleave. Throws when the peer no
  // longer reads it (a peer that ended costs no SIGPIPE: the test program does not ignore it).
  void write_input(std::string_view text) {
    std::lock_guard lock(input_mutex_);
    if (!input_) throw std::logic_error("the peer has no input pipe");
    bool closed = false;
    {
      SigpipeHeld held;
      while (!text.empty()) {
        const ssize_t n = ::write(input_.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          closed = true;
          break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    if (closed) throw std::runtime_error("the peer's input is closed");
  }

 private:
  // Blocks SIGPIPE on this thread for its scope; one that a write raised meanwhile is taken
  // before the mask is put back, unless one was already pending.
  struct SigpipeHeld {
    sigset_t pipe{};
    sigset_t old{};
    bool was_pending = false;
    SigpipeHeld() {
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      sigset_t pending{};
      sigpending(&pending);
      was_pending = sigismember(&pending, SIGPIPE) == 1;
      pthread_sigmask(SIG_BLOCK, &pipe, &old);
    }
    ~SigpipeHeld() {
      if (!was_pending) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) == -1 && errno == EINTR) {
        }
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  };

  void stop() {
    {
      std::lock_guard lock(input_mutex_);
      input_.reset();
    }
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
  std::mutex input_mutex_;
  UniqueFd input_;  // under `input_mutex_`
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int port_ = 0;
  bool ended_ = false;
};

}  // namespace dorv::edge::testing
