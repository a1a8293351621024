// For tests (header only; the including test target defines DORV_SOURCE_DIR): the agent
// directory stand-in tests/peers/agent_directory.py, a real HTTP(S) server on 127.0.0.1 that
// answers from a script and reports every request it gets.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace dorv::edge::agents_testing {

inline constexpr const char* kToken = "token-1";

class DirectoryPeer {
 public:
  struct Options {
    Json script = Json::object();  // {"GET": [answers], "POST": [answers]}
    std::string cert_file;          // with key_file: https
    std::string key_file;
  };
  explicit DirectoryPeer(Options options);
  ~DirectoryPeer();

  int port() const { return port_; }
  // "http://127.0.0.1:{port}/api" (or https, or another host name pinned to the peer).
  std::string api_base(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const;
  // The requests seen so far. The stand-in reports a request before answering it, but its
  // report can reach us after the answer: wait for the count a test expects first.
  std::vector<Json> requests() const;
  std::vector<Json> wait_for_requests(std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  void read_events();
  std::optional<Child> child_;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Json> events_;
};

// ---- implementation ----


inline DirectoryPeer::DirectoryPeer(Options options) {
  ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {std::string(DORV_SOURCE_DIR) + "/tests/peers/agent_directory.py", "--script",
                  to_compact(options.script), "--token", kToken};
  if (!options.cert_file.empty()) {
    command.args.insert(command.args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  }
  command.stdout_mode = Stdio::Pipe;
  auto child = spawn_child(command);
  if (!child) throw std::runtime_error(child.error());
  child_.emplace(std::move(*child));
  reader_ = std::thread([this] { read_events(); });
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return port_ != 0; })) {
    throw std::runtime_error("the directory stand-in did not start");
  }
}

inline DirectoryPeer::~DirectoryPeer() {
  if (child_) child_->kill_and_reap();
  if (reader_.joinable()) reader_.join();
}

inline void DirectoryPeer::read_events() {
  FILE* in = fdopen(child_->stdout_pipe().release(), "r");
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, in) > 0) {
    auto event = parse_json(line);
    if (!event) continue;
    std::lock_guard lock(mutex_);
    if ((*event)["event"] == "listening") port_ = (*event)["port"].get<int>();
    events_.push_back(std::move(*event));
    changed_.notify_all();
  }
  free(line);
  fclose(in);
}

inline std::string DirectoryPeer::api_base(const std::string& scheme, const std::string& host) const {
  return fmt::format("{}://{}:{}/api", scheme, host, port_);
}

inline std::vector<Json> DirectoryPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const Json& e) {
             return e["event"] == "request";
           })) >= count;
  });
  lock.unlock();
  return requests();
}

inline std::vector<Json> DirectoryPeer::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& event : events_) {
    if (event["event"] == "request") out.push_back(event);
  }
  return out;
}

}  // namespace dorv::edge::agents_testing
