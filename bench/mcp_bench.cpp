// MCP servers: start-to-ready (spawn to initialized) of the reference server through our
// launch, beside the MCP SDK's own client in the same run (bench/mcp_bench_sdk.mjs), median
// of 20 each; then sync and stop-all of 8 servers; then "echo" tools/call round trips through
// `mcp_call_tool_request` (one at a time: rate, p50, p99; 8 in flight: rate) beside the SDK's
// Client.callTool on its own server-everything (bench/mcp_call_bench_sdk.mjs).
// Usage: bench_mcp <source dir> [runs] [calls]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/operations.hpp"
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

static rt::Task<void> echo_calls(int count, std::vector<double>* latencies) {
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    // (Arguments named first: g++ 12 mishandles temporaries inside a co_await expression.)
    auto call = mcp::mcp_call_tool_request("s0", "echo", Json{{"message", "bench"}});
    auto output = co_await std::move(call);
    if (!output) throw std::runtime_error(output.error());
    if (latencies) latencies->push_back(ms_since(start));
  }
}

static double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

static int bench_calls(const std::filesystem::path& source, const std::filesystem::path& server,
                       const mcp::McpSyncOptions& options, McpServerConfig config, int calls) {
  rt::block_on(mcp::mcp_sync_servers({std::move(config)}, options));
  rt::block_on(echo_calls(200, nullptr));  // warm-up
  std::vector<double> latencies;
  auto start = Clock::now();
  rt::block_on(echo_calls(calls, &latencies));
  double sequential_rate = calls / (ms_since(start) / 1000);
  start = Clock::now();
  std::vector<std::future<void>> lanes;
  for (int i = 0; i < 8; ++i) {
    lanes.push_back(boost::asio::co_spawn(rt::io(), echo_calls(calls / 8, nullptr), boost::asio::use_future));
  }
  for (auto& lane : lanes) lane.get();
  double parallel_rate = (calls / 8 * 8) / (ms_since(start) / 1000);
  rt::block_on(mcp::stop_all_mcp_servers());

  ChildCommand sdk;
  sdk.program = "node";
  sdk.args = {(source / "bench/mcp_call_bench_sdk.mjs").string(), server.string(), std::to_string(calls)};
  sdk.stdout_mode = Stdio::Pipe;
  auto sdk_run = run_child(sdk, RunLimits{std::chrono::milliseconds(300'000)});
  if (!sdk_run || !sdk_run->status.success()) {
    std::fprintf(stderr, "SDK call client failed\n");
    return 1;
  }
  Json theirs = Json::parse(sdk_run->out);
  std::printf("mcp echo tools/call, %d calls one at a time: ours %.0f/s (p50 %.3f ms, p99 %.3f ms), SDK %.0f/s "
              "(p50 %.3f ms, p99 %.3f ms); rate ratio %.2f\n",
              calls, sequential_rate, percentile(latencies, 0.5), percentile(latencies, 0.99),
              theirs["sequential_rate"].get<double>(), theirs["p50_ms"].get<double>(), theirs["p99_ms"].get<double>(),
              sequential_rate / theirs["sequential_rate"].get<double>());
  std::printf("mcp echo tools/call, 8 in flight: ours %.0f/s, SDK %.0f/s; ratio %.2f\n", parallel_rate,
              theirs["parallel_rate"].get<double>(), parallel_rate / theirs["parallel_rate"].get<double>());
  return 0;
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

  const int calls = argc > 3 ? std::stoi(argv[3]) : 2000;
  return bench_calls(source, server, options, config_for(0), calls);
}
