// The agent directory stand-in: tests/peers/agent_directory.py, a real HTTP(S) server on
// 127.0.0.1 that answers from a script and reports every request it gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"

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
  // The requests seen so far.
  std::vector<Json> requests() const;

 private:
  void read_events();
  std::optional<Child> child_;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
};

}  // namespace dorv::edge::agents_testing
