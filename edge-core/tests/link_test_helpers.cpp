/*
 * Implements the link test doubles declared in the header and the helpers that set up link tests.
 * Each recorder keeps its history under a mutex, notifies a condition variable after each change,
 * and answers waits through `wait_until` with a predicate over that history. RouterLog's state is
 * shared by its factory and by every router it makes. GatedSink holds writes and a hanging close
 * on asio concurrent channels: `release()` feeds the write gate and `abort()` closes both gates.
 * ServicePeer runs the Python service peer as a child process and collects its JSON events, while
 * TestCertificates calls openssl to make a CA and a server certificate in a temporary folder.
 */
#include "link_test_helpers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "dorv/common/log.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::ws::testing {

namespace asio = boost::asio;

// --- RecordingHost ---

void RecordingHost::report_status(LinkStatus status) {
  {
    // The word is stored under the lock, and waiters are notified only after the lock is released,
    // so a woken waiter can take the mutex at once.
    std::lock_guard lock(mutex_);
    words_.emplace_back(link_status_word(status));
  }
  changed_.notify_all();
}

// Returns a copy, so the caller can read it without holding the lock while new words keep
// arriving.
std::vector<std::string> RecordingHost::words() const {
  std::lock_guard lock(mutex_);
  return words_;
}

// Example with the words connecting, open, closed, connecting, open and run {connecting, open}.
// With matched_ 0, the search starts at end max(1,2)=2, words[0..2) match, and matched_ becomes 2.
// A second wait starts at end max(3,2)=3, fails at ends 3 and 4, and matches words[3..5), so
// matched_ becomes 5.
bool RecordingHost::wait_for_run(const std::vector<std::string>& run, std::chrono::milliseconds limit) {
  return wait_until(mutex_, changed_, limit, [&] {
    // The earliest run ending past what was matched; it may begin inside the matched part.
    const std::size_t first_end = std::max(matched_ + 1, run.size());
    // `end` is never below run.size(), so `end - run.size()` cannot wrap, and the window always
    // lies inside words_.
    for (std::size_t end = first_end; end <= words_.size(); ++end) {
      if (std::equal(run.begin(), run.end(), words_.begin() + static_cast<std::ptrdiff_t>(end - run.size()))) {
        matched_ = end;
        return true;
      }
    }
    return false;
  });
}

// Counts every recorded word, including words that earlier wait_for_run calls already matched.
bool RecordingHost::wait_for_count(std::size_t count, std::chrono::milliseconds limit) {
  return wait_until(mutex_, changed_, limit, [&] { return words_.size() >= count; });
}

// --- RouterLog ---

struct RouterLog::State {
  // Guards every field below. It is mutable so the const readers can lock it.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  // `made` counts the factory calls and `ended` counts the routers' end() calls, and
  // wait_for_all_ended compares the two.
  int made = 0;
  int ended = 0;
  // The OutboxSender from the most recent factory call. Each new router overwrites it.
  std::optional<OutboxSender> outbox;
};

namespace {

class RecordingRouter final : public ConnectionRouter {
 public:
  // Holds a share of the log's state, so route() and end() still have somewhere to record after
  // the RouterLog itself is gone.
  explicit RecordingRouter(std::shared_ptr<RouterLog::State> log) : log_(std::move(log)) {}
  void route(std::string_view text) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->texts.emplace_back(text);
    }
    log_->changed.notify_all();
  }
  void end() override {
    {
      std::lock_guard lock(log_->mutex);
      ++log_->ended;
    }
    log_->changed.notify_all();
  }

 private:
  std::shared_ptr<RouterLog::State> log_;
};

}  // namespace

RouterLog::RouterLog() : state_(std::make_shared<State>()) {}

RouterFactory RouterLog::factory() {
  // The lambda captures its own copy of the shared_ptr, so the factory and the routers it makes
  // outlive the RouterLog if needed. Each call counts a router and replaces the stored outbox
  // before it returns the router.
  return [state = state_](const LinkContext&, const OutboxSender& outbox, const std::string&) {
    {
      std::lock_guard lock(state->mutex);
      ++state->made;
      state->outbox = outbox;
    }
    state->changed.notify_all();
    return std::make_unique<RecordingRouter>(state);
  };
}

std::vector<std::string> RouterLog::texts() const {
  std::lock_guard lock(state_->mutex);
  return state_->texts;
}
int RouterLog::routers_made() const {
  std::lock_guard lock(state_->mutex);
  return state_->made;
}
int RouterLog::routers_ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}
std::optional<OutboxSender> RouterLog::last_outbox() const {
  std::lock_guard lock(state_->mutex);
  return state_->outbox;
}
std::optional<OutboxSender> RouterLog::wait_for_outbox(std::chrono::milliseconds limit) const {
  // The wait's result is ignored. The value is read again afterwards, so the caller gets nothing
  // only if no router had been made by then.
  wait_until(state_->mutex, state_->changed, limit, [&] { return state_->outbox.has_value(); });
  return last_outbox();
}
bool RouterLog::wait_for_texts(std::size_t count, std::chrono::milliseconds limit) {
  return wait_until(state_->mutex, state_->changed, limit, [&] { return state_->texts.size() >= count; });
}
bool RouterLog::wait_for_all_ended(std::chrono::milliseconds limit) {
  // Holds at once when no router was made, because 0 == 0.
  return wait_until(state_->mutex, state_->changed, limit, [&] { return state_->ended == state_->made; });
}

// --- LogCapture ---

struct LogCapture::Sink final : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  // The sink's base class uses spdlog's null_mutex, so spdlog's own locking is a no-op, and this
  // mutex is what guards `lines` between the logging thread and the readers.
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  std::condition_variable changed;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lock(lines_mutex);
      // Keeps only the message payload, without the level, time or other pattern text.
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    changed.notify_all();
  }
  // Nothing is buffered, so there is nothing to flush.
  void flush_() override {}
};

LogCapture::LogCapture(const std::string& target) : target_(target), sink_(std::make_shared<Sink>()) {
  // Lines logged to the target are captured from here on. Earlier ones are not.
  dorv::log::attach_sink(target_, sink_);
}

// Detaches the same sink it attached. Copying is deleted, so each attach has exactly one detach.
LogCapture::~LogCapture() { dorv::log::detach_sink(target_, sink_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->lines_mutex);
  return sink_->lines;
}

// Checks a snapshot copy. A line logged after the copy is missed, and wait_for covers that case.
bool LogCapture::contains(std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The predicate runs under lines_mutex, first before any wait, so lines captured before the call
// count too.
bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(sink_->lines_mutex);
  return sink_->changed.wait_for(lock, limit, [&] {
    for (const auto& line : sink_->lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

// --- GatedSink ---

GatedSink::GatedSink(bool gated, bool close_hangs)
    : gated_(gated),
      close_hangs_(close_hangs),
      gate_(rt::io().get_executor(), 4096),
      close_gate_(rt::io().get_executor(), 1) {}

rt::Task<bool> GatedSink::write_text(std::string_view frame) {
  // The view is copied before the first suspension, because the caller's storage behind `frame`
  // need not last while the write waits at the gate.
  std::string copy(frame);
  if (gated_) {
    // Each gated write takes one release. Once abort() closes the channel, the receive completes
    // with an error and the write reports failure.
    auto [ec] = co_await gate_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  {
    std::lock_guard lock(mutex_);
    // A write that got past the gate still fails and records nothing once any abort has happened.
    if (aborts_ > 0) co_return false;
    written_.push_back(std::move(copy));
  }
  changed_.notify_all();
  co_return true;
}

rt::Task<void> GatedSink::close() {
  // A hanging close waits on close_gate_, and abort() closing that channel is what ends the wait.
  // The receive's result is ignored, so `closed_` is set either way.
  if (close_hangs_) co_await close_gate_.async_receive(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void GatedSink::abort() {
  {
    std::lock_guard lock(mutex_);
    ++aborts_;
  }
  // Closing both channels wakes a write pending at the gate and a pending hanging close, and later
  // receives fail at once.
  gate_.close();
  close_gate_.close();
  changed_.notify_all();
}

void GatedSink::release(int frames) {
  // try_send does not wait. A release that does not fit in the gate's buffer of 4096 pending sends
  // is dropped.
  for (int i = 0; i < frames; ++i) gate_.try_send(boost::system::error_code{});
}

std::vector<std::string> GatedSink::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}
bool GatedSink::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
int GatedSink::aborts() const {
  std::lock_guard lock(mutex_);
  return aborts_;
}
bool GatedSink::wait_for_written(std::size_t count, std::chrono::milliseconds limit) {
  return wait_until(mutex_, changed_, limit, [&] { return written_.size() >= count; });
}

// --- ServicePeer ---

ChildCommand ServicePeer::command_of(const Options& options) {
  ChildCommand command;
  // Runs the peer script with its script and file table as compact JSON. The TLS flags are added
  // only when cert_file is set, and key_file is passed alongside it.
  command.program = "/usr/bin/python3";
  command.args = {std::string(::dorv::build_tree::source_dir()) + "/tests/peers/link_service.py", "--stdin-frames",
                  "--script", to_compact(options.script), "--files", to_compact(options.files)};
  if (!options.cert_file.empty()) {
    command.args.insert(command.args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  }
  // The piped stdin is how send() hands frames to the peer. The inherited stderr lets the peer's
  // own messages show in the test output.
  command.stdin_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Inherit;
  return command;
}

ServicePeer::ServicePeer(Options options)
    : peer_(command_of(options), "the service stand-in", [this](Json& event) { events_.push_back(std::move(event)); }) {}

void ServicePeer::send(std::string_view text) {
  std::string line(text);
  // The newline ends the line, so each send() reaches the peer's stdin as one line.
  line.push_back('\n');
  peer_.write_input(line);
}

std::string ServicePeer::url(std::string_view scheme, std::string_view host) const {
  return fmt::format("{}://{}:{}/ws?client_type=desktop&device_id=dev-1", scheme, host, port());
}

std::vector<Json> ServicePeer::events() const {
  // Copied under the peer's lock, because the reporting thread appends to events_ under that lock.
  return peer_.locked([&] { return events_; });
}

namespace {
std::vector<Json> events_of_kind(const std::vector<Json>& events, std::string_view kind) {
  std::vector<Json> out;
  for (const auto& e : events) {
    // An event without an "event" field compares as "" and matches only an empty kind.
    if (e.value("event", "") == kind) out.push_back(e);
  }
  return out;
}
}  // namespace

std::vector<Json> ServicePeer::events(std::string_view kind) const {
  return peer_.locked([&] { return events_of_kind(events_, kind); });
}

std::vector<Json> ServicePeer::wait_for(std::string_view kind, std::size_t count, std::chrono::milliseconds limit) {
  // The wait's result is ignored. After a timeout the caller gets whatever events of that kind
  // exist, possibly fewer than `count`.
  peer_.wait_until(limit, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const Json& e) {
             return e.value("event", "") == kind;
           })) >= count;
  });
  return events(kind);
}

std::vector<double> ServicePeer::upgrade_times() const {
  std::vector<double> out;
  // Each upgrade event must carry a numeric "t". If it does not, nlohmann's get<double> throws.
  for (const auto& e : events("upgrade")) out.push_back(e["t"].get<double>());
  return out;
}

// --- TestCertificates ---

namespace {
void run(const std::string& command) {
  // All output of the command is discarded, and any non-zero status throws with the command text.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}
}  // namespace

TestCertificates::TestCertificates(const std::string& server_names) {
  char pattern[] = "/tmp/dorv-link-certs.XXXXXX";
  // mkdtemp replaces the XXXXXX in `pattern` itself, so `pattern` then holds the new folder's
  // name.
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  dir = pattern;
  ca_file = dir + "/ca.pem";
  cert_file = dir + "/server.pem";
  key_file = dir + "/server.key";
  const std::string ca_key = dir + "/ca.key";
  const std::string csr = dir + "/server.csr";
  const std::string ext = dir + "/ext.cnf";
  // Makes the self-signed CA first, valid for 2 days. The signing step below needs its key and
  // certificate.
  run(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -keyout {} -out {} -days 2 "
                  "-subj /CN=dorv-test-ca",
                  ca_key, ca_file));
  run(fmt::format("openssl req -newkey rsa:2048 -nodes -keyout {} -out {} -subj /CN=dorv-test-server",
                  key_file, csr));
  FILE* f = std::fopen(ext.c_str(), "w");
  std::fprintf(f, "subjectAltName=%s\n", server_names.c_str());
  std::fclose(f);
  run(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 2 -extfile {}",
                  csr, ca_file, ca_key, cert_file, ext));
}

TestCertificates::~TestCertificates() {
  std::error_code ec;
  // Uses the error_code overload, so the destructor never throws, even if the folder is already
  // gone.
  std::filesystem::remove_all(dir, ec);
}

// --- Setup helpers ---

LinkTimings fast_timings() {
  LinkTimings t;
  t.backoff_initial = 50ms;
  t.backoff_ceiling = 400ms;
  t.not_provisioned_pause = 400ms;
  t.heartbeat_period = 100ms;
  // The silence limit is three heartbeat periods: 300 ms against 100 ms.
  t.silence_limit = 300ms;
  t.connect_limit = 2000ms;
  t.outbox.write_limit = 1000ms;
  t.outbox.close_limit = 300ms;
  t.outbox.blocking_send_wait = 300ms;
  return t;
}

std::vector<Json> mcp_replies(const ServicePeer& peer, const Json& id) {
  std::vector<Json> out;
  for (const auto& event : peer.events("frame")) {
    if (!event.contains("text")) continue;
    // Parses without exceptions. Text that is not JSON yields a value that is not an object, so it
    // is skipped.
    Json frame = Json::parse(event["text"].get<std::string>(), nullptr, false);
    if (frame.is_object() && frame.value("action", "") == "mcp" && frame["payload"]["id"] == id) out.push_back(frame);
  }
  return out;
}

// Replies are matched by id among all frames so far. Reusing an id can therefore return an earlier
// request's reply at once.
Json mcp_request(ServicePeer& peer, int id, const std::string& method, const Json& params,
                 std::chrono::milliseconds limit) {
  Json payload = Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) payload["params"] = params;
  peer.send(to_compact(Json{{"type", "mcp"}, {"payload", payload}}));
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms until the deadline and returns the first matching reply's payload.
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = mcp_replies(peer, id);
    if (!got.empty()) return got[0]["payload"];
    std::this_thread::sleep_for(10ms);
  }
  return Json("(no reply)");
}

LinkOptions steady_link_options(std::chrono::seconds silence_limit) {
  LinkOptions options;
  options.timings = fast_timings();
  // The 5 s heartbeat overrides fast_timings()'s 100 ms. Every other fast timing stays as it is.
  options.timings.heartbeat_period = std::chrono::seconds(5);
  options.timings.silence_limit = silence_limit;
  return options;
}

LinkContext context_with(const std::shared_ptr<RecordingHost>& host) {
  LinkContext context;
  context.data_dir = "/nonexistent-dorv-test-data";
  context.host = host;
  return context;
}

namespace {
rt::Task<void> count_end(rt::Task<void> task, std::shared_ptr<std::atomic<int>> ended) {
  // If the task throws, co_await rethrows, so `ended` counts only handler runs that returned
  // normally.
  co_await std::move(task);
  ++*ended;
}
}  // namespace

LinkHandlers counting_cancel_ends(LinkHandlers handlers, std::shared_ptr<std::atomic<int>> ended) {
  // The original handler is moved into the lambda, and each call wraps the task it returns so that
  // the count rises when the task ends.
  handlers.handle_acp_cancel = [real = std::move(handlers.handle_acp_cancel), ended](Json frame) {
    return count_end(real(std::move(frame)), ended);
  };
  return handlers;
}

}  // namespace dorv::edge::ws::testing
