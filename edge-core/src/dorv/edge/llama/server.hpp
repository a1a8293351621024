// One llama-server child: start, health wait, graceful stop and the guarantee that it never
// outlives us.
//
// `spawn_llama_server` starts the located executable on a freshly reserved 127.0.0.1 port
// with a new random access key (24 bytes from getrandom, handed over only in the child's
// environment as LLAMA_API_KEY: never in argv, a log line or an error text) and waits until
// "/health" answers. A child that exits or never becomes healthy is killed and reaped before
// the error returns.
//
// Every child runs in its own process group, is started by the child keeper (which ends it
// when the program ends, however it ends), dies with that keeper should it be killed
// (PR_SET_PDEATHSIG) and is killed and reaped when its `LlamaServer` goes. All live servers
// are registered so the exit path can kill them even while requests still hold them
// (`kill_all_llama_children`). Everything here blocks: call it from the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/child_process.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/llama/http_agent.hpp"
#include "dorv/edge/llama/server_opts.hpp"

namespace dorv::edge {

// Every wait of this module, so tests can shorten them.
struct LlamaTimings {
  std::chrono::milliseconds health_deadline{180'000};
  std::chrono::milliseconds health_poll{250};
  std::chrono::milliseconds health_request_limit{5'000};
  std::chrono::milliseconds shutdown_grace{10'000};  // SIGTERM to SIGKILL of a one-off server
  HttpAgent::Options agent;
};

class LlamaServer {
 public:
  LlamaServer(Child child, std::uint16_t port, std::string api_key, std::filesystem::path model_path,
              ServerOpts opts, HttpAgent agent);
  // Kills the child (SIGKILL) unless it was reaped, and reaps it.
  ~LlamaServer();
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& api_key() const { return api_key_; }
  const std::filesystem::path& model_path() const { return model_path_; }
  const ServerOpts& opts() const { return opts_; }
  const HttpAgent& agent() const { return agent_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

  // The child's status once it ended (reaps it), nothing while it runs.
  std::optional<ExitStatus> try_wait();
  // Sends `signal` to the child's group; nothing once reaped.
  void signal(int signal);
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  void kill_and_reap();

 private:
  std::mutex child_mutex_;  // the exit path may kill while the owner waits
  Child child_;
  pid_t pid_;
  std::uint16_t port_;
  std::string api_key_;
  std::filesystem::path model_path_;
  ServerOpts opts_;
  HttpAgent agent_;
};

using LlamaServerRef = std::shared_ptr<LlamaServer>;

// What an empty model path is refused with (the "model not found: {}" of a path that was given
// would end in nothing).
inline constexpr std::string_view kNoModelPathGiven = "model not found: no model path was given";

// Starts a server for `model_path` and waits until it is healthy; errors are the texts the
// user sees ("model not found: {}", kNoModelPathGiven, the locate errors, "spawn {}: {}", "llama-server exited
// before becoming healthy ({})", "llama-server did not become healthy within {}s" …).
Result<LlamaServerRef> spawn_llama_server(const std::filesystem::path& model_path, const ServerOpts& opts,
                                          const LlamaTimings& timings = {});

// Stops a server owned by the caller: SIGTERM, then at most `shutdown_grace` for it to exit,
// then SIGKILL. Failures are logged as "llama-server shutdown: {}".
void shutdown_llama_server(LlamaServerRef server, const LlamaTimings& timings = {});

// The exit path: refuses every later start, ends starts in progress at their next health
// poll, and kills and reaps every live child, whoever holds it. Returns when none runs.
void kill_all_llama_children();
// Allows starts again after `kill_all_llama_children` (a program that goes on, such as a test).
void allow_llama_starts();

// The command line of a server (without the program), for the tests and the device probe.
std::vector<std::string> llama_server_args(const std::filesystem::path& model_path, std::uint16_t port,
                                           const ServerOpts& opts);

}  // namespace dorv::edge
