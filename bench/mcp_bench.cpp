// MCP servers: start-to-ready (spawn to initialized) of the reference server through our
// launch, beside the MCP SDK's own client in the same run (bench/mcp_bench_sdk.mjs), median
// of 20 each; then sync and stop-all of 8 servers; then "echo" tools/call round trips (one at
// a time: rate, p50, p99; 8 in flight: rate) two ways, `mcp_call_tool_request` itself and the
// front end's `mcp_call_tool` command through the dispatcher and the output gate, beside the
// SDK's Client.callTool on its own server-everything (bench/mcp_call_bench_sdk.mjs), in
// interleaved rounds whose medians are compared.
// Usage: bench_mcp <source dir> [runs] [calls] [rounds]   (runs 0: the calls only)
#include <fmt/format.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/operations.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/shell/ipc.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/dispatcher.hpp"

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

// One way of calling, measured once: one at a time (rate, p50, p99) and 8 in flight (rate);
// for ours also what one call one at a time costs this process: CPU time and the times a thread
// had to sleep (each a hand-off to another thread or a wait for the server).
struct CallFigures {
  double rate = 0;
  double p50 = 0;
  double p99 = 0;
  double parallel_rate = 0;
  double cpu_us = 0;
  double sleeps = 0;
};

struct Usage {
  double cpu_us = 0;
  long sleeps = 0;
  static Usage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return Usage{us(u.ru_utime) + us(u.ru_stime), u.ru_nvcsw};
  }
};

static void note_usage(CallFigures& figures, const Usage& before, int calls) {
  Usage after = Usage::now();
  figures.cpu_us = (after.cpu_us - before.cpu_us) / calls;
  figures.sleeps = static_cast<double>(after.sleeps - before.sleeps) / calls;
}

// `mcp_call_tool_request` straight from coroutines on the runtime.
static CallFigures direct_round(int calls) {
  CallFigures figures;
  std::vector<double> latencies;
  auto usage = Usage::now();
  auto start = Clock::now();
  rt::block_on(echo_calls(calls, &latencies));
  figures.rate = calls / (ms_since(start) / 1000);
  note_usage(figures, usage, calls);
  figures.p50 = percentile(latencies, 0.5);
  figures.p99 = percentile(latencies, 0.99);
  start = Clock::now();
  std::vector<std::future<void>> lanes;
  for (int i = 0; i < 8; ++i) {
    lanes.push_back(boost::asio::co_spawn(rt::io(), echo_calls(calls / 8, nullptr), boost::asio::use_future));
  }
  for (auto& lane : lanes) lane.get();
  figures.parallel_rate = (calls / 8 * 8) / (ms_since(start) / 1000);
  return figures;
}

// The front end's path: the `mcp_call_tool` command through the dispatcher (argument reading,
// the secret-reference check, the output gate, the answer through the responder). Each answer
// starts its lane's next call from the thread that gave it, as a page starts its next call when
// the last one answered; `lanes` calls are in flight.
struct CommandLanes {
  std::shared_ptr<shell::AppHandle> app;
  int count = 0;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::vector<double>* latencies = nullptr;  // one lane only
  std::promise<std::string> done;            // "" or the first failure
  std::atomic<bool> failed{false};
};

static void start_command(const std::shared_ptr<CommandLanes>& lanes) {
  if (lanes->started.fetch_add(1) >= lanes->count) return;
  auto start = Clock::now();
  shell::InvokeRequest request;
  request.command = "mcp_call_tool";
  request.payload = Json{{"server", "s0"}, {"name", "echo"}, {"args", {{"message", "bench"}}}};
  request.webview_label = "main";
  request.app = lanes->app;
  request.responder = shell::Responder([lanes, start](bool ok, std::string body) {
    if (!ok || body != "\"Echo: bench\"") {
      if (!lanes->failed.exchange(true)) lanes->done.set_value(body);
      return;
    }
    if (lanes->latencies) lanes->latencies->push_back(ms_since(start));
    if (lanes->finished.fetch_add(1) + 1 == lanes->count) {
      if (!lanes->failed.exchange(true)) lanes->done.set_value("");
      return;
    }
    start_command(lanes);
  });
  app::invoke_handler(request);
}

static double command_calls(const std::shared_ptr<shell::AppHandle>& app, int count, int in_flight,
                            std::vector<double>* latencies) {
  auto lanes = std::make_shared<CommandLanes>();
  lanes->app = app;
  lanes->count = count;
  lanes->latencies = latencies;
  auto done = lanes->done.get_future();
  auto start = Clock::now();
  for (int i = 0; i < in_flight; ++i) start_command(lanes);
  std::string failure = done.get();
  if (!failure.empty()) throw std::runtime_error("mcp_call_tool: " + failure);
  return count / (ms_since(start) / 1000);
}

static CallFigures command_round(const std::shared_ptr<shell::AppHandle>& app, int calls) {
  CallFigures figures;
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(calls));
  auto usage = Usage::now();
  figures.rate = command_calls(app, calls, 1, &latencies);
  note_usage(figures, usage, calls);
  figures.p50 = percentile(latencies, 0.5);
  figures.p99 = percentile(latencies, 0.99);
  figures.parallel_rate = command_calls(app, calls, 8, nullptr);
  return figures;
}

// The SDK's Client.callTool on its own server-everything (a fresh client and server per round).
static std::optional<CallFigures> sdk_round(const std::filesystem::path& source, const std::filesystem::path& server,
                                            int calls) {
  ChildCommand sdk;
  sdk.program = "node";
  sdk.args = {(source / "bench/mcp_call_bench_sdk.mjs").string(), server.string(), std::to_string(calls)};
  sdk.stdout_mode = Stdio::Pipe;
  auto sdk_run = run_child(sdk, RunLimits{std::chrono::milliseconds(300'000)});
  if (!sdk_run || !sdk_run->status.success()) return std::nullopt;
  Json theirs = Json::parse(sdk_run->out);
  return CallFigures{theirs["sequential_rate"].get<double>(), theirs["p50_ms"].get<double>(),
                     theirs["p99_ms"].get<double>(), theirs["parallel_rate"].get<double>()};
}

static CallFigures median_of(const std::vector<CallFigures>& rounds) {
  auto pick = [&](double CallFigures::*member) {
    std::vector<double> values;
    for (const auto& round : rounds) values.push_back(round.*member);
    return median(values);
  };
  return CallFigures{pick(&CallFigures::rate),          pick(&CallFigures::p50),    pick(&CallFigures::p99),
                     pick(&CallFigures::parallel_rate), pick(&CallFigures::cpu_us), pick(&CallFigures::sleeps)};
}

static void print_row(const char* label, const CallFigures& f, const CallFigures& sdk) {
  std::printf("  %-28s %7.0f/s  p50 %.3f ms  p99 %.3f ms  8 in flight %7.0f/s", label, f.rate, f.p50, f.p99,
              f.parallel_rate);
  if (&f == &sdk) {
    std::printf("\n");
  } else {
    std::printf("  | vs SDK: rate %.2fx, p50 %.2fx, 8 in flight %.2fx | per call %.0f us CPU, %.1f sleeps\n",
                f.rate / sdk.rate, f.p50 / sdk.p50, f.parallel_rate / sdk.parallel_rate, f.cpu_us, f.sleeps);
  }
}

// Interleaved rounds (ours direct, ours through the command, the SDK), so all three see the same
// machine load; the medians of the rounds are compared.
static int bench_calls(const std::filesystem::path& source, const std::filesystem::path& server,
                       const mcp::McpSyncOptions& options, McpServerConfig config, int calls, int rounds) {
  rt::block_on(mcp::mcp_sync_servers({std::move(config)}, options));
  auto app = shell::testing::FakeApp::create();
  rt::block_on(echo_calls(200, nullptr));  // warm-up
  command_calls(app, 200, 1, nullptr);
  std::vector<CallFigures> direct, command, sdk;
  for (int round = 0; round < rounds; ++round) {
    direct.push_back(direct_round(calls));
    command.push_back(command_round(app, calls));
    auto theirs = sdk_round(source, server, calls);
    if (!theirs) {
      std::fprintf(stderr, "SDK call client failed\n");
      return 1;
    }
    sdk.push_back(*theirs);
    std::fprintf(stderr,
                 "round %d: direct %.0f/s %.0f/s (%.0f us CPU, %.1f sleeps per call), command %.0f/s %.0f/s (%.0f us "
                 "CPU, %.1f sleeps per call), SDK %.0f/s %.0f/s\n",
                 round + 1, direct.back().rate, direct.back().parallel_rate, direct.back().cpu_us,
                 direct.back().sleeps, command.back().rate, command.back().parallel_rate, command.back().cpu_us,
                 command.back().sleeps, sdk.back().rate, sdk.back().parallel_rate);
  }
  rt::block_on(mcp::stop_all_mcp_servers());

  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 1) load[0] = -1;
  const auto theirs = median_of(sdk);
  const auto ours_direct = median_of(direct);
  const auto ours_command = median_of(command);
  std::printf("mcp echo tools/call, %d calls per way and round, medians of %d interleaved rounds (load %.2f):\n",
              calls, rounds, load[0]);
  print_row("SDK Client.callTool", theirs, theirs);
  print_row("mcp_call_tool_request", ours_direct, theirs);
  print_row("mcp_call_tool (dispatcher)", ours_command, theirs);
  std::printf("  goals: rates and 8 in flight >= 1.00x, p50 <= 1.00x\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_mcp <source dir> [runs] [calls] [rounds]\n");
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

  const int calls = argc > 3 ? std::stoi(argv[3]) : 2000;
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 5;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // (runs 0: the tools/call rounds only.)
  auto startup = [&]() -> bool {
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
        return false;
      }
      auto generation = (*started)->generation;
      started->reset();
      rt::block_on(mcp::cancel_running_service(generation));

      auto sdk_run = run_child(sdk, RunLimits{std::chrono::milliseconds(60'000)});
      if (!sdk_run || !sdk_run->status.success()) {
        std::fprintf(stderr, "SDK client failed\n");
        return false;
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
    return true;
  };
  if (runs > 0 && !startup()) return 1;
  return bench_calls(source, server, options, config_for(0), calls, rounds);
}
