// The set of running MCP servers, kept in step with the front end's configuration.
//
// Three process-wide tables, each behind its own asynchronous lock and each lock held only
// for a lookup, a copy or an insertion (stop-all excepted): `running` (server id ->
// `RunningMcpServer`), `errors` (server id -> text of its last failed start) and `filters`
// (server id -> the tags and tool allow-list offered to the service). A reader that needs two
// takes `running` first.
//
// `mcp_sync_servers` brings the running set in line with a complete list: servers gone or
// disabled are stopped ("remove"), servers whose launch settings changed are restarted
// ("restart"), servers not running are started, unchanged ones are left alone. Start errors
// are recorded and logged, never returned. A stop waits at most `stop_wait` for the child's
// cleanup (the child itself is killed after its own grace in any case).
//
// Releasing a `RunningMcpServer` (the last reference) begins its generation's cleanup, so a
// dropped entry always stops its child.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/edge/mcp/client.hpp"
#include "dorv/edge/mcp/generation.hpp"
#include "dorv/edge/mcp/launch.hpp"
#include "dorv/edge/mcp/server_config.hpp"

namespace dorv::edge::mcp {

// The write end of a protected-browser server's private value pipe. One line at a time.
struct PrivateBrowserChannel {
  explicit PrivateBrowserChannel(UniqueFd write_end) : fd(std::move(write_end)) {}
  std::mutex lock;
  UniqueFd fd;          // guarded by lock
  bool broken = false;  // a line was cut short: nothing more may be written
};

struct RunningMcpServer {
  std::string name;
  McpServerSpec server_spec;
  std::shared_ptr<McpGeneration> generation;
  std::shared_ptr<McpSession> service;
  std::shared_ptr<PrivateBrowserChannel> private_channel;  // protected-browser servers only

  RunningMcpServer() = default;
  RunningMcpServer(const RunningMcpServer&) = delete;
  RunningMcpServer& operator=(const RunningMcpServer&) = delete;
  ~RunningMcpServer();
};

struct McpServerFilter {
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> tools;
};

struct McpServerTables {
  rt::AsyncMutex running_lock;
  std::unordered_map<std::string, std::shared_ptr<RunningMcpServer>> running;
  rt::AsyncMutex errors_lock;
  std::unordered_map<std::string, std::string> errors;
  rt::AsyncMutex filters_lock;
  std::unordered_map<std::string, McpServerFilter> filters;
};

McpServerTables& mcp_server_tables();

struct McpSyncOptions {
  LaunchEnvironment launch;
  std::chrono::milliseconds initialize_limit = kInitializeLimit;
  std::chrono::milliseconds stop_wait = kStopWait;
  std::chrono::milliseconds exit_grace = kChildExitGrace;
};

rt::Task<void> mcp_sync_servers(std::vector<McpServerConfig> servers, McpSyncOptions options);

// Starts one server: launch, handshake. Errors: the launch's texts, "spawn '{}': {}",
// "init MCP server '{}': {}". A failed start leaves no child and no descriptor behind.
rt::Task<Result<std::shared_ptr<RunningMcpServer>>> start_mcp_server(McpServerConfig config,
                                                                     McpSyncOptions options);

// Takes the server out of `running` and stops it, waiting at most `wait` ("mcp: cancel '{}'
// on {} timed out: {}" when that passes). Does nothing when the id is not running.
rt::Task<void> cancel_mcp_server(std::string id, std::string reason, std::chrono::milliseconds wait = kStopWait);

// Stops every running server, holding `running` throughout. A server still alive after
// `wait` has its process group killed there and then.
rt::Task<void> stop_all_mcp_servers(std::chrono::milliseconds wait = kStopWait);

// Writes {"session": session, "values": values} and a line feed to the private channel.
// Blocking: run it on the blocking pool. Errors: "invalid private browser values", "private
// browser channel is unavailable" (after an earlier line was cut short), "private browser
// channel failed".
// The values must be an object of strings.
Status write_private_browser_values(PrivateBrowserChannel& channel, std::string_view session, const Json& values);
// The same line, built in a wiping string: no copy of a value outlives the write.
Status write_private_browser_values(PrivateBrowserChannel& channel, std::string_view session,
                                    const std::map<std::string, SecretString>& values);

}  // namespace dorv::edge::mcp
