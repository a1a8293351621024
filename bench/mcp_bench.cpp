// MCP servers: start-to-ready (spawn to initialized) of the reference server through our
// launch, beside the MCP SDK's own client in the same run (bench/mcp_bench_sdk.mjs), median
// of 20 each; then sync and stop-all of 8 servers.
// Usage: bench_mcp <source dir> [runs]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/server_set.hpp"

using namespace dorv;
using namespace dorv::edge;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_mcp <source dir> [runs]\n");
    return 2;
  }
  const std::filesystem::path source = argv[1];
  const int runs = argc > 2 ? std::stoi(argv[2]) : 20;
  const auto server = source / "tests/peers/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  dorv::testing::TempDir temp("dorv-mcp-bench");

  mcp::McpSyncOptions options;
  options.launch = mcp::default_launch_environment("dorv-bench");
  options.launch.temp_dir = temp.path();
  auto config_for = [&](int i) {
    Json json = {{"id", fmt::format("s{}", i)}, {"name", fmt::format("server {}", i)}, {"command", "node"},
                 {"args", {server.string(), "stdio"}}, {"enabled", true}};
    return McpServerConfig::from_json(json).value();
  };

  // Interleaved, one of ours then one of the SDK's, so both see the same machine load.
  ChildCommand sdk;
  sdk.program = "node";
  sdk.args = {(source / "bench/mcp_bench_sdk.mjs").string(), server.string(), "1"};
  sdk.stdout_mode = Stdio::Pipe;
  sdk.stderr_mode = Stdio::Null;
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto started = rt::block_on(mcp::start_mcp_server(config_for(0), options));
    ours.push_back(ms_since(start));
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
      return 1;
    }
    auto generation = (*started)->generation;
    started->reset();
    rt::block_on(mcp::cancel_running_service(generation));

    auto sdk_run = run_child(sdk, RunLimits{std::chrono::milliseconds(60'000)});
    if (!sdk_run || !sdk_run->status.success()) {
      std::fprintf(stderr, "SDK client failed\n");
      return 1;
    }
    theirs.push_back(std::stod(sdk_run->out));
  }

  std::vector<McpServerConfig> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(config_for(i));
  auto sync_start = Clock::now();
  rt::block_on(mcp::mcp_sync_servers(eight, options));
  double sync_ms = ms_since(sync_start);
  auto resync_start = Clock::now();
  rt::block_on(mcp::mcp_sync_servers(eight, options));
  double resync_ms = ms_since(resync_start);
  auto stop_start = Clock::now();
  rt::block_on(mcp::stop_all_mcp_servers());
  double stop_ms = ms_since(stop_start);

  std::printf("mcp start-to-ready, median of %d: ours %.1f ms, SDK Client.connect %.1f ms (ratio %.2f)\n", runs,
              median(ours), median(theirs), median(ours) / median(theirs));
  std::printf("mcp sync of 8 servers: %.0f ms (unchanged re-sync %.1f ms); stop-all of 8: %.0f ms\n", sync_ms,
              resync_ms, stop_ms);
  return 0;
}
