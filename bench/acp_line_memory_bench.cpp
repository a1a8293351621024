// What one agent output line costs in memory, whether a flood of large lines leaves memory
// behind, and what agents sending large lines at once cost together. The ACP channel reads
// lines from pipes that this program writes (no agent process, so only the channel's own cost
// is measured); each line is followed by the answer to a small request, and that answer
// arriving says the line before it was taken in (and delivered: every shape here is valid
// JSON, and each is checked to have reached the callbacks or its request).
//
// Goals: parsing one line of up to 4 MiB costs at most 8x its size at peak; after 40 lines of
// 4 MiB the resident memory is back within 50 MB of where it started; eight channels taking in
// 4 MiB lines at once cost one line's parse at a time (plus the line each one holds).
// The peak counts the line itself and the value the line becomes. "value" is what the value
// alone holds once parsed (kept by the callbacks, measured the same way): a peak near it means
// the parse adds little of its own, and a shape whose value alone passes 8x (many tiny values:
// every JSON value costs 16 bytes in its container, and each text, array and object a block of
// its own) cannot be taken in below it.
// Usage: bench_acp_line_memory [line MiB] [flood lines] [channels at once]
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_helpers.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/json_untrusted.hpp"
#include "dorv/common/malloc_policy.hpp"
#include "dorv/edge/acp/channel.hpp"
#include "dorv/edge/acp/requests.hpp"

using namespace dorv;
using namespace dorv::edge::acp;

namespace {

// Counts notifications and lets them go as the program's callbacks do; keeps the last one's
// params when asked (to measure the value alone).
class Counter final : public AgentCallbacks {
 public:
  void handle_notification(std::string_view, Json params) override {
    count.fetch_add(1, std::memory_order_relaxed);
    if (keep.load()) {
      std::lock_guard lock(mutex);
      kept = std::move(params);
    }
    release_json(params);
  }
  Json take_kept() {
    std::lock_guard lock(mutex);
    return std::exchange(kept, Json());
  }
  std::atomic<std::size_t> count{0};
  std::atomic<bool> keep{false};
  std::mutex mutex;
  Json kept;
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
  line.reserve(bytes);
  while (line.size() + unit.size() + tail.size() < bytes) line += unit;
  if (line.back() == ',') line.pop_back();
  line += tail;
  return line;
}

// An object of members with distinct keys of `key_bytes` characters and the value text `value`.
std::string keyed(std::string_view head, std::size_t key_bytes, std::string_view value, std::string_view tail,
                  std::size_t bytes) {
  std::string line(head);
  line.reserve(bytes);
  line += '{';
  for (std::size_t i = 0;; ++i) {
    std::string key = fmt::format("{:0{}}", i, key_bytes);
    if (line.size() + key.size() + value.size() + 5 + tail.size() >= bytes) break;
    if (i) line += ',';
    line += '"' + key + "\":" + std::string(value);
  }
  line += '}';
  line += tail;
  return line;
}

// One channel fed by this program: lines go in through `feed`, requests come out and are dropped.
struct FedChannel {
  AgentConnection connection;
  UniqueFd feed;
  std::thread drain;

  explicit FedChannel(std::shared_ptr<AgentCallbacks> callbacks) {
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

  // Writes `lines` and waits until the channel has taken them all in. A line that holds
  // "$id" answers a request made here (the text is replaced by its id; the first such line is
  // its answer, later ones answer nobody); that answer's result is given back.
  Json take_in(const std::vector<const std::string*>& lines) {
    auto answered = start_request(connection, "value", Json::object());
    auto ping = start_request(connection, "ping", Json::object());
    if (!answered || !ping) throw std::runtime_error("the channel closed");
    const std::string id = std::to_string(answered->id());
    for (const std::string* line : lines) {
      const std::size_t at = line->find("\"$id\"");
      if (at == std::string::npos) {
        write_all(feed.get(), *line);
      } else {
        write_all(feed.get(), std::string_view(*line).substr(0, at));
        write_all(feed.get(), id);
        write_all(feed.get(), std::string_view(*line).substr(at + 5));
      }
      write_all(feed.get(), "\n");
    }
    write_all(feed.get(), fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", ping->id()) + "\n");
    auto done = rt::block_on(await_response(*ping));
    if (!done) throw std::runtime_error("the channel closed: " + done.error());
    // Lines are taken in order: every line before the ping's answer has been.
    if (!answered->is_ready()) return Json();
    auto value = answered->take();
    return value ? std::move(*value) : Json();
  }
};

struct Shape {
  const char* name;
  std::string line;
  bool response = false;  // the line answers the request (else it is a notification)
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  keep_large_blocks_unpooled();  // as the program does when it starts
  const std::size_t line_bytes = (argc > 1 ? std::stoul(argv[1]) : 4) * 1024 * 1024;  // the frame limit
  const int flood = argc > 2 ? std::stoi(argv[2]) : 40;
  const int at_once = argc > 3 ? std::stoi(argv[3]) : 8;

  const std::string note = R"({"jsonrpc":"2.0","method":"session/update","params":{"items":[)";
  const std::string answer = R"({"jsonrpc":"2.0","id":"$id","result":{"items":[)";
  std::vector<Shape> shapes;
  shapes.push_back({"one long text", filled(R"({"jsonrpc":"2.0","method":"session/update","params":{"text":")", "x",
                                            "\"}}", line_bytes)});
  shapes.push_back({"40-byte texts", filled(note, R"("text text text text text text text tex",)", "]}}", line_bytes)});
  shapes.push_back({"10-char keys, short texts",
                    keyed(R"({"jsonrpc":"2.0","method":"session/update","params":)", 10, "\"v\"", "}", line_bytes)});
  shapes.push_back({"7-char keys, small numbers",
                    keyed(R"({"jsonrpc":"2.0","method":"session/update","params":)", 7, "7", "}", line_bytes)});
  shapes.push_back({"small objects", filled(note, R"({"index":12345,"ok":true},)", "]}}", line_bytes)});
  shapes.push_back({"small numbers", filled(note, "7,", "]}}", line_bytes)});
  shapes.push_back({"small numbers, as an answer", filled(answer, "7,", "]}}", line_bytes), true});
  shapes.push_back({"short texts (3 bytes)", filled(note, R"("abc",)", "]}}", line_bytes)});
  shapes.push_back({"tiny objects", filled(note, R"({"i":7},)", "]}}", line_bytes)});
  shapes.push_back({"empty objects", filled(note, "{},", "]}}", line_bytes)});
  shapes.push_back({"one-number arrays", filled(note, "[7],", "]}}", line_bytes)});
  shapes.push_back({"empty texts", filled(note, R"("",)", "]}}", line_bytes)});

  auto counter = std::make_shared<Counter>();
  const double line_mib = static_cast<double>(line_bytes) / (1024.0 * 1024.0);
  fmt::print("acp line memory: lines of {:.2f} MiB; peak = VmHWM above the resident size before the line\n",
             line_mib);
  fmt::print("  {:<28} {:>16} {:>8} {:>22}  {}\n", "shape", "peak", "value", fmt::format("after {} lines", flood),
             "delivered");
  for (const Shape& shape : shapes) {
    FedChannel channel(counter);
    channel.take_in({});  // the channel's task and its first buffers exist
    const std::size_t taken_before = counter->count.load();
    const long before = bench::status_kib("VmRSS");
    reset_peak();
    Json delivered_value = channel.take_in({&shape.line});
    const long peak = bench::status_kib("VmHWM") - before;
    const bool delivered = shape.response ? delivered_value.contains("items") : counter->count.load() > taken_before;
    release_json(delivered_value);

    // The value alone: kept by the callbacks (or the waiter) after the line is gone.
    ::malloc_trim(0);
    const long settled = bench::status_kib("VmRSS");
    counter->keep = true;
    Json kept = channel.take_in({&shape.line});
    counter->keep = false;
    Json kept_note = counter->take_kept();
    const long value = bench::status_kib("VmRSS") - settled;
    release_json(kept);
    release_json(kept_note);
    ::malloc_trim(0);

    std::vector<const std::string*> lines(static_cast<std::size_t>(flood), &shape.line);
    channel.take_in(lines);
    const long after = bench::status_kib("VmRSS") - before;
    fmt::print("  {:<28} {:7.1f} MiB {:4.2f}x {:7.2f}x {:+14.1f} MiB  {}\n", shape.name, mib(peak),
               mib(peak) / line_mib, mib(value) / line_mib, mib(after), delivered ? "yes" : "NO");
  }

  // Channels taking in a large line each at the same moment.
  {
    const Shape& shape = shapes[5];  // small numbers: the densest shape whose value stays within 8x
    std::vector<std::unique_ptr<FedChannel>> channels;
    for (int i = 0; i < at_once; ++i) {
      channels.push_back(std::make_unique<FedChannel>(counter));
      channels.back()->take_in({});
    }
    const std::size_t taken_before = counter->count.load();
    const long before = bench::status_kib("VmRSS");
    reset_peak();
    std::vector<std::thread> writers;
    for (auto& channel : channels) writers.emplace_back([&] { channel->take_in({&shape.line}); });
    for (auto& writer : writers) writer.join();
    const long peak = bench::status_kib("VmHWM") - before;
    const std::size_t delivered = counter->count.load() - taken_before;
    fmt::print("  {} channels, one \"{}\" line each at once: peak {:.1f} MiB ({:.2f}x one line); {} of {} delivered\n",
               at_once, shape.name, mib(peak), mib(peak) / line_mib, delivered, at_once);
    channels.clear();
    ::malloc_trim(0);
  }
  return 0;
}
