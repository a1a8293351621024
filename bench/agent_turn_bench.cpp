// acp_turn_state round trips over the real link against a journal of 1024 retained turns,
// beside MCP ping round trips on the same link (the link's own cost without journal work).
// The service stand-in (bench/agent_turn_bench_server.mjs) times each round trip itself; here
// the program's own router and handlers answer. The journal needs no write: every turn ended
// within the last hour, so no retention change and no claim.
// Goal: a turn-state round trip at most 2x a ping round trip.
// Usage: bench_agent_turn <port> [round trips]; prints one JSON line per kind and the ratios.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/journal/wall_clock.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"

namespace ws = dorv::edge::ws;
namespace fs = std::filesystem;

namespace {

// The service's reports reach the host as forwarded events.
class BenchHost final : public ws::testing::QuietLinkHost {
 public:
  void report_status(ws::LinkStatus status) override {
    std::lock_guard lock(mutex_);
    open_ = status == ws::LinkStatus::Open;
    changed_.notify_all();
  }
  void forward_event(const dorv::Json& frame) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(frame);
    changed_.notify_all();
  }
  bool wait_open() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }
  dorv::Json next_report() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !reports_.empty(); });
    dorv::Json report = std::move(reports_.front());
    reports_.erase(reports_.begin());
    return report;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<dorv::Json> reports_;
};

// 1024 turns of one agent, one conversation each, oldest first: the newest 256 finished and
// unacknowledged (the most the format allows), the others acknowledged.
void write_journal(const fs::path& root) {
  fs::create_directories(root);
  const std::uint64_t now = dorv::edge::journal::unix_time_ms();
  dorv::Json entries = dorv::Json::array();
  for (int i = 0; i < 1024; ++i) {
    const bool acknowledged = i < 768;
    dorv::Json e = dorv::Json::object();
    e["agent"] = "coder";
    e["conversation"] = fmt::format("conversation-{:04}", i);
    e["turn"] = fmt::format("turn-{:04}", i);
    e["result_id"] = fmt::format("{:032x}", i + 1);
    e["generation"] = 1;
    e["last_sequence"] = 12;
    e["payload_hash"] = std::string(64, 'a');
    e["prompt"] = acknowledged ? dorv::Json(nullptr) : dorv::Json("please fix the failing test in the parser module");
    e["issued_at_ms"] = nullptr;
    e["created"] = now - 3'000'000 + static_cast<std::uint64_t>(i);
    e["started"] = now - 2'900'000 + static_cast<std::uint64_t>(i);
    e["ended"] = now - 2'000'000 + static_cast<std::uint64_t>(i);
    e["terminal"] = acknowledged ? dorv::Json(nullptr)
                                 : dorv::Json{{"text", std::string(600, 'x')}, {"text_truncated", false}, {"stop_reason", "end_turn"}};
    e["tools"] = {{"observed", false}, {"truncated", false}, {"calls", dorv::Json::object()}};
    e["continued_from"] = nullptr;
    e["session_binding"] = nullptr;
    e["released"] = acknowledged ? dorv::Json("acknowledged") : dorv::Json(nullptr);
    e["conversation_claimed"] = acknowledged;
    entries.push_back(std::move(e));
  }
  dorv::Json state = {{"version", 3}, {"entries", std::move(entries)}, {"admission_floor_ms", 0}, {"contexts", dorv::Json::array()}};
  std::ofstream(root / "state.json", std::ios::binary) << dorv::to_compact(state);
}

dorv::Json round_trips(BenchHost& host, int count, const dorv::Json& request) {
  ws::send_on_current_link(dorv::Json{{"action", "bench_rtt"}, {"count", count}, {"request", request}});
  return host.next_report();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_agent_turn <port> [round trips]\n";
    return 2;
  }
  const int trips = argc > 2 ? std::atoi(argv[2]) : 2000;
  dorv::testing::TempDir data("dorv-bench-agent-turn");
  write_journal(data.path() / "acp-turns");

  auto host = std::make_shared<BenchHost>();
  ws::LinkContext context;
  context.data_dir = data.path();
  context.host = host;
  ws::ws_connect(context, fmt::format("ws://127.0.0.1:{}/ws?client_type=desktop", argv[1]), "bench-token", {});
  if (!host->wait_open()) {
    std::cerr << "bench_agent_turn: the link did not open\n";
    return 1;
  }
  auto state = [](const char* conversation, const char* turn) {
    dorv::Json r = {{"type", "acp_turn_state"}, {"agent", "coder"}, {"conversation_id", conversation}};
    if (turn) r["turn_id"] = turn;
    return r;
  };
  // Warm-up: opens the journal (load and first snapshot) and the code paths.
  round_trips(*host, 50, state("conversation-1023", nullptr));
  round_trips(*host, 50, nullptr);

  dorv::Json ping = round_trips(*host, trips, nullptr);
  dorv::Json newest = round_trips(*host, trips, state("conversation-1023", nullptr));
  dorv::Json oldest = round_trips(*host, trips, state("conversation-0000", "turn-0000"));
  std::cout << "agent turn state, " << trips << " round trips each, 1024-entry journal:\n"
            << "  ping:                         " << dorv::to_compact(ping) << "\n"
            << "  latest of newest conversation: " << dorv::to_compact(newest) << "\n"
            << "  named turn of the oldest:      " << dorv::to_compact(oldest) << "\n";
  auto ratio = [&](const dorv::Json& r, const char* key) {
    return r[key].get<double>() / ping[key].get<double>();
  };
  std::cout << fmt::format(
                   "  ratio to ping (goal <= 2.00): newest median {:.2f}, p99 {:.2f}; oldest median {:.2f}, p99 {:.2f}\n",
                   ratio(newest, "median_us"), ratio(newest, "p99_us"), ratio(oldest, "median_us"),
                   ratio(oldest, "p99_us"));
  ws::ws_disconnect();
  return newest["errors"].get<int>() + oldest["errors"].get<int>() == 0 ? 0 : 1;
}
