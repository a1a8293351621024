// For tests (header only; finds its peer through build_tree::source_dir()): the agent
// directory stand-in tests/peers/agent_directory.py, a real HTTP(S) server on 127.0.0.1 that
// answers from a script and reports every request it gets.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/edge/testing/reporting_peer.hpp"

#include <fmt/format.h>
#include "dorv/common/testing/build_tree.hpp"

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

  int port() const { return peer_.port(); }
  // "http://127.0.0.1:{port}/api" (or https, or another host name pinned to the peer).
  std::string api_base(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const;
  // The requests seen so far. The stand-in reports a request before answering it, but its
  // report can reach us after the answer: wait for the count a test expects first.
  std::vector<Json> requests() const;
  std::vector<Json> wait_for_requests(std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  static ChildCommand command_of(const Options& options);
  std::vector<Json> events_;
  testing::ReportingPeer peer_;  // last: its reports fill events_
};

// ---- implementation ----


inline ChildCommand DirectoryPeer::command_of(const Options& options) {
  ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {std::string(::dorv::build_tree::source_dir()) + "/tests/peers/agent_directory.py", "--script",
                  to_compact(options.script), "--token", kToken};
  if (!options.cert_file.empty()) {
    command.args.insert(command.args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  }
  return command;
}

inline DirectoryPeer::DirectoryPeer(Options options)
    : peer_(command_of(options), "the directory stand-in", [this](Json& report) { events_.push_back(std::move(report)); }) {}

inline std::string DirectoryPeer::api_base(const std::string& scheme, const std::string& host) const {
  return fmt::format("{}://{}:{}/api", scheme, host, port());
}

inline std::vector<Json> DirectoryPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  peer_.wait_until(limit, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const Json& e) {
             return e["event"] == "request";
           })) >= count;
  });
  return requests();
}

inline std::vector<Json> DirectoryPeer::requests() const {
  return peer_.locked([&] {
    std::vector<Json> out;
    for (const auto& event : events_) {
      if (event["event"] == "request") out.push_back(event);
    }
    return out;
  });
}

}  // namespace dorv::edge::agents_testing
