/*
 * Runs the Python agent directory script as a child process and follows its stdout on a reader
 * thread. The child prints one JSON event per line; the thread stores each under the mutex, takes
 * the port from the listening event and wakes waiters. The constructor blocks up to ten seconds
 * for that port, and requests() later filters the stored events.
 */
#include "agent_directory_helpers.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <stdexcept>

namespace dorv::edge::agents_testing {

DirectoryPeer::DirectoryPeer(Options options) {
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

DirectoryPeer::~DirectoryPeer() {
  // Killing the child closes its stdout, ending the reader's getline loop, so the join after it
  // can return.
  if (child_) child_->kill_and_reap();
  if (reader_.joinable()) reader_.join();
}

void DirectoryPeer::read_events() {
  // The stream takes over the pipe's descriptor; fclose below closes it.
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

std::string DirectoryPeer::api_base(const std::string& scheme, const std::string& host) const {
  return fmt::format("{}://{}:{}/api", scheme, host, port_);
}

std::vector<Json> DirectoryPeer::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& event : events_) {
    if (event["event"] == "request") out.push_back(event);
  }
  return out;
}

}  // namespace dorv::edge::agents_testing
