// Agent turn frames over the link: from the agent's `session/update` to the service's socket.
// This program runs the real road where an agent runs: the test host starts the SDK conformance
// agents (tests/peers/acp) as children and registers their runtimes, the link connects to the
// service stand-in (bench/acp_relay_bench_service.mjs, Node ws on loopback), and the stand-in's
// "acp_request" frames go through the link's handlers, the journal and the turn task, whose
// numbered "acp_result" frames go back on the link's socket. Beside it, in interleaved rounds,
// bench/acp_relay_node.mjs does the same hop the plain Node way (the ACP SDK's client and ws)
// with the same agents and the same stand-in. Three phases per round (see the stand-in):
// a flood of updates written at once (the hop's throughput), a stream sent through the agent's
// SDK as fast as it goes (throughput and latency under load) and a paced stream (latency).
// Goal: frames/s at least the relay's, per-frame latency at most the relay's.
// Usage: bench_acp_relay <source dir> <node dir with ws and the two scripts> [flood] [stream] [paced] [rounds]
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/agent/sessions.hpp"
#include "dorv/edge/acp/testing/agent_host.hpp"
#include "dorv/edge/acp/turn/session_updates.hpp"
#include "dorv/edge/ws/commands.hpp"

using namespace dorv;
using namespace dorv::edge;

namespace {

const char* const kPhases[] = {"flood", "stream", "paced"};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The agents' scripts, shared by both sides: the stand-in prompts each agent by its id.
Json agent_scripts(int flood, int stream, int paced) {
  return {{"flood", {{"prompt", {{"flood", flood}, {"texts", Json::array()}}}}},
          {"stream", {{"prompt", {{"stamp", true}, {"texts", std::vector<std::string>(stream, "x")}}}}},
          {"paced", {{"prompt", {{"stamp", true}, {"texts", std::vector<std::string>(paced, "x")}, {"chunk_delay_ms", 1}}}}}};
}

struct Service {
  Child child;
  FILE* out = nullptr;
  int port = 0;
};

std::optional<Service> start_service(const std::filesystem::path& script, int flood, int stream, int paced) {
  ChildCommand command;
  command.program = "node";
  command.args = {script.string(), std::to_string(flood), std::to_string(stream), std::to_string(paced)};
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Inherit;
  auto child = spawn_child(command);
  if (!child) {
    std::fprintf(stderr, "service: %s\n", child.error().c_str());
    return std::nullopt;
  }
  Service service{std::move(*child)};
  service.out = ::fdopen(service.child.stdout_pipe().release(), "r");
  char line[4096];
  if (!std::fgets(line, sizeof line, service.out)) return std::nullopt;
  service.port = Json::parse(line)["port"].get<int>();
  return service;
}

// The stand-in's figures line, once it is done.
std::optional<Json> read_figures(Service& service) {
  char line[65536];
  std::optional<Json> figures;
  if (std::fgets(line, sizeof line, service.out)) {
    if (auto parsed = parse_json(line)) figures = std::move(*parsed);
  }
  if (!figures) {
    std::fprintf(stderr, "the service gave no figures\n");
  } else if (figures->contains("error")) {
    std::fprintf(stderr, "the service: %s\n", to_compact(*figures).c_str());
    return std::nullopt;
  }
  return figures;
}

// Waits for the stand-in to end (once its client has closed).
void end_service(Service& service) {
  std::fclose(service.out);
  (void)service.child.wait();
}

std::string url(int port) { return fmt::format("ws://127.0.0.1:{}/ws?client_type=desktop", port); }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_acp_relay <source dir> <node dir> [flood] [stream] [paced] [rounds]\n");
    return 2;
  }
  const std::filesystem::path source = argv[1];
  const std::filesystem::path node_dir = argv[2];
  const int flood = argc > 3 ? std::stoi(argv[3]) : 10000;
  const int stream = argc > 4 ? std::stoi(argv[4]) : 5000;
  const int paced = argc > 5 ? std::stoi(argv[5]) : 2000;
  const int rounds = argc > 6 ? std::stoi(argv[6]) : 3;
  const Json scripts = agent_scripts(flood, stream, paced);
  const auto service_script = node_dir / "acp_relay_bench_service.mjs";

  // Our side: the agents run for the whole bench, each with its conversation open, as a host's
  // agents would; each round is a fresh link connection.
  dorv::testing::TempDir data("dorv-acp-relay-bench");
  auto host = acp::testing::AgentTestHost::create(source, data.path());
  for (const char* id : kPhases) {
    auto updates = std::make_shared<acp::SessionUpdateCallbacks>();
    auto agent = host->start_agent({.id = id, .script = scripts[id], .callbacks = updates});
    updates->attach(agent);
    agent->turn_limits = acp::TurnLimits{.idle_secs = 600, .hard_secs = 3600, .cancel_grace_secs = 30};
    auto open = [&]() -> rt::Task<Status> {
      const acp::SessionOpenRequest request;
      auto bound = co_await acp::bind_conversation_session(agent, fmt::format("c-{}", id), request, true);
      if (!bound) co_return Err(bound.error());
      co_return Status{};
    };
    if (auto opened = rt::block_on(open()); !opened) {
      std::fprintf(stderr, "open the conversation of %s: %s\n", id, opened.error().c_str());
      return 1;
    }
  }

  ChildCommand relay;
  relay.program = "node";
  relay.args = {(node_dir / "acp_relay_node.mjs").string(), "", source.string(), to_compact(scripts)};
  relay.stderr_mode = Stdio::Inherit;

  std::vector<Json> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    auto service = start_service(service_script, flood, stream, paced);
    if (!service) return 1;
    ws::ws_connect(host->link_context(), url(service->port), "bench-token");
    auto figures = read_figures(*service);
    ws::ws_disconnect();
    end_service(*service);
    if (!figures) return 1;
    ours.push_back(std::move(*figures));

    service = start_service(service_script, flood, stream, paced);
    if (!service) return 1;
    relay.args[1] = std::to_string(service->port);
    auto relay_child = spawn_child(relay);
    if (!relay_child) {
      std::fprintf(stderr, "relay: %s\n", relay_child.error().c_str());
      return 1;
    }
    figures = read_figures(*service);
    end_service(*service);
    (void)relay_child->wait();
    if (!figures) return 1;
    theirs.push_back(std::move(*figures));
    std::fprintf(stderr, "round %d: ours %s\n         relay %s\n", round + 1, to_compact(ours.back()).c_str(),
                 to_compact(theirs.back()).c_str());
  }
  for (const char* id : kPhases) host->stop_agent(id);

  auto med = [](const std::vector<Json>& runs, const char* phase, const char* key) {
    std::vector<double> values;
    for (const auto& run : runs)
      if (run[phase][key].is_number()) values.push_back(run[phase][key].get<double>());
    return median(values);
  };
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 1) load[0] = -1;
  std::printf("agent turn frames, agent session/update -> service socket, medians of %d interleaved rounds "
              "(load %.2f on %ld cores):\n",
              rounds, load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  for (const auto& [who, runs] : {std::pair{"this program (link + journal + turn task)", &ours},
                                  std::pair{"Node relay (ACP SDK client + ws)        ", &theirs}}) {
    std::printf("  %s: flood %.0f frames/s; stream %.0f frames/s, p50 %.3f ms, p99 %.3f ms; paced p50 %.3f ms, "
                "p99 %.3f ms\n",
                who, med(*runs, "flood", "fps"), med(*runs, "stream", "fps"), med(*runs, "stream", "p50_ms"),
                med(*runs, "stream", "p99_ms"), med(*runs, "paced", "p50_ms"), med(*runs, "paced", "p99_ms"));
  }
  auto ratio = [&](const char* phase, const char* key, bool higher_is_better) {
    const double a = med(ours, phase, key), b = med(theirs, phase, key);
    return higher_is_better ? a / b : b / a;
  };
  std::printf("  ratios (this program / relay, above 1 is better): flood frames/s %.2f, stream frames/s %.2f, "
              "stream latency p50 %.2f, p99 %.2f, paced latency p50 %.2f, p99 %.2f "
              "(goal: frames/s >= 1, latency >= 1)\n",
              ratio("flood", "fps", true), ratio("stream", "fps", true), ratio("stream", "p50_ms", false),
              ratio("stream", "p99_ms", false), ratio("paced", "p50_ms", false), ratio("paced", "p99_ms", false));
  return 0;
}
