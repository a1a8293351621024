// The ACP channel against the SDK conformance agent (tests/peers/acp): request round trips
// ("session/set_mode", one at a time: p50, p99, rate) and the rate at which streamed
// "session/update" notifications are taken in during one prompt, beside the same exchanges
// driven by the SDK's own client (bench/acp_bench_sdk.mjs) against the same agent.
// Goals: round trip at most the SDK client's; notifications at least twice its rate.
// Usage: bench_acp <source dir> [round trips] [notifications]
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/edge/acp/agent_process.hpp"
#include "dorv/edge/acp/requests.hpp"

using namespace dorv;
using namespace dorv::edge::acp;
using Clock = std::chrono::steady_clock;

namespace {

// Counts only "session/update" notifications and ignores every other method; main compares the
// total with the flood size once the prompt has returned.
class Counter final : public AgentCallbacks {
 public:
  void handle_notification(std::string_view method, Json) override {
    if (method == "session/update") count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::size_t> count{0};
};

// Starts the request and blocks the calling thread until its response arrives; if the request
// cannot be started, its error is returned without waiting.
Result<Json> call(const AgentConnection& connection, const std::string& method, const Json& params) {
  auto waiter = start_request(connection, method, params);
  if (!waiter) return Err(waiter.error());
  return rt::block_on(await_response(*waiter));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_acp <source dir> [round trips] [notifications]\n");
    return 2;
  }
  const std::filesystem::path source = argv[1];
  // The defaults are 2000 round trips and 50000 notifications; std::stoi throws if an argument is
  // not a number.
  const int round_trips = argc > 2 ? std::stoi(argv[2]) : 2000;
  const int flood = argc > 3 ? std::stoi(argv[3]) : 50000;
  const auto peers = source / "tests/peers/acp";

  auto counter = std::make_shared<Counter>();
  ChildCommand command;
  command.program = "node";
  // The agent's prompt script sends no ordinary updates and `flood` notifications, so the count is
  // expected to equal `flood` exactly after the prompt.
  command.args = {(peers / "conformance_agent.mjs").string(), "--script",
                  to_compact(Json{{"prompt", {{"updates", 0}, {"flood", flood}}}})};
  command.stderr_mode = Stdio::Inherit;
  // The counter becomes the channel's callbacks, so notifications arriving while a request is
  // outstanding are counted as they come in.
  auto agent = start_child_with_channel(command, ChannelOptions{}, counter);
  if (!agent) {
    std::fprintf(stderr, "bench_acp: %s\n", agent.error().c_str());
    return 1;
  }
  auto& connection = agent->connection;
  // "initialize" has to come before "session/new"; if either fails, the program exits with 1 and
  // prints nothing.
  if (!call(connection, "initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}})) return 1;
  auto created = call(connection, "session/new", Json{{"cwd", "/"}, {"mcpServers", Json::array()}});
  if (!created) return 1;
  // The session id from "session/new" is reused by every "session/set_mode" call and by the
  // prompt.
  const std::string session = (*created)["sessionId"];

  std::vector<double> times;
  auto started = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    auto t = Clock::now();
    // The mode alternates so that successive calls ask for a different mode: even i asks for
    // "default", odd i for "plan" (for example, i = 3 asks for "plan").
    auto done = call(connection, "session/set_mode", Json{{"sessionId", session}, {"modeId", i % 2 ? "plan" : "default"}});
    if (!done) {
      std::fprintf(stderr, "bench_acp: %s\n", done.error().c_str());
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  // The rate is round_trips divided by the whole loop's time, so the bookkeeping between calls is
  // counted too.
  double rtt_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Sorting lets the percentiles be read by index: with 2000 times, p50 is times[1000] and p99 is
  // times[1980].
  std::sort(times.begin(), times.end());

  auto flood_start = Clock::now();
  auto prompted = call(connection, "session/prompt",
                       Json{{"sessionId", session}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "go"}}})}});
  double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  // A short or failed flood is only reported; the rate is still printed from the count that did
  // arrive.
  if (!prompted || counter->count.load() != static_cast<std::size_t>(flood)) {
    std::fprintf(stderr, "bench_acp: %zu of %d notifications arrived\n", counter->count.load(), flood);
  }

  fmt::print("acp channel (ours):  round trip p50 {:.0f} us, p99 {:.0f} us, {:.0f}/s; notifications {:.0f}/s\n",
             times[times.size() / 2], times[times.size() * 99 / 100], round_trips / rtt_seconds,
             counter->count.load() / flood_seconds);

  // The SDK client gets the same source dir and counts, and its stdout is captured for the
  // figures; the run is stopped after five minutes.
  auto sdk = run_child(ChildCommand{.program = "node",
                                    .args = {(source / "bench/acp_bench_sdk.mjs").string(), source.string(),
                                             std::to_string(round_trips), std::to_string(flood)},
                                    .stdout_mode = Stdio::Pipe,
                                    .stderr_mode = Stdio::Inherit},
                       RunLimits{.timeout = std::chrono::minutes(5)});
  if (!sdk || !sdk->status.success()) {
    std::fprintf(stderr, "bench_acp: the SDK client did not run\n");
    return 1;
  }
  // The SDK script's output is read as one JSON object whose four figures are whole numbers.
  Json theirs = Json::parse(sdk->out);
  fmt::print("acp channel (SDK client): round trip p50 {} us, p99 {} us, {}/s; notifications {}/s\n",
             theirs["rtt_p50_us"].get<long>(), theirs["rtt_p99_us"].get<long>(), theirs["rtt_per_s"].get<long>(),
             theirs["notes_per_s"].get<long>());
  return 0;
}
