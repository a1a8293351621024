/*
 * Starts, stops and re-synchronises the configured MCP server processes, and writes secret values
 * to a protected-browser server's private pipe. `mcp_sync_servers` drives the rest. It first
 * replaces the filters. It then stops unwanted entries through `cancel_mcp_server`. For each
 * wanted server whose launch description differs, it calls `start_mcp_server`, which spawns on the
 * blocking pool and completes the handshake before the entry is published. Locks are held only
 * around a lookup or swap, except in `stop_all_mcp_servers`.
 */
#include "dorv/edge/mcp/server_set.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "dorv/common/log.hpp"
#include "dorv/common/secret_string.hpp"

namespace dorv::edge::mcp {
namespace {

const auto& logger() {
  static auto instance = log::logger("dorv_edge_core::mcp");
  return instance;
}

// The system's text of a failed start without the program name the spawner puts first.
std::string spawn_error_text(const std::string& program, std::string error) {
  // For example program "node" and error "node: No such file or directory" give "No such file or
  // directory"; an error without that prefix is kept whole.
  std::string prefix = program + ": ";
  if (error.starts_with(prefix)) error.erase(0, prefix.size());
  return error;
}

// What the blocking launch hands back: the child, the private pipe's write end (empty unless the
// launch opened one) and a scratch folder to remove later.
struct Spawned {
  Child child;
  UniqueFd private_write;
  std::optional<std::filesystem::path> scratch_folder;
};

}  // namespace

RunningMcpServer::~RunningMcpServer() {
  // A default-constructed server whose generation was never set begins no cleanup.
  if (generation) begin_generation_cleanup(generation);
}

McpServerTables& mcp_server_tables() {
  // A function-local static, so its first construction happens once even with concurrent first
  // callers.
  static McpServerTables* tables = new McpServerTables();  // lives until the process ends
  return *tables;
}

rt::Task<Result<std::shared_ptr<RunningMcpServer>>> start_mcp_server(McpServerConfig config, McpSyncOptions options) {
  // Keychain reads, the folder and the spawn block: they run on the pool.
  // (The pool's result type must be default-constructible: hence the optional.)
  auto launch = [&config, &options]() -> std::optional<Result<Spawned>> {
    auto command = DORV_TRY(build_mcp_server_command(config, options.launch));
    auto child = spawn_child(command.child);
    // The environment's secrets are wiped as soon as the child has its own copy.
    command.child.secret_env.clear();
    // Our copy of the driver's descriptor 2 closes here, whatever happened.
    command.private_read.reset();
    // A failed spawn removes the launch's scratch folder here, ignoring removal errors, since no
    // watch exists yet to own it.
    if (!child) {
      std::error_code ignored;
      if (command.scratch_folder) std::filesystem::remove_all(*command.scratch_folder, ignored);
      return Err(fmt::format("spawn '{}': {}", command.program,
                             spawn_error_text(command.child.program, std::move(child).error())));
    }
    return Spawned{std::move(*child), std::move(command.private_write), std::move(command.scratch_folder)};
  };
  auto launched = co_await rt::run_blocking(std::move(launch));
  auto& spawned = *launched;
  if (!spawned) co_return Err(std::move(spawned).error());

  // The transport and the generation share this watch, so the scratch folder goes with whatever
  // tracks the child's end.
  auto watch = std::make_shared<ChildWatch>();
  watch->scratch_folder = std::move(spawned->scratch_folder);
  // Both pipes are taken out of the child before the child itself is moved into the transport
  // below.
  UniqueFd from_child = std::move(spawned->child.stdout_pipe());
  UniqueFd to_child = std::move(spawned->child.stdin_pipe());
  auto transport = std::make_unique<ObservedTransport>(std::move(from_child), std::move(to_child),
                                                       std::move(spawned->child), watch, options.exit_grace);
  auto session = McpSession::start(std::move(transport));
  auto ready = co_await initialize_session(session, options.initialize_limit);
  if (!ready) {
    // The session's end stops and reaps the child before the error is reported.
    session->cancel();
    co_await session->wait_ended();
    co_return Err(fmt::format("init MCP server '{}': {}", config.name, ready.error()));
  }

  auto server = std::make_shared<RunningMcpServer>();
  server->name = config.name;
  server->server_spec = mcp_server_spec_from_config(config);
  server->generation = std::make_shared<McpGeneration>(session, watch);
  server->service = std::move(session);
  // Only a launch that opened a private pipe gets a channel; every other server keeps a null
  // `private_channel`.
  if (spawned->private_write) {
    server->private_channel = std::make_shared<PrivateBrowserChannel>(std::move(spawned->private_write));
  }
  co_return server;
}

rt::Task<void> cancel_mcp_server(std::string id, std::string reason, std::chrono::milliseconds wait) {
  auto& tables = mcp_server_tables();
  std::shared_ptr<RunningMcpServer> entry;
  {
    // The entry is moved out and erased under the lock, and stopped only after the lock is
    // released, so a slow child holds up no other table user.
    auto guard = co_await tables.running_lock.lock();
    auto it = tables.running.find(id);
    if (it == tables.running.end()) co_return;
    entry = std::move(it->second);
    tables.running.erase(it);
  }
  // `entry` is released when this coroutine returns, whether or not the stop finished in time.
  bool finished = co_await run_with_deadline(cancel_running_service(entry->generation), wait);
  if (!finished) logger()->warn("mcp: cancel '{}' on {} timed out: {}", id, reason, "deadline has elapsed");
}

rt::Task<void> stop_all_mcp_servers(std::chrono::milliseconds wait) {
  auto& tables = mcp_server_tables();
  auto guard = co_await tables.running_lock.lock();
  // The table is emptied at once and the lock kept through every stop, so a concurrent sync cannot
  // insert a server meanwhile.
  auto entries = std::exchange(tables.running, {});
  for (auto& [id, entry] : entries) {
    // Stops run one after another: three servers that all ignore their closed input take about
    // three times `wait`.
    bool finished = co_await run_with_deadline(cancel_running_service(entry->generation), wait);
    // Exit cannot wait for a server that ignores its closed input.
    if (!finished) entry->generation->child->kill_group_now();
    // Reset inside the loop so each entry's destructor runs right after its own stop.
    entry.reset();
  }
}

rt::Task<void> mcp_sync_servers(std::vector<McpServerConfig> servers, McpSyncOptions options) {
  auto& tables = mcp_server_tables();
  std::unordered_map<std::string, McpServerConfig> desired;
  // A disabled server never enters `desired`, so if it is running it is stopped below as removed;
  // a duplicate id keeps the last config in the list.
  for (auto& config : servers) {
    if (!config.enabled) continue;
    std::string id = config.id;
    desired.insert_or_assign(std::move(id), std::move(config));
  }

  std::unordered_map<std::string, McpServerFilter> filters;
  for (const auto& [id, config] : desired) filters.emplace(id, McpServerFilter{config.tags.value_or(std::vector<std::string>{}), config.tools});
  {
    // The filters are replaced whole before any stop or start, so they may name servers that are
    // not running yet.
    auto guard = co_await tables.filters_lock.lock();
    tables.filters = std::move(filters);
  }

  // The ids are copied so that no lock is held across the cancellations' awaits.
  std::vector<std::string> running_ids;
  {
    auto guard = co_await tables.running_lock.lock();
    for (const auto& [id, entry] : tables.running) running_ids.push_back(id);
  }
  for (const auto& id : running_ids) {
    if (desired.contains(id)) continue;
    co_await cancel_mcp_server(id, "remove", options.stop_wait);
    auto guard = co_await tables.errors_lock.lock();
    // A removed server's recorded start error goes with it.
    tables.errors.erase(id);
  }

  for (const auto& [id, config] : desired) {
    {
      auto guard = co_await tables.running_lock.lock();
      auto it = tables.running.find(id);
      // For example a server whose `args` went from ["a"] to ["a","b"] fails this test and is
      // restarted; one whose only change is its name or tags is skipped.
      if (it != tables.running.end() && it->second->server_spec == mcp_server_spec_from_config(config)) continue;
    }
    // Does nothing when the id is not running; otherwise the old child is stopped before the new
    // one is spawned.
    co_await cancel_mcp_server(id, "restart", options.stop_wait);

    // No lock is held during the start, so a concurrent sync may fill the slot meanwhile; the
    // exchange below takes over that entry.
    auto started = co_await start_mcp_server(config, options);
    if (started) {
      std::shared_ptr<RunningMcpServer> replaced;
      {
        auto guard = co_await tables.running_lock.lock();
        auto& slot = tables.running[id];
        replaced = std::exchange(slot, std::move(*started));
      }
      replaced.reset();  // put in by a concurrent sync: released, which stops it
      {
        auto guard = co_await tables.errors_lock.lock();
        tables.errors.erase(id);
      }
      logger()->info("mcp: started server '{}'", config.name);
    } else {
      logger()->warn("mcp: server '{}' failed to start: {}", config.name, started.error());
      auto guard = co_await tables.errors_lock.lock();
      // The error stays until a later successful start or a removal, and the cancelled old entry
      // is not brought back.
      tables.errors.insert_or_assign(id, std::move(started).error());
    }
  }
}

Status write_private_browser_values(PrivateBrowserChannel& channel, std::string_view session, const Json& values) {
  // A non-object, or any non-string value, refuses the whole set before anything is written.
  if (!values.is_object()) return Err("invalid private browser values");
  std::map<std::string, SecretString> texts;
  for (const auto& [name, value] : values.items()) {
    if (!value.is_string()) return Err("invalid private browser values");
    // The std::map orders by name, so {"b":…,"a":…} is written with "a" first.
    texts.insert_or_assign(name, SecretString(value.get_ref<const std::string&>()));
  }
  return write_private_browser_values(channel, session, texts);
}

Status write_private_browser_values(PrivateBrowserChannel& channel, std::string_view session,
                                    const std::map<std::string, SecretString>& values) {
  // The line holds the secrets: built in a wiping string, never in a JSON document's.
  SecretString line;
  bool valid = true;
  line.append("{\"session\":");
  // Once one append fails, `valid` stays false, the remaining appends are skipped and the line is
  // discarded unwritten.
  valid = valid && append_json_string(session, line);
  line.append(",\"values\":{");
  bool first = true;
  for (const auto& [name, value] : values) {
    if (!first) line += ',';
    first = false;
    valid = valid && append_json_string(name, line);
    line += ':';
    valid = valid && append_json_string(value.view(), line);
  }
  line.append("}}\n");
  if (!valid) return Err("invalid private browser values");

  // The mutex keeps two writers from interleaving lines on the one pipe, and `broken` and `fd` are
  // read only under it.
  std::lock_guard lock(channel.lock);
  if (channel.broken || !channel.fd) return Err("private browser channel is unavailable");
  std::size_t written = 0;
  // A short write loops for the rest, e.g. 100 bytes of a 250-byte line leaves 150 to send; EINTR
  // retries, while zero or any other error marks the channel broken.
  while (written < line.size()) {
    ssize_t n = ::write(channel.fd.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Whatever part of the line went out, the driver cannot trust the next one.
      channel.broken = true;
      return Err("private browser channel failed");
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace dorv::edge::mcp
