// Test doubles for the link: a host that records status words, a router that records text
// frames, an outbox sink with a gate, a log capture, and the service stand-in process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <spdlog/sinks/base_sink.h>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/edge/testing/reporting_peer.hpp"
#include "dorv/edge/ws/client.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/outbox.hpp"
#include "dorv/edge/ws/router.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"

namespace dorv::edge::ws::testing {

using namespace std::chrono_literals;

// How long the waits below wait by default: a bound for a run gone wrong, never a verdict's
// window. Each wait ends at its event, however long a loaded machine takes to get there.
inline constexpr std::chrono::milliseconds kEventLimit = ::dorv::testing::kHangBound;

// Waits until `done()` holds (checked under `mutex` on every change), at most `limit`.
template <class Pred>
bool wait_until(std::mutex& mutex, std::condition_variable& cv, std::chrono::milliseconds limit, Pred done) {
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, limit, done);
}

// Records every status word with the time it arrived; everything else is ignored.
class RecordingHost final : public QuietLinkHost {
 public:
  void report_status(LinkStatus status) override;

  std::vector<std::string> words() const;
  // Waits until the recorded history holds `run` as consecutive words whose last word no
  // earlier wait matched, then counts the history up to that word as matched. A run that has
  // already passed (a "closed" soon followed by "connecting") is found all the same, and a wait
  // after a reconnect finds the new connection's words, not the first one's.
  bool wait_for_run(const std::vector<std::string>& run, std::chrono::milliseconds limit = kEventLimit);
  // Waits until at least `count` words were recorded.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = kEventLimit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> words_;
  std::size_t matched_ = 0;  // how much of `words_` the earlier waits matched
};

// Records the tool calls reported to the page.
class ToolCallHost : public QuietLinkHost {
 public:
  void log_tool_call(const Json& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<Json> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> records_;
};

// Records the text frames handed to a connection's router, and how many routers ended.
// The record is shared with the routers it makes, so a connection task that ends its router
// after the test has let go of the log still finds it.
class RouterLog {
 public:
  RouterLog();
  RouterFactory factory();
  std::vector<std::string> texts() const;
  int routers_made() const;
  int routers_ended() const;
  bool wait_for_texts(std::size_t count, std::chrono::milliseconds limit = kEventLimit);
  // Waits until every router made so far has ended.
  bool wait_for_all_ended(std::chrono::milliseconds limit = kEventLimit);
  std::optional<OutboxSender> last_outbox() const;
  // last_outbox(), waiting for a router to be made (one comes just after "open"); nothing when
  // none came within `limit`.
  std::optional<OutboxSender> wait_for_outbox(std::chrono::milliseconds limit = kEventLimit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Keeps log lines of the given target for inspection while it lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = kEventLimit);

 private:
  struct Sink;
  std::string target_;
  std::shared_ptr<Sink> sink_;
};

// An outbox sink whose writes wait for the test's say-so (when gated) and that records what
// was written. abort() makes every pending and later operation fail.
class GatedSink final : public FrameSink {
 public:
  explicit GatedSink(bool gated = false, bool close_hangs = false);
  rt::Task<bool> write_text(std::string_view frame) override;
  rt::Task<void> close() override;
  void abort() override;

  void release(int frames = 1);  // lets `frames` more writes finish
  std::vector<std::string> written() const;
  bool closed() const;
  int aborts() const;
  bool wait_for_written(std::size_t count, std::chrono::milliseconds limit = kEventLimit);

 private:
  const bool gated_;
  const bool close_hangs_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> close_gate_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> written_;
  bool closed_ = false;
  int aborts_ = 0;
};

// The service stand-in: tests/peers/link_service.py, a real websocket server on 127.0.0.1.
// Each connection follows the next entry of `script` (the last one repeats); see the peer's
// header for the entries. The peer reports what it sees as JSON events. The constructor returns
// once it listens; its reporting thread is joined on every path (edge/testing/reporting_peer.hpp).
class ServicePeer {
 public:
  struct Options {
    Json script = Json::array({Json::object()});
    std::string cert_file;  // with key_file: serve wss
    std::string key_file;
    Json files = Json::object();  // plain HTTP GETs: path -> file served
  };
  explicit ServicePeer(Options options);

  int port() const { return peer_.port(); }
  std::string url(std::string_view scheme = "ws", std::string_view host = "127.0.0.1") const;
  // Every event so far, and the ones of one kind.
  std::vector<Json> events() const;
  std::vector<Json> events(std::string_view kind) const;
  // Waits until at least `count` events of `kind` arrived; returns them.
  std::vector<Json> wait_for(std::string_view kind, std::size_t count,
                             std::chrono::milliseconds limit = kEventLimit);
  // Seconds (peer clock) at which each upgrade request arrived.
  std::vector<double> upgrade_times() const;
  // Sends `text` as one frame on every open connection ("!drop" drops them instead).
  void send(std::string_view text);

 private:
  static ChildCommand command_of(const Options& options);
  std::vector<Json> events_;  // under the peer's lock
  ::dorv::edge::testing::ReportingPeer peer_;  // last: its reports fill the member above
};

// A private CA and a server certificate for 127.0.0.1 and localhost, made with openssl in a
// fresh temporary folder (removed at destruction).
struct TestCertificates {
  explicit TestCertificates(const std::string& server_names = "IP:127.0.0.1,DNS:localhost");
  ~TestCertificates();
  std::string dir;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// Short times so the link's rules run in milliseconds.
LinkTimings fast_timings();

// The "mcp" answers the service stand-in received for the request `id`, so far.
std::vector<Json> mcp_replies(const ServicePeer& peer, const Json& id);

// Sends the JSON-RPC request `id` (`method`, and `params` unless null) as an "mcp" frame and
// waits up to `limit` for its reply's payload; "(no reply)" when none came.
Json mcp_request(ServicePeer& peer, int id, const std::string& method, const Json& params,
                 std::chrono::milliseconds limit);

// Options with fast_timings(), but a heartbeat every 5 s and `silence_limit`: for tests of
// what flows over a link that must stay up meanwhile, on a loaded machine too.
LinkOptions steady_link_options(std::chrono::seconds silence_limit);

// A fresh link context with a recording host.
LinkContext context_with(const std::shared_ptr<RecordingHost>& host);

// The link handlers with `handle_acp_cancel` counting in `ended` each time it has ended: a cancel
// has no reply, so its handler's end is what a test waits for before it says what it did not do.
LinkHandlers counting_cancel_ends(LinkHandlers handlers, std::shared_ptr<std::atomic<int>> ended);

}  // namespace dorv::edge::ws::testing
