// What one agent output line costs in memory, and whether a flood of large lines leaves memory
// behind. The ACP channel reads lines from a pipe that this program writes (no agent process,
// so only the channel's own cost is measured); each line is followed by the answer to a small
// request, and that answer arriving says the line before it was taken in.
// Goals: parsing one line costs at most 4x its size at peak; after 40 lines of 4 MiB the
// resident memory is back within 50 MB of where it started. The peak counts the line itself.
// Usage: bench_acp_line_memory [line MiB] [flood lines]
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_helpers.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/malloc_policy.hpp"
#include "dorv/edge/acp/channel.hpp"
#include "dorv/edge/acp/requests.hpp"

using namespace dorv;
using namespace dorv::edge::acp;

namespace {

class Counter final : public AgentCallbacks {
 public:
  void handle_notification(std::string_view, Json) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::size_t> count{0};
};

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) throw std::runtime_error("write to the channel failed");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Resets the peak resident size (VmHWM) to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

std::string filled(std::string_view head, std::string_view unit, std::string_view tail, std::size_t bytes) {
  std::string line(head);
  while (line.size() + unit.size() + tail.size() < bytes) line += unit;
  if (line.back() == ',') line.pop_back();
  line += tail;
  return line;
}

// One channel fed by this program: lines go in through `feed`, requests come out and are dropped.
struct FedChannel {
  AgentConnection connection;
  UniqueFd feed;
  std::thread drain;
  std::int64_t next_answer = 0;

  FedChannel(std::shared_ptr<AgentCallbacks> callbacks) {
    auto to_agent = make_pipe();
    auto from_agent = make_pipe();
    if (!to_agent || !from_agent) throw std::runtime_error("pipe");
    feed = std::move(from_agent->write);
    int sink = to_agent->read.release();
    drain = std::thread([sink] {
      char buffer[4096];
      while (::read(sink, buffer, sizeof buffer) > 0) {
      }
      ::close(sink);
    });
    connection = AgentConnection::open(std::move(to_agent->write), std::move(from_agent->read), ChannelOptions{},
                                       std::move(callbacks));
  }
  ~FedChannel() {
    fail_pending_requests(*connection.shared(), kAgentProcessEnded);
    feed.reset();
    rt::block_on(connection.task_finished());
    connection = AgentConnection();
    drain.join();
  }

  // Writes `lines` and waits until the channel has taken them all in.
  void take_in(const std::vector<const std::string*>& lines) {
    auto waiter = start_request(connection, "ping", Json::object());
    if (!waiter) throw std::runtime_error(waiter.error());
    const std::int64_t id = ++next_answer;
    for (const std::string* line : lines) {
      write_all(feed.get(), *line);
      write_all(feed.get(), "\n");
    }
    write_all(feed.get(), fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id) + "\n");
    auto answer = rt::block_on(await_response(*waiter));
    if (!answer) throw std::runtime_error("the channel closed: " + answer.error());
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  keep_large_blocks_unpooled();  // as the program does when it starts
  const std::size_t line_bytes = (argc > 1 ? std::stoul(argv[1]) : 4) * 1024 * 1024 - 1;  // within the frame limit
  const int flood = argc > 2 ? std::stoi(argv[2]) : 40;

  struct Shape {
    const char* name;
    std::string line;
  };
  std::vector<Shape> shapes;
  shapes.push_back({"array of empty objects", filled("[", "{},", "]", line_bytes)});
  shapes.push_back({"notification of empty objects",
                    filled(R"({"jsonrpc":"2.0","method":"session/update","params":{"items":[)", "{},", "]}}", line_bytes)});
  shapes.push_back({"notification of small numbers",
                    filled(R"({"jsonrpc":"2.0","method":"session/update","params":{"items":[)", "7,", "]}}", line_bytes)});
  shapes.push_back({"notification of one long text",
                    filled(R"({"jsonrpc":"2.0","method":"session/update","params":{"text":")", "x", "\"}}", line_bytes)});
  shapes.push_back({"notification of 40-byte texts",
                    filled(R"({"jsonrpc":"2.0","method":"session/update","params":{"items":[)",
                           R"("text text text text text text text tex",)", "]}}", line_bytes)});

  auto counter = std::make_shared<Counter>();
  fmt::print("acp line memory: lines of {:.1f} MiB; peak = VmHWM above the resident size before the line\n",
             static_cast<double>(line_bytes) / (1024.0 * 1024.0));
  for (const Shape& shape : shapes) {
    FedChannel channel(counter);
    channel.take_in({});  // the channel's task and its first buffers exist
    const std::size_t taken_before = counter->count.load();
    const long before = bench::status_kib("VmRSS");
    reset_peak();
    channel.take_in({&shape.line});
    const long peak = bench::status_kib("VmHWM") - before;
    std::vector<const std::string*> lines(static_cast<std::size_t>(flood), &shape.line);
    channel.take_in(lines);
    const long after = bench::status_kib("VmRSS") - before;
    const bool delivered = counter->count.load() > taken_before;
    fmt::print("  {:<32} peak {:7.1f} MiB ({:4.1f}x the line); after {} lines {:+7.1f} MiB; {}\n", shape.name,
               mib(peak), mib(peak) / (static_cast<double>(line_bytes) / (1024.0 * 1024.0)), flood, mib(after),
               delivered ? "delivered" : "skipped");
  }
  return 0;
}
