// The edge MCP server's added latency: a Node ws service (bench/edge_mcp_bench_service.mjs)
// calls "echo" through the link and this program's edge MCP server on server-everything, one
// at a time and 8 in flight; in the same run the SDK client calls its own server-everything
// over stdio (bench/mcp_call_bench_sdk.mjs), and MCP "ping" over the link stands for the bare
// link round trip.
// Usage: bench_edge_mcp <source dir> <service script> [calls]
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"

using namespace dorv;
using namespace dorv::edge;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_edge_mcp <source dir> <service script> [calls]\n");
    return 2;
  }
  const std::filesystem::path source = argv[1];
  const std::string calls = argc > 3 ? argv[3] : "2000";
  const auto server = source / "tests/peers/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  dorv::testing::TempDir temp("dorv-edge-mcp-bench");

  mcp::McpSyncOptions options;
  options.launch = mcp::default_launch_environment("dorv-bench");
  options.launch.temp_dir = temp.path();
  Json config = {{"id", "e"}, {"name", "everything"}, {"command", "node"}, {"args", {server.string(), "stdio"}},
                 {"enabled", true}};
  rt::block_on(mcp::mcp_sync_servers({McpServerConfig::from_json(config).value()}, options));

  ChildCommand service;
  service.program = "node";
  service.args = {argv[2], calls};
  service.stdout_mode = Stdio::Pipe;
  auto child = spawn_child(service);
  if (!child) {
    std::fprintf(stderr, "service: %s\n", child.error().c_str());
    return 1;
  }
  FILE* out = ::fdopen(child->stdout_pipe().release(), "r");
  char line[65536];
  if (!std::fgets(line, sizeof line, out)) return 1;
  int port = Json::parse(line)["port"].get<int>();
  ws::ws_connect(ws::LinkContext{temp.path(), false, std::make_shared<ws::testing::QuietLinkHost>()},
                 fmt::format("ws://127.0.0.1:{}/ws", port), "token");
  if (!std::fgets(line, sizeof line, out)) {
    std::fprintf(stderr, "the service gave no result\n");
    return 1;
  }
  Json forwarded = Json::parse(line);
  std::fclose(out);
  child->wait();
  ws::ws_disconnect();
  rt::block_on(mcp::stop_all_mcp_servers());

  ChildCommand sdk;
  sdk.program = "node";
  sdk.args = {(source / "bench/mcp_call_bench_sdk.mjs").string(), server.string(), calls};
  sdk.stdout_mode = Stdio::Pipe;
  auto sdk_run = run_child(sdk, RunLimits{std::chrono::milliseconds(300'000)});
  if (!sdk_run || !sdk_run->status.success()) return 1;
  Json direct = Json::parse(sdk_run->out);

  double forwarded_p50 = forwarded["sequential"]["p50_ms"].get<double>();
  double direct_p50 = direct["p50_ms"].get<double>();
  double ping_p50 = forwarded["ping"]["p50_ms"].get<double>();
  std::printf("edge MCP echo over the link, %s calls one at a time: p50 %.3f ms, p99 %.3f ms, %.0f/s\n", calls.c_str(),
              forwarded_p50, forwarded["sequential"]["p99_ms"].get<double>(),
              forwarded["sequential"]["rate"].get<double>());
  std::printf("direct SDK Client.callTool: p50 %.3f ms, p99 %.3f ms, %.0f/s\n", direct_p50, direct["p99_ms"].get<double>(),
              direct["sequential_rate"].get<double>());
  std::printf("bare link round trip (MCP ping): p50 %.3f ms, p99 %.3f ms\n", ping_p50,
              forwarded["ping"]["p99_ms"].get<double>());
  std::printf("added p50 %.3f ms = %.2f x the bare round trip (goal <= 2)\n", forwarded_p50 - direct_p50,
              (forwarded_p50 - direct_p50) / ping_p50);
  std::printf("8 in flight: forwarded %.0f/s, direct SDK %.0f/s, ratio %.2f (goal >= 0.8)\n",
              forwarded["parallel_rate"].get<double>(), direct["parallel_rate"].get<double>(),
              forwarded["parallel_rate"].get<double>() / direct["parallel_rate"].get<double>());
  return 0;
}
