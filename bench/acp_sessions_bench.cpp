// Agent sessions against the SDK conformance agent (tests/peers/acp): fresh opens per second
// until the binding table holds 128 conversations, fresh opens per second with the table full
// (each one gives up the place of an idle released binding), and the bind of a conversation
// that is already bound, with 1 and with 128 bindings in the table.
// Goal: the bind of a bound conversation does not grow with the number of bindings.
// Usage: bench_acp_sessions <source dir> [lookups]
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <string>

#include "dorv/common/child_process.hpp"
#include "dorv/edge/acp/agent/sessions.hpp"
#include "dorv/edge/acp/agent_process.hpp"
#include "dorv/edge/acp/requests.hpp"

using namespace dorv;
using namespace dorv::edge::acp;
using Clock = std::chrono::steady_clock;

namespace {

using BindResult = Result<std::shared_ptr<ConversationBinding>>;

BindResult bind_conv(const std::shared_ptr<AgentRuntime>& runtime, const std::string& conversation) {
  const SessionOpenRequest request;
  auto task = [&]() -> rt::Task<BindResult> {
    co_return co_await bind_conversation_session(runtime, conversation, request, true);
  };
  return rt::block_on(task());
}

// Binds of one bound conversation, all on the runtime, per second.
double lookups_per_second(const std::shared_ptr<AgentRuntime>& runtime, const std::string& conversation, int count) {
  const SessionOpenRequest request;
  auto task = [&]() -> rt::Task<bool> {
    for (int i = 0; i < count; ++i) {
      auto bound = co_await bind_conversation_session(runtime, conversation, request, true);
      if (!bound) co_return false;
    }
    co_return true;
  };
  auto started = Clock::now();
  if (!rt::block_on(task())) return 0;
  return count / std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_acp_sessions <source dir> [lookups]\n");
    return 2;
  }
  const std::filesystem::path source = argv[1];
  const int lookups = argc > 2 ? std::stoi(argv[2]) : 200000;
  ChildCommand command;
  command.program = "node";
  command.args = {(source / "tests/peers/acp/conformance_agent.mjs").string()};
  command.stderr_mode = Stdio::Inherit;
  auto agent = start_child_with_channel(command, ChannelOptions{}, refusing_callbacks());
  if (!agent) {
    std::fprintf(stderr, "bench_acp_sessions: %s\n", agent.error().c_str());
    return 1;
  }
  auto init = start_request(agent->connection, "initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}});
  if (!init || !rt::block_on(await_response(*init))) return 1;

  // Two agents on the same channel: one keeps a single binding, the other fills its table.
  auto make_runtime = [&](const char* id) {
    auto runtime = std::make_shared<AgentRuntime>(id);
    runtime->connection = agent->connection;
    runtime->config.cwd = std::filesystem::temp_directory_path().string();
    return runtime;
  };
  auto single = make_runtime("single");
  auto runtime = make_runtime("bench");
  if (!bind_conv(single, "conv-0") || !bind_conv(runtime, "conv-0")) return 1;

  auto started = Clock::now();
  for (int i = 1; i < 128; ++i) {
    auto bound = bind_conv(runtime, fmt::format("conv-{}", i));
    if (!bound) {
      std::fprintf(stderr, "bench_acp_sessions: %s\n", bound.error().c_str());
      return 1;
    }
    if (i >= 64) mark_session_released(*(*bound)->session());  // idle released: may be given up
  }
  const double fill_rate = 127 / std::chrono::duration<double>(Clock::now() - started).count();

  // Interleaved rounds, so that the load of the machine falls on both alike; medians.
  std::vector<double> ones, fulls;
  for (int round = 0; round < 7; ++round) {
    ones.push_back(lookups_per_second(single, "conv-0", lookups / 7));
    fulls.push_back(lookups_per_second(runtime, "conv-0", lookups / 7));
  }
  std::sort(ones.begin(), ones.end());
  std::sort(fulls.begin(), fulls.end());
  const double one = ones[ones.size() / 2];
  const double full = fulls[fulls.size() / 2];

  started = Clock::now();
  for (int i = 0; i < 64; ++i) {
    auto bound = bind_conv(runtime, fmt::format("new-{}", i));
    if (!bound) {
      std::fprintf(stderr, "bench_acp_sessions: %s\n", bound.error().c_str());
      return 1;
    }
  }
  const double replace_rate = 64 / std::chrono::duration<double>(Clock::now() - started).count();

  fmt::print("acp sessions: fresh opens {:.0f}/s filling to 128, {:.0f}/s at 128 (giving a place up); "
             "bind of a bound conversation {:.0f}/s with 1 binding, {:.0f}/s with 128 (medians of 7 interleaved rounds, {:.2f}x)\n",
             fill_rate, replace_rate, one, full, one / full);
  return 0;
}
