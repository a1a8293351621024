// acp_turn_state round trips over the real link against a journal of 1024 retained turns,
// beside MCP ping round trips on the same link (the link's own cost without journal work).
// The service stand-in (bench/agent_turn_bench_server.mjs) times each round trip itself; here
// the program's own router and handlers answer. The journal needs no write: every turn ended
// within the last hour, so no retention change and no claim.
// Goal: a turn-state round trip at most 2x a ping round trip.
// Then a burst: 4,096 agent actions of every kind back to back, beside the same burst of MCP
// pings. Goal: every one answered, the link never closed.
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
#include "dorv/edge/acp/catalog/endpoints.hpp"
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
    if (open_) ++opened_;
    changed_.notify_all();
  }
  int times_opened() {
    std::lock_guard lock(mutex_);
    return opened_;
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
  // The service's next report; null when none came within 90 s.
  dorv::Json next_report() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(90), [&] { return !reports_.empty(); })) return nullptr;
    dorv::Json report = std::move(reports_.front());
    reports_.erase(reports_.begin());
    return report;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int opened_ = 0;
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
  // The catalog reaches no registry: a loopback port where nothing listens refuses at once.
  dorv::edge::acp::CatalogNetwork closed;
  closed.acp_registry_base = "https://127.0.0.1:9";
  dorv::edge::acp::set_catalog_network(closed);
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

  // The burst: every agent action in a form that reaches its own answer, 256 of each.
  auto action = [](const char* type, dorv::Json members = dorv::Json::object()) {
    members["type"] = type;
    members["agent"] = "coder";
    members["conversation_id"] = "conversation-1023";
    return members;
  };
  const dorv::Json actions = dorv::Json::array({
      action("acp_list"), action("acp_catalog"), action("acp_enable", {{"enabled", true}}),
      action("acp_edit", {{"parallelism", 2}}), action("acp_update"), action("acp_uninstall"),
      action("acp_install", {{"catalog_id", "kimi"}}), action("acp_profile", {{"request", {{"operation", "list"}}}}),
      action("acp_session_open"), action("acp_session_close"), action("acp_config_get"),
      action("acp_config_set", {{"mode_id", "plan"}}), action("acp_config_options"), action("acp_turn_state"),
      action("acp_turn_ack", {{"turn_id", "turn-1023"}, {"result_id", "r"}, {"generation", 1}}),
      action("acp_request", {{"prompt", "hello"}}),
  });
  auto burst = [&](const dorv::Json& requests) {
    ws::send_on_current_link(dorv::Json{{"action", "bench_burst"}, {"count", 4096}, {"requests", requests}});
    return host->next_report();
  };
  const dorv::Json pings = burst(dorv::Json::array());
  const dorv::Json mixed = burst(actions);
  const int reconnects = host->times_opened() - 1;
  std::cout << "burst of 4096 back to back:\n"
            << "  MCP pings:                " << dorv::to_compact(pings) << "\n"
            << "  mixed agent actions (16): " << dorv::to_compact(mixed) << "\n"
            << fmt::format("  all answered: {}; link reopened {} times (goal: all, 0); time {:.2f}x the pings'\n",
                           mixed.is_object() && mixed["answered"] == 4096, reconnects,
                           mixed.is_object() && pings.is_object()
                               ? mixed["ms"].get<double>() / pings["ms"].get<double>()
                               : 0.0);
  ws::ws_disconnect();
  const bool burst_ok = mixed.is_object() && mixed["answered"] == 4096 && reconnects == 0;
  return newest["errors"].get<int>() + oldest["errors"].get<int>() == 0 && burst_ok ? 0 : 1;
}
