// The edge MCP server's added latency: a Node ws service (bench/edge_mcp_bench_service.mjs)
// calls "echo" through the link and this program's edge MCP server on server-everything, one
// at a time and 8 in flight; in the same run the SDK client calls its own server-everything
// over stdio (bench/mcp_call_bench_sdk.mjs), and MCP "ping" over the link stands for the bare
// link round trip. Rounds of both are interleaved and their medians compared.
// Usage: bench_edge_mcp <source dir> <service script> [calls] [rounds]
#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"

using namespace dorv;
using namespace dorv::edge;

namespace {

// Sorts a copy, then takes the middle value for an odd count or averages the two middle values for
// an even count: {3, 1, 2, 4} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One round over the link: the service stand-in's figures ({"ping", "sequential",
// "parallel_rate"}), or nothing when it failed.
std::optional<Json> link_round(const std::filesystem::path& data_dir, const std::string& script,
                               const std::string& calls) {
  // The service is started with the call count, and its stdout is piped so its two JSON lines can
  // be read: the port first, the figures last.
  ChildCommand service;
  service.program = "node";
  service.args = {script, calls};
  service.stdout_mode = Stdio::Pipe;
  auto child = spawn_child(service);
  if (!child) {
    std::fprintf(stderr, "service: %s\n", child.error().c_str());
    return std::nullopt;
  }
  // fdopen takes over the released descriptor, so the later fclose closes the pipe. The first line
  // must carry "port", or the round fails before any link is made.
  FILE* out = ::fdopen(child->stdout_pipe().release(), "r");
  char line[65536];
  if (!std::fgets(line, sizeof line, out)) return std::nullopt;
  int port = Json::parse(line)["port"].get<int>();
  // The link connects to the service's local port with a quiet host. The service then sends its
  // echo calls and pings through the link to this program's edge MCP server.
  ws::ws_connect(ws::LinkContext{data_dir, false, std::make_shared<ws::testing::QuietLinkHost>()},
                 fmt::format("ws://127.0.0.1:{}/ws", port), "token");
  std::optional<Json> figures;
  // This read blocks until the service has finished all its calls and printed its figures. End of
  // output with no line leaves figures empty.
  if (std::fgets(line, sizeof line, out)) figures = Json::parse(line);
  std::fclose(out);
  // The child is reaped before the link is dropped, so the service's run is over before its peer
  // goes away.
  child->wait();
  ws::ws_disconnect();
  if (!figures) std::fprintf(stderr, "the service gave no result\n");
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_edge_mcp <source dir> <service script> [calls] [rounds]\n");
    return 2;
  }
  const std::filesystem::path source = argv[1];
  const std::string calls = argc > 3 ? argv[3] : "2000";
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 5;
  // Both paths run this same server-everything script. The link path reaches it through the edge
  // MCP server set, and the SDK script starts its own copy over stdio.
  const auto server = source / "tests/peers/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  dorv::testing::TempDir temp("dorv-edge-mcp-bench");

  mcp::McpSyncOptions options;
  options.launch = mcp::default_launch_environment("dorv-bench");
  options.launch.temp_dir = temp.path();
  // One enabled server config, run as "node <script> stdio". mcp_sync_servers runs under block_on,
  // so the server set is in place before the first round.
  Json config = {{"id", "e"}, {"name", "everything"}, {"command", "node"}, {"args", {server.string(), "stdio"}},
                 {"enabled", true}};
  rt::block_on(mcp::mcp_sync_servers({McpServerConfig::from_json(config).value()}, options));

  // The SDK command is built once and reused each round. Its whole stdout is parsed as one JSON
  // document.
  ChildCommand sdk;
  sdk.program = "node";
  sdk.args = {(source / "bench/mcp_call_bench_sdk.mjs").string(), server.string(), calls};
  sdk.stdout_mode = Stdio::Pipe;

  // Interleaved rounds (the link, then the SDK's direct call), so both see the same load.
  std::vector<double> forwarded_p50, forwarded_p99, forwarded_rate, forwarded_parallel, ping_p50, ping_p99;
  std::vector<double> direct_p50, direct_p99, direct_rate, direct_parallel, added_ratio;
  // Each round runs the link first and then the SDK. Any failure in either ends the program with
  // 1, and no summary is printed.
  for (int round = 0; round < rounds; ++round) {
    auto forwarded = link_round(temp.path(), argv[2], calls);
    if (!forwarded) return 1;
    // Each SDK run may take up to 300,000 ms, which is five minutes.
    auto sdk_run = run_child(sdk, RunLimits{std::chrono::milliseconds(300'000)});
    if (!sdk_run || !sdk_run->status.success()) return 1;
    Json direct = Json::parse(sdk_run->out);
    forwarded_p50.push_back((*forwarded)["sequential"]["p50_ms"].get<double>());
    forwarded_p99.push_back((*forwarded)["sequential"]["p99_ms"].get<double>());
    forwarded_rate.push_back((*forwarded)["sequential"]["rate"].get<double>());
    forwarded_parallel.push_back((*forwarded)["parallel_rate"].get<double>());
    ping_p50.push_back((*forwarded)["ping"]["p50_ms"].get<double>());
    ping_p99.push_back((*forwarded)["ping"]["p99_ms"].get<double>());
    direct_p50.push_back(direct["p50_ms"].get<double>());
    direct_p99.push_back(direct["p99_ms"].get<double>());
    direct_rate.push_back(direct["sequential_rate"].get<double>());
    direct_parallel.push_back(direct["parallel_rate"].get<double>());
    // Added latency per round, in units of that round's bare link round trip. With forwarded 1.2
    // ms, direct 0.8 ms and ping 0.3 ms, this gives 0.4 / 0.3 = 1.33.
    added_ratio.push_back((forwarded_p50.back() - direct_p50.back()) / ping_p50.back());
    std::fprintf(stderr, "round %d: forwarded p50 %.3f ms %.0f/s 8 in flight %.0f/s; ping p50 %.3f ms; direct p50 %.3f ms "
                 "%.0f/s 8 in flight %.0f/s\n",
                 round + 1, forwarded_p50.back(), forwarded_rate.back(), forwarded_parallel.back(), ping_p50.back(),
                 direct_p50.back(), direct_rate.back(), direct_parallel.back());
  }
  // The edge MCP servers are stopped once all rounds are done, before the summary is printed.
  rt::block_on(mcp::stop_all_mcp_servers());

  double load[3] = {0, 0, 0};
  // getloadavg returns how many samples it filled. Fewer than one means it failed, and the printed
  // load is then -1.
  if (::getloadavg(load, 3) < 1) load[0] = -1;
  const double f50 = median(forwarded_p50), d50 = median(direct_p50), p50 = median(ping_p50);
  std::printf("edge MCP echo, %s calls per round, medians of %d interleaved rounds (load %.2f):\n", calls.c_str(),
              rounds, load[0]);
  std::printf("  over the link (service -> link -> edge MCP -> server -> back): p50 %.3f ms, p99 %.3f ms, %.0f/s, "
              "8 in flight %.0f/s\n",
              f50, median(forwarded_p99), median(forwarded_rate), median(forwarded_parallel));
  std::printf("  direct SDK Client.callTool:                                   p50 %.3f ms, p99 %.3f ms, %.0f/s, "
              "8 in flight %.0f/s\n",
              d50, median(direct_p99), median(direct_rate), median(direct_parallel));
  std::printf("  bare link round trip (MCP ping):                              p50 %.3f ms, p99 %.3f ms\n", p50,
              median(ping_p99));
  // The first ratio divides the medians, and the second is the median of the per-round ratios.
  // These two can differ. The goals are only printed, and the exit status stays 0 either way.
  std::printf("  added p50 %.3f ms = %.2fx the bare round trip (median of the rounds' ratios %.2fx; goal <= 2)\n",
              f50 - d50, (f50 - d50) / p50, median(added_ratio));
  std::printf("  8 in flight: forwarded / direct SDK = %.2fx (goal >= 0.8)\n",
              median(forwarded_parallel) / median(direct_parallel));
  return 0;
}
