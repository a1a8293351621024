// A stand-in for the program in the child-survival tests: starts one kind of long-lived child
// the way the program does, prints "ready", and then runs like the program until it is ended:
// a termination signal leads to the program's own orderly exit (the shell's signal watch and
// the same stop of the children as its Exit event), SIGKILL to nothing at all.
//
// Usage: dorv_child_survival_host KIND ARGS...
//   mcp PYTHON_SERVER GRANDCHILD_PIDFILE [ESCAPE]
//                                          a configured MCP server that ignores the end of its
//                                          input and SIGTERM and starts a grandchild; with
//                                          ESCAPE ("setsid" or "setpgid") the grandchild
//                                          leaves the server's group and ignores SIGTERM
//   llama MODEL                            llama-server for MODEL (DORV_EDGE_LLAMA_SERVER)
//   probe                                  the device probe, left running (the fake hangs)
//   browser SETTINGS_JSON POLICY_JSON      the protected-browser driver with a Chromium open
//   mcp-cycles PYTHON_SERVER FOLDER         nothing at first; then one command a line on the
//                                          standard input, each answered with one line:
//                                          "start N [DELAY]" / "restart N" syncs one server
//                                          whose two helpers leave its group and ignore SIGTERM
//                                          (their pids in FOLDER/N.pids, the lines it reads in
//                                          FOLDER/N.lines; "restart" with the server already
//                                          running; DELAY: seconds before it answers
//                                          initialize), "remove" syncs the empty list;
//                                          the answer is the server's status record, as the
//                                          front end's `mcp_server_status` gives it
#include <glib.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/llama/discovery.hpp"
#include "dorv/edge/llama/runtime.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/shell/exit_signals.hpp"
#include "commands/mcp.hpp"
#include "lib/run.hpp"
#include "mcp/servers.hpp"

namespace {

using namespace std::chrono_literals;
using dorv::Json;

std::vector<dorv::edge::McpServerConfig> one_server(const Json& json) {
  auto config = dorv::edge::McpServerConfig::from_json(json);
  if (!config) {
    std::fprintf(stderr, "bad server config: %s\n", config.error().c_str());
    std::exit(2);
  }
  return {*config};
}

dorv::rt::Task<std::shared_ptr<dorv::edge::mcp::RunningMcpServer>> running(std::string id) {
  auto& tables = dorv::edge::mcp::mcp_server_tables();
  auto guard = co_await tables.running_lock.lock();
  auto it = tables.running.find(id);
  co_return it == tables.running.end() ? nullptr : it->second;
}

// The "cycled" server's record in the answer of the front end's `mcp_server_status`; null
// when the server is neither running nor failed.
Json cycled_status() {
  auto status = dorv::rt::block_on(dorv::app::commands::mcp_server_status(dorv::app::CommandContext{}));
  if (status) {
    for (const auto& record : *status) {
      if (record["id"] == "cycled") return record;
    }
  }
  return nullptr;
}

// Serves the commands of "mcp-cycles" until the input ends.
void run_cycles(std::string server_script, std::string folder) {
  for (std::string line; std::getline(std::cin, line);) {
    std::vector<dorv::edge::McpServerConfig> servers;
    std::istringstream words(line);
    std::string command, start, init_delay;
    words >> command >> start >> init_delay;
    if (command == "start" || command == "restart") {
      Json arguments = {server_script, "--helpers", folder + "/" + start + ".pids", "--record",
                        folder + "/" + start + ".lines"};
      if (!init_delay.empty()) {
        arguments.push_back("--init-delay");
        arguments.push_back(init_delay);
      }
      servers = one_server(Json{{"id", "cycled"}, {"name", "cycled"}, {"command", "/usr/bin/python3"},
                                {"args", arguments}, {"enabled", true}});
    } else if (command != "remove") {
      std::printf("unknown command\n");
      std::fflush(stdout);
      continue;
    }
    dorv::rt::block_on(dorv::app::sync_mcp_servers(std::move(servers), "dev.dorv.survival"));
    std::printf("%s\n", cycled_status().dump().c_str());
    std::fflush(stdout);
  }
}

// Starts the child of `kind`; false when it did not start.
bool start(const std::string& kind, char** args, int count) {
  if (kind == "mcp" && (count == 2 || count == 3)) {
    Json arguments = {args[0], "--ignore-stdin-close", "--grandchild", args[1]};
    if (count == 3) {
      arguments.push_back("--escape");
      arguments.push_back(args[2]);
    }
    Json server = {{"id", "survivor"}, {"name", "survivor"}, {"command", "/usr/bin/python3"},
                   {"args", arguments}, {"enabled", true}};
    dorv::rt::block_on(dorv::app::sync_mcp_servers(one_server(server), "dev.dorv.survival"));
    return dorv::rt::block_on(running("survivor")) != nullptr;
  }
  if (kind == "llama" && count == 1) {
    auto server = dorv::edge::ensure_llama_server(args[0], dorv::edge::default_server_opts());
    if (!server) std::fprintf(stderr, "llama: %s\n", server.error().c_str());
    return bool(server);  // the cache keeps it running
  }
  if (kind == "probe" && count == 0) {
    std::thread([] { dorv::edge::probe_llama_devices(std::chrono::hours(1)); }).detach();
    return true;
  }
  if (kind == "browser" && count == 2) {
    Json server = {{"id", "pb"}, {"name", "protected browser"}, {"command", ""}, {"enabled", true},
                   {"protected_browser", Json::parse(args[0])}};
    dorv::rt::block_on(dorv::app::sync_mcp_servers(one_server(server), "dev.dorv.survival"));
    auto pb = dorv::rt::block_on(running("pb"));
    if (!pb) return false;
    // A session opens Chromium.
    auto ready = dorv::rt::block_on(pb->service->request(
        "tools/call", Json{{"name", "__edge_browser_prepare"}, {"arguments", Json::parse(args[1])}}));
    if (!ready || (*ready)["isError"] == true) {
      std::fprintf(stderr, "browser: no session\n");
      return false;
    }
    return true;
  }
  if (kind == "mcp-cycles" && count == 2) {
    std::thread(run_cycles, args[0], args[1]).detach();
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  dorv::app::prepare_process();
  if (argc < 2) return 2;
  // Declared before the signal watch, so the loop outlives the watch that quits it.
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> owned(g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
  GMainLoop* loop = owned.get();
  dorv::shell::ExitSignalWatch signals([loop](int) { g_main_loop_quit(loop); });
  if (!start(argv[1], argv + 2, argc - 2)) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(loop);
  dorv::app::stop_children_for_exit();
  return 0;
}
