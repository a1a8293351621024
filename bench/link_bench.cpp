// Link throughput, round trip and CPU per frame: this program's link against a websocket
// service stand-in on loopback (bench/link_bench_server.mjs), the same loops as
// bench/link_bench_node.mjs so that the two clients can be compared on one machine.
// - Throughput: frames queued on the current link's outbox (the queue `send_on_current_link`
//   uses; the bench waits for room instead of overflowing it) until the service has counted
//   them all, and the process's CPU time (user + system) per frame meanwhile.
// - Round trip, timed by the service: it sends MCP "ping" requests one at a time and times
//   each until the answer is back. Here the answer comes from the real inbound path (reader,
//   router, the edge MCP handler, outbox, writer); the bench adds no thread of its own.
// Usage: bench_link <port> [small frames] [large frames] [round trips]; prints one JSON line.
// bench/run.sh starts the server and both clients.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/link_slot.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"

namespace ws = dorv::edge::ws;
using Clock = std::chrono::steady_clock;

namespace {

// The service's reports ("bench_count", "bench_rtt") reach the host as forwarded events.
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
  // A report that never comes (the link was lost and its frames with it) fails the run.
  dorv::Json next_report() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(2), [&] { return !reports_.empty(); })) {
      throw std::runtime_error("no report from the service within 2 minutes");
    }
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

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string frame(int i, std::size_t size) {
  std::string head = fmt::format(R"({{"action":"bench","i":{},"pad":")", i);
  std::string tail = R"("})";
  std::size_t pad = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  return head + std::string(pad, 'x') + tail;
}

ws::OutboxSender current_outbox() {
  auto slot = ws::link_slot_lock();
  if (!slot->outbox) throw std::runtime_error("no link");
  return *slot->outbox;
}

dorv::Json throughput(BenchHost& host, std::size_t size, int count) {
  std::vector<std::string> frames;
  frames.reserve(count);
  for (int i = 0; i < count; ++i) frames.push_back(frame(i, size));
  auto outbox = current_outbox();
  double cpu_start = cpu_seconds();
  auto start = Clock::now();
  for (auto& f : frames) ws::outbox_send_blocking(outbox, std::move(f));
  ws::outbox_send_blocking(outbox, R"({"action":"bench_done"})");
  auto answer = host.next_report();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpu_seconds() - cpu_start;
  if (outbox.overflowed()) throw std::runtime_error("the outbox overflowed");
  double frames_done = answer["frames"].get<double>();
  return {{"size", size},
          {"frames", answer["frames"]},
          {"fps", frames_done / seconds},
          {"mbps", answer["bytes"].get<double>() / seconds / 1e6},
          {"cpu_us_per_frame", cpu / frames_done * 1e6}};
}

dorv::Json round_trip(BenchHost& host, int count) {
  double cpu_start = cpu_seconds();
  ws::send_on_current_link(dorv::Json{{"action", "bench_rtt"}, {"count", count}});
  auto answer = host.next_report();
  double cpu = cpu_seconds() - cpu_start;
  return {{"median_us", answer["median_us"]}, {"p90_us", answer["p90_us"]}, {"cpu_us_per_trip", cpu / count * 1e6}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_link <port>\n";
    return 2;
  }
  auto host = std::make_shared<BenchHost>();
  ws::LinkContext context;
  context.host = host;
  // The program's own router and handlers: the round trip's answers come from them.
  ws::ws_connect(context, fmt::format("ws://127.0.0.1:{}/ws?client_type=desktop", argv[1]), "bench-token", {});
  if (!host->wait_open()) {
    std::cerr << "bench_link: the link did not open\n";
    return 1;
  }
  int small = argc > 2 ? std::atoi(argv[2]) : 200000;
  int large = argc > 3 ? std::atoi(argv[3]) : 4000;
  int trips = argc > 4 ? std::atoi(argv[4]) : 5000;
  dorv::Json results{{"small", throughput(*host, 200, small)},
                     {"large", throughput(*host, 64 * 1024, large)},
                     {"round_trip", round_trip(*host, trips)}};
  std::cout << dorv::to_compact(results) << std::endl;
  ws::ws_disconnect();
  return 0;
}
