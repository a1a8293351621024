// Prompt turns against the SDK conformance agent (tests/peers/acp), beside the SDK's own client
// relaying the same turns (bench/acp_turn_bench_sdk.mjs):
// - turns per second: whole turns one after the other (admission, session, dispatch with its
//   journal write, the answer, the terminal record), on a journal on this machine's disk;
// - added latency per streamed chunk: from the agent handing the chunk to its output (the
//   chunk's text is that wall-clock instant) to the turn's update sink;
// - a turn's fixed overhead: admission and the turn's two journal writes (start, terminal),
//   without an agent.
// Goals: per-chunk latency at most the SDK client's; fixed overhead under 5 ms.
// Usage: bench_acp_turn <source dir> [turns] [chunks]
#include <fmt/format.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/edge/acp/agent/sessions.hpp"
#include "dorv/edge/acp/agent_process.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/acp/turn/prompt_turn.hpp"
#include "dorv/edge/acp/turn/session_updates.hpp"
#include "dorv/edge/journal/admission.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/projection.hpp"

using namespace dorv;
using namespace dorv::edge;
using namespace dorv::edge::acp;
using Clock = std::chrono::steady_clock;

namespace {

double wall_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string hex32(std::uint64_t n) { return fmt::format("{:032x}", n); }

// What the link's request handler does before it starts a turn: the turn admitted.
std::string admit(const journal::JournalHandle& journal, std::uint64_t n) {
  const std::string turn = fmt::format("t{}", n);
  journal::TurnRequest request;
  request.issued_at_ms = journal->now_ms();
  request.agent = "agent";
  request.conversation = "bench";
  request.turn = turn;
  request.prompt = "go";
  request.generation = 1;
  journal::AdmissionOutcome admitted = journal::admit_turn(journal, request);
  if (!admitted.admitted()) throw std::runtime_error("admission: " + std::string(admitted.error()));
  // Keep the journal at a steady size, as acknowledgements and retention would (every 50th
  // turn, so that the measured turns carry only their own writes).
  if (n % 50 == 49) {
    (void)journal->update([&](journal::StateEdit& edit) {
      for (std::size_t i = 0; i < edit.entries().size(); ++i) {
        const journal::Entry& e = edit.entries()[i];
        if (e.ended && !e.released) edit.entry(i).released = std::string(journal::kReleasedAcknowledged);
      }
      const std::size_t excess = edit.entries().size() > 64 ? edit.entries().size() - 64 : 0;
      std::size_t index = 0;
      edit.erase_entries([&](const journal::Entry&) { return index++ < excess; });
    });
  }
  return std::get<journal::AdmissionOutcome::Admitted>(admitted.value).recorder.result_id;
}

struct Latencies {
  std::mutex mutex;
  std::vector<double> ms;
};

TurnResult run_turn(const std::shared_ptr<AgentRuntime>& runtime, const journal::JournalHandle& journal, std::uint64_t n,
                    const std::shared_ptr<TurnUpdateSink>& sink) {
  auto control = TurnControl::make(*runtime->clock);
  add_running_turn(*runtime->running_turns, "bench", control);
  TurnInputs inputs;
  inputs.recorder = journal::TurnRecorder{admit(journal, n), journal, false};
  inputs.runtime = runtime;
  inputs.prompt = {text_block("go")};
  inputs.slot = TurnSlot{"bench", control, runtime->running_turns, runtime->permission_waiters};
  inputs.conversation = NamedConversation{"bench", std::nullopt};
  inputs.update_sink = sink;
  return rt::block_on(run_prompt_turn(std::move(inputs)));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_acp_turn <source dir> [turns] [chunks]\n");
    return 2;
  }
  const std::filesystem::path source = argv[1];
  const int turns = argc > 2 ? std::stoi(argv[2]) : 300;
  const int chunks = argc > 3 ? std::stoi(argv[3]) : 2000;
  const auto peers = source / "tests/peers/acp";
  char dir_template[] = "/tmp/bench-acp-turn-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);

  auto start_agent = [&](const Json& script) -> std::shared_ptr<AgentRuntime> {
    auto callbacks = std::make_shared<SessionUpdateCallbacks>();
    ChildCommand command;
    command.program = "node";
    command.args = {(peers / "conformance_agent.mjs").string(), "--script", to_compact(script)};
    command.stderr_mode = Stdio::Inherit;
    auto runtime = std::make_shared<AgentRuntime>("bench-agent");
    auto started = start_agent_child(runtime, command, ChannelOptions{}, callbacks);
    if (!started) throw std::runtime_error(started.error());
    runtime->config.cwd = dir.string();
    runtime->turn_limits = TurnLimits{0, 600, 3600, 30};
    callbacks->attach(runtime);
    const AgentRequestTarget target = runtime->request_target();
    const Json params = {{"protocolVersion", 1}, {"clientCapabilities", Json::object()}};
    const std::string method = "initialize";
    auto init = [&]() -> rt::Task<Result<Json>> { co_return co_await request_with_timeout(target, method, params); };
    if (auto done = rt::block_on(init()); !done) throw std::runtime_error(done.error());
    return runtime;
  };
  auto open_bench_conversation = [&](const std::shared_ptr<AgentRuntime>& runtime, const journal::JournalHandle& j) {
    runtime->sessions.journal = j;
    runtime->sessions.agent_key = "agent";
    auto task = [&]() -> rt::Task<Status> {
      const SessionOpenRequest request;
      auto bound = co_await bind_conversation_session(runtime, "bench", request, true);
      if (!bound) co_return Err(bound.error());
      co_return Status{};
    };
    if (auto done = rt::block_on(task()); !done) throw std::runtime_error(done.error());
  };

  // 1. Fixed overhead: the three journal writes of a turn, no agent.
  {
    auto opened = journal::journal_open(dir / "overhead");
    if (!opened) return 1;
    journal::JournalHandle j = *opened;
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
      const auto t = Clock::now();
      const std::string result_id = admit(j, 100000 + i);
      (void)j->update([&](journal::StateEdit& edit) {
        for (const auto& e : edit.entries())
          if (e.result_id == result_id) edit.entry(e).started = j->now_ms();
      });
      journal::TurnRecorder recorder{result_id, j, false};
      journal::journal_record_terminal(recorder, journal::TurnOutcome::success("s", "end_turn"));
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::printf("acp turn fixed overhead (admission + start + terminal writes): p50 %.2f ms, p99 %.2f ms (goal < 5 ms)\n",
                percentile(times, 0.5), percentile(times, 0.99));
  }

  // 2. Turns per second.
  {
    auto runtime = start_agent(Json{{"prompt", {{"texts", {"a", "b", "c"}}}}});
    auto opened = journal::journal_open(dir / "turns");
    if (!opened) return 1;
    open_bench_conversation(runtime, *opened);
    auto sink = std::make_shared<TurnUpdateSink>([](const Json&) {});
    const auto t = Clock::now();
    for (int i = 0; i < turns; ++i) {
      TurnResult r = run_turn(runtime, *opened, i, sink);
      if (!r.outcome.is_success()) {
        std::fprintf(stderr, "bench_acp_turn: %s\n", std::get<std::string>(r.outcome.value).c_str());
        return 1;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t).count();
    std::printf("acp turns (3 chunks each, journal on disk): %.0f turns/s\n", turns / seconds);
  }

  // 3. Per-chunk latency: the agent stamps each chunk as it hands it to its output.
  {
    auto runtime = start_agent(Json{{"prompt", {{"stamp", true}, {"texts", Json(std::vector<std::string>(chunks, "x"))}, {"chunk_delay_ms", 1}}}});
    auto opened = journal::journal_open(dir / "latency");
    if (!opened) return 1;
    open_bench_conversation(runtime, *opened);
    auto latencies = std::make_shared<Latencies>();
    auto sink = std::make_shared<TurnUpdateSink>([latencies](const Json& params) {
      const double now = wall_ms();
      const Json* text = &params["update"]["content"]["text"];
      if (!text->is_string()) return;
      const double stamp = std::stod(text->get<std::string>());
      std::lock_guard lock(latencies->mutex);
      latencies->ms.push_back(now - stamp);
    });
    TurnResult r = run_turn(runtime, *opened, 1, sink);
    if (!r.outcome.is_success()) return 1;
    std::lock_guard lock(latencies->mutex);
    std::printf("acp turn chunk latency (agent write -> our sink, %zu chunks): p50 %.3f ms, p99 %.3f ms\n",
                latencies->ms.size(), percentile(latencies->ms, 0.5), percentile(latencies->ms, 0.99));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
