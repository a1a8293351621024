// Link throughput and round trip: frames from this program's outbox to a websocket service
// stand-in on loopback (bench/link_bench_server.mjs), the same loops as
// bench/link_bench_node.mjs so that the two clients can be compared on one machine.
// Usage: bench_link <port> [small frames] [large frames] [round trips]; prints one JSON line. bench/run.sh starts the server and both clients.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"

namespace ws = dorv::edge::ws;
using Clock = std::chrono::steady_clock;

namespace {

using QuietHost = ws::testing::QuietLinkHost;

// Replies from the service, handed over by the connection's router.
struct Replies {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::string> texts;
  std::optional<ws::OutboxSender> outbox;  // of the connection, once its router is made

  std::string next() {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return !texts.empty(); });
    std::string text = std::move(texts.front());
    texts.pop_front();
    return text;
  }
};

class BenchRouter final : public ws::ConnectionRouter {
 public:
  explicit BenchRouter(Replies& replies) : replies_(replies) {}
  void route(std::string_view text) override {
    if (text.starts_with(R"({"type":"pong")")) return;
    std::lock_guard lock(replies_.mutex);
    replies_.texts.emplace_back(text);
    replies_.arrived.notify_all();
  }
  void end() override {}

 private:
  Replies& replies_;
};

std::string frame(int i, std::size_t size) {
  std::string head = fmt::format(R"({{"action":"bench","i":{},"pad":")", i);
  std::string tail = R"("})";
  std::size_t pad = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  return head + std::string(pad, 'x') + tail;
}

dorv::Json throughput(Replies& replies, std::size_t size, int count) {
  std::vector<std::string> frames;
  frames.reserve(count);
  for (int i = 0; i < count; ++i) frames.push_back(frame(i, size));
  auto start = Clock::now();
  for (auto& f : frames) ws::outbox_send_blocking(*replies.outbox, std::move(f));
  ws::outbox_send_blocking(*replies.outbox, R"({"action":"bench_done"})");
  auto answer = dorv::Json::parse(replies.next());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (replies.outbox->overflowed()) throw std::runtime_error("the outbox overflowed");
  double frames_done = answer["frames"].get<double>();
  return {{"size", size},
          {"frames", answer["frames"]},
          {"fps", frames_done / seconds},
          {"mbps", answer["bytes"].get<double>() / seconds / 1e6}};
}

dorv::Json round_trip(Replies& replies, int count) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    ws::send_on_current_link(dorv::Json{{"action", "echo"}, {"request_id", fmt::format("r{}", i)}});
    replies.next();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return {{"median_us", samples[samples.size() / 2]}, {"p90_us", samples[samples.size() * 9 / 10]}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_link <port>\n";
    return 2;
  }
  auto host = std::make_shared<QuietHost>();
  Replies replies;
  ws::LinkOptions options;
  options.router = [&](const ws::LinkContext&, const ws::OutboxSender& outbox, const std::string&) {
    std::lock_guard lock(replies.mutex);
    replies.outbox = outbox;
    replies.arrived.notify_all();
    return std::make_unique<BenchRouter>(replies);
  };
  ws::LinkContext context;
  context.host = host;
  ws::ws_connect(context, fmt::format("ws://127.0.0.1:{}/ws?client_type=desktop", argv[1]), "bench-token", options);
  {
    std::unique_lock lock(replies.mutex);
    if (!replies.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return replies.outbox.has_value(); })) {
      std::cerr << "bench_link: the link did not open\n";
      return 1;
    }
  }
  int small = argc > 2 ? std::atoi(argv[2]) : 200000;
  int large = argc > 3 ? std::atoi(argv[3]) : 4000;
  int trips = argc > 4 ? std::atoi(argv[4]) : 5000;
  dorv::Json results{{"small", throughput(replies, 200, small)},
                     {"large", throughput(replies, 64 * 1024, large)},
                     {"round_trip", round_trip(replies, trips)}};
  std::cout << dorv::to_compact(results) << std::endl;
  ws::ws_disconnect();
  return 0;
}
