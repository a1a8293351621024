// The websocket work of the link lives in this one unit (Beast is heavy to compile).
#include "dorv/edge/ws/client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/race.hpp"
#include "dorv/edge/acp/retirement.hpp"
#include "dorv/edge/ws/client_frames.hpp"
#include "dorv/edge/ws/link_url.hpp"

namespace dorv::edge::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using TlsStream = asio::ssl::stream<tcp::socket>;

const std::shared_ptr<spdlog::logger>& log() {
  static auto logger = dorv::log::logger("dorv_edge_core::ws::client");
  return logger;
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Beast's own writes (the upgrade request, pongs, the closing handshake) go through this
// buffer; data frames are framed by us (client_frames.hpp).
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

// One socket write takes at most this much; asio's default (64 KiB) would split every batch of
// large frames into many system calls.
constexpr std::size_t kMaxWriteChunk = 4 * 1024 * 1024;

// A wire buffer that grew beyond this for a large batch is released after the write.
constexpr std::size_t kKeepWireBytes = 1024 * 1024;

// A TCP socket or TLS over it, chosen at run time, so that the websocket code is compiled
// once for both schemes.
//
// Writes. Three writers share the socket: Beast (upgrade request, pongs, the closing
// handshake), the outbox writer's batches of frames we framed ourselves, and senders that
// write one frame at once while nothing else is being written (`write_now`, from any thread,
// plain TCP only). Every write here is whole (all its bytes, or an error) and writes run one
// at a time in the order they were started, so no two can interleave inside a frame (nor two
// TLS writes overlap). The asynchronous writes start and finish on the connection's strand;
// `gate_` guards what a sender on another thread meets: whether a write is in progress, the
// line of writes behind it, and the socket itself while it writes or the strand closes it.
class LinkStream {
 public:
  using executor_type = asio::any_io_executor;

  LinkStream(const executor_type& executor, asio::ssl::context* tls, std::function<void()> observe_write)
      : observe_write_(std::move(observe_write)) {
    if (tls) {
      tls_ = std::make_unique<TlsStream>(executor, *tls);
    } else {
      plain_.emplace(executor);
    }
  }

  executor_type get_executor() { return lowest().get_executor(); }
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *plain_; }
  TlsStream* tls() { return tls_.get(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return plain_->async_read_some(buffers, std::forward<Token>(token));
  }

  // Writes all of `buffers` (they stay valid until completion, as for any write).
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::vector<asio::const_buffer> copy;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            copy.emplace_back(*it);
          }
          start_write(PendingWrite(std::move(copy), WriteHandler(std::move(handler))));
        },
        token, buffers);
  }

  // Writes `bytes` at once, without waiting, when nothing else is being written or waits to be,
  // the stream is plain TCP (a TLS record cannot be left half written) and no close frame has
  // been sent; false when nothing was written. Safe from any thread. What the kernel does not
  // take now is written next, on the strand, before any other write (`owner` is kept alive
  // until then); if that fails the socket is closed, which ends the connection.
  bool write_now(std::string_view bytes, std::shared_ptr<const void> owner) {
    std::lock_guard lock(gate_);
    if (tls_ || writing_ || direct_ended_) return false;
    if (observe_write_) observe_write_();
    const ssize_t sent = ::send(plain_->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) return false;  // a full socket buffer, or an error the writer will meet too
    const auto written = static_cast<std::size_t>(sent);
    if (written < bytes.size()) {
      writing_ = true;  // the rest is the write in progress: every other one waits behind it
      auto rest = std::make_shared<std::string>(bytes.substr(written));
      asio::post(plain_->get_executor(), [this, rest, owner = std::move(owner)] {
        std::vector<asio::const_buffer> buffers{asio::buffer(*rest)};
        begin_write(PendingWrite(std::move(buffers), WriteHandler([this, rest, owner](ErrorCode error, std::size_t) {
                                   if (error) close();
                                 })));
      });
    }
    return true;
  }

  // No write at once from here on: the socket is about to be closed by Beast.
  void end_direct_writes() {
    std::lock_guard lock(gate_);
    direct_ended_ = true;
  }

  // Closes the TCP socket: every operation in progress finishes with an error.
  void close() {
    std::lock_guard lock(gate_);
    direct_ended_ = true;
    ErrorCode ignored;
    lowest().close(ignored);
  }

 private:
  using WriteHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
  // Built and moved, never assigned: Boost 1.81's move assignment of any_completion_handler
  // recurses without end.
  struct PendingWrite {
    PendingWrite(std::vector<asio::const_buffer> b, WriteHandler h) : buffers(std::move(b)), done(std::move(h)) {}
    std::vector<asio::const_buffer> buffers;
    WriteHandler done;
  };

  // A websocket close frame (FIN and the close opcode) at the start of a write: nothing may
  // follow it but the rest of the closing handshake, which Beast writes itself.
  static bool starts_close_frame(const std::vector<asio::const_buffer>& buffers) {
    for (const auto& buffer : buffers) {
      if (buffer.size() > 0) return *static_cast<const std::uint8_t*>(buffer.data()) == 0x88;
    }
    return false;
  }

  void start_write(PendingWrite write) {
    {
      std::lock_guard lock(gate_);
      if (starts_close_frame(write.buffers)) direct_ended_ = true;
      if (writing_) {
        waiting_.push_back(std::move(write));
        return;
      }
      writing_ = true;
    }
    begin_write(std::move(write));
  }

  // Starts `write` on the strand; `writing_` is already set for it.
  void begin_write(PendingWrite write) {
    current_ = std::move(write.buffers);
    current_size_ = asio::buffer_size(current_);
    auto finished = [this, done = std::move(write.done)](ErrorCode ec, std::size_t n) mutable {
      std::optional<PendingWrite> next;
      {
        std::lock_guard lock(gate_);
        if (waiting_.empty()) {
          writing_ = false;
        } else {
          next.emplace(std::move(waiting_.front()));
          waiting_.pop_front();
        }
      }
      if (next) begin_write(std::move(*next));
      std::move(done)(ec, n);
    };
    // Called before each system call (and once after the last): large chunks, and the count
    // for the write observer.
    auto chunk = [this](const ErrorCode& ec, std::size_t written) -> std::size_t {
      if (ec || written >= current_size_) return 0;
      if (observe_write_) observe_write_();
      return kMaxWriteChunk;
    };
    if (tls_) {
      asio::async_write(*tls_, current_, chunk, std::move(finished));
    } else {
      asio::async_write(*plain_, current_, chunk, std::move(finished));
    }
  }

  std::unique_ptr<TlsStream> tls_;
  std::optional<tcp::socket> plain_;
  std::function<void()> observe_write_;
  std::mutex gate_;
  bool writing_ = false;       // a write is in progress (under `gate_`)
  bool direct_ended_ = false;  // a close frame went out or the socket is closing (under `gate_`)
  std::deque<PendingWrite> waiting_;  // under `gate_`
  // The write in progress, touched only by the strand while `writing_`.
  std::vector<asio::const_buffer> current_;
  std::size_t current_size_ = 0;
};

// Websocket closing, for Beast (found by argument-dependent lookup).
template <class Handler>
void async_teardown(beast::role_type role, LinkStream& stream, Handler&& handler) {
  stream.end_direct_writes();
  if (stream.tls()) {
    beast::async_teardown(role, *stream.tls(), std::forward<Handler>(handler));
  } else {
    websocket::async_teardown(role, stream.lowest(), std::forward<Handler>(handler));
  }
}

// Closing the socket when a websocket operation fails, for Beast (found the same way).
void beast_close_socket(LinkStream& stream) { stream.close(); }

using WsStream = websocket::stream<LinkStream, false>;

// The outbox writer's view of one connection: each batch of frames is framed and masked here
// and leaves in one socket write (more only when the kernel takes it in parts). A sender on any
// thread may write a frame at once (`write_now`): on a plain TCP link the thread that made the
// frame then also hands it to the kernel, and the link's thread is not woken for it.
class WsSink final : public FrameSink {
 public:
  explicit WsSink(std::shared_ptr<WsStream> ws) : ws_(std::move(ws)), plain_(ws_->next_layer().tls() == nullptr) {}

  bool write_now(std::string_view frame) override {
    if (!plain_) return false;
    MaskKey key;
    if (!take_keys(std::span<MaskKey>(&key, 1))) return false;  // the writer gives up on it
    thread_local std::string wire;
    wire.clear();
    append_client_text_frame(wire, frame, key);
    const bool written = ws_->next_layer().write_now(wire, ws_);
    if (wire.capacity() > kKeepWireBytes) std::string().swap(wire);
    return written;
  }

  rt::Task<bool> write_text(std::string_view frame) override {
    co_return co_await write_frames(std::span<const std::string_view>(&frame, 1));
  }

  rt::Task<bool> write_batch(std::span<const std::string> frames) override {
    co_return co_await write_frames(frames);
  }

  rt::Task<void> close() override {
    co_await ws_->async_close(websocket::close_reason{}, kTuple);  // no status code
  }

  void abort() override { ws_->next_layer().close(); }

 private:
  bool take_keys(std::span<MaskKey> keys) {
    std::lock_guard lock(keys_mutex_);
    return mask_pool_.take(keys);
  }

  template <class Text>
  rt::Task<bool> write_frames(std::span<const Text> frames) {
    // Like Beast's own write: nothing after a close frame was sent or received.
    if (!ws_->is_open()) co_return false;
    keys_.resize(frames.size());
    if (!take_keys(keys_)) {
      log()->error("dorv ws: no random mask keys; giving the connection up");
      co_return false;
    }
    wire_.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) append_client_text_frame(wire_, frames[i], keys_[i]);
    auto [ec, written] = co_await ws_->next_layer().async_write_some(asio::buffer(wire_), kTuple);
    if (wire_.capacity() > kKeepWireBytes) std::string().swap(wire_);
    co_return !ec;
  }

  std::shared_ptr<WsStream> ws_;
  const bool plain_;
  std::mutex keys_mutex_;
  MaskKeyPool mask_pool_;  // under `keys_mutex_`
  // The writer's own (its strand only).
  std::vector<MaskKey> keys_;
  std::string wire_;
};

// Everything that lives as long as the task.
struct TaskState {
  LinkContext context;
  std::string url;
  std::string token;
  std::shared_ptr<StopSignal> stop;
  std::uint64_t generation = 0;
  LinkOptions options;
  LinkRetryState retry;
  std::optional<asio::ssl::context> tls;  // made at the first "wss" attempt

  const LinkTimings& timings() const { return options.timings; }

  // True while this task is the slot's current one.
  bool current() {
    auto slot = link_slot_lock();
    return slot->generation == generation;
  }

  // Publishes `word` (if any) when this task is still current, under the slot's lock so that
  // a successor's words always come after ours. False when the task is stale.
  bool publish_if_current(std::optional<LinkStatus> word, std::string_view connect_error = {}) {
    auto slot = link_slot_lock();
    if (slot->generation != generation) return false;
    if (!connect_error.empty()) context.host->report_connect_error(connect_error);
    if (word) emit_link_status(retry.last_status, *context.host, *word);
    return true;
  }

  // Ending a connection, steps 6 and 7, in one locked step: a superseded task ends here
  // without logging how its connection closed and without a word; the current one logs the
  // close kind's line and applies the close-kind rule. False when the task is stale.
  bool apply_close_if_current(LinkCloseKind kind) {
    auto slot = link_slot_lock();
    if (slot->generation != generation) return false;
    switch (kind) {
      case LinkCloseKind::Policy: log()->warn(kLogPolicyClose); break;
      case LinkCloseKind::NotProvisioned: log()->info(kLogNotProvisioned); break;
      default: break;
    }
    if (auto word = on_connection_ended(retry, kind, timings())) {
      emit_link_status(retry.last_status, *context.host, *word);
    }
    return true;
  }

  asio::ssl::context& tls_context() {
    if (!tls) {
      tls.emplace(asio::ssl::context::tls_client);
      tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
      tls->set_verify_mode(asio::ssl::verify_peer);
      ErrorCode ec;
      if (options.ca_file.empty()) {
        tls->set_default_verify_paths(ec);
      } else {
        tls->load_verify_file(options.ca_file.string(), ec);
      }
      if (ec) log()->warn("dorv ws: trust roots: {}", ec.message());
    }
    return *tls;
  }
};

// --- The connection attempt --------------------------------------------------------------

enum class AttemptOutcome { Connected, Refused, Failed };

struct Attempt {
  AttemptOutcome outcome = AttemptOutcome::Failed;
  std::string error;
  std::shared_ptr<WsStream> ws;
};

Attempt failed(std::string error) { return Attempt{AttemptOutcome::Failed, std::move(error), nullptr}; }

// A header value may hold visible ASCII, spaces and tabs only.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b >= 0x7f)) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

// Does the 101 answer name one of the two entries we offered?
bool echoes_offered_protocol(const websocket::response_type& response, std::string_view token) {
  auto it = response.find(http::field::sec_websocket_protocol);
  if (it == response.end()) return false;
  std::string chosen = trim(it->value());
  return chosen == kTokenProtocolEntry || chosen == token;
}

// What the attempt's watchdog stops when the connect limit passes.
struct AttemptGuard {
  explicit AttemptGuard(const asio::any_io_executor& executor) : resolver(executor), timer(executor) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  std::shared_ptr<WsStream> ws;
  bool finished = false;
  bool timed_out = false;
};

rt::Task<Attempt> connect_once(TaskState& t) {
  auto url = parse_link_url(t.url);
  if (!url) co_return failed("bad ws url: " + url.error());

  std::string protocol = std::string(kTokenProtocolPrefix) + t.token;
  if (!valid_header_value(protocol)) co_return failed("bad token header: failed to parse header value");

  const bool secure = url->scheme == "wss";
  if (!secure && url->scheme != "ws") {
    co_return failed(fmt::format("unsupported URL scheme \"{}\": only ws and wss", url->scheme));
  }
  // The token travels in a header: in the clear only to this machine.
  if (!secure && !is_loopback_host(url->host)) {
    co_return failed(fmt::format(
        "refusing plain ws to {}: the token would travel unencrypted; use wss (plain ws is "
        "allowed only to a loopback host)",
        url->host));
  }

  auto executor = co_await asio::this_coro::executor;
  auto guard = std::make_shared<AttemptGuard>(executor);
  guard->ws = std::make_shared<WsStream>(executor, secure ? &t.tls_context() : nullptr, t.options.observe_socket_write);
  guard->timer.expires_after(t.timings().connect_limit);
  guard->timer.async_wait([guard](ErrorCode ec) {
    if (ec || guard->finished) return;
    guard->timed_out = true;
    guard->resolver.cancel();
    guard->ws->next_layer().close();
  });
  struct Finish {
    AttemptGuard& g;
    ~Finish() {
      g.finished = true;
      g.timer.cancel();
    }
  } finish{*guard};
  auto error = [&](std::string_view step, const ErrorCode& ec) {
    if (guard->timed_out) return failed("connection attempt timed out");
    return failed(fmt::format("{}: {}", step, ec.message()));
  };

  auto [resolve_ec, resolved] =
      co_await guard->resolver.async_resolve(url->host, std::to_string(url->port), kTuple);
  if (resolve_ec) co_return error(fmt::format("resolve {}", url->host), resolve_ec);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : resolved) {
    if (secure || entry.endpoint().address().is_loopback()) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return failed(fmt::format("{} resolves to no usable address", url->host));

  WsStream& ws = *guard->ws;
  auto [connect_ec, endpoint] = co_await asio::async_connect(ws.next_layer().lowest(), endpoints, kTuple);
  if (connect_ec) co_return error(fmt::format("connect {}", url->host_header), connect_ec);
  ErrorCode ignored;
  ws.next_layer().lowest().set_option(tcp::no_delay(true), ignored);

  if (secure) {
    TlsStream& tls = *ws.next_layer().tls();
    if (!url->host_is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), url->host.c_str())) {
      co_return failed("tls: cannot set the server name");
    }
    tls.set_verify_callback(asio::ssl::host_name_verification(url->host));
    auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (tls_ec) co_return error("tls", tls_ec);
  }

  // Exactly these six headers, in this order (Beast's own request is replaced, keeping its key).
  ws.set_option(websocket::stream_base::decorator(
      [protocol, host = url->host_header](websocket::request_type& request) {
        std::string key(request[http::field::sec_websocket_key]);
        websocket::request_type fresh;
        fresh.method(http::verb::get);
        fresh.target(request.target());
        fresh.version(11);
        fresh.set(http::field::host, host);
        fresh.set(http::field::connection, "Upgrade");
        fresh.set(http::field::upgrade, "websocket");
        fresh.set(http::field::sec_websocket_version, "13");
        fresh.set(http::field::sec_websocket_key, key);
        fresh.set(http::field::sec_websocket_protocol, protocol);
        request = std::move(fresh);
      }));
  ws.read_message_max(kInboundMessageMax);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBufferBytes);

  websocket::response_type response;
  auto [handshake_ec] = co_await ws.async_handshake(response, url->host_header, url->target, kTuple);
  if (handshake_ec) {
    if (guard->timed_out) co_return failed("connection attempt timed out");
    unsigned status = response.result_int();
    if (status == 401 || status == 403) {
      co_return Attempt{AttemptOutcome::Refused, fmt::format("HTTP {}", status), nullptr};
    }
    if (handshake_ec == websocket::error::upgrade_declined && status != 0) {
      co_return failed(fmt::format("HTTP error: {} {}", status, std::string(response.reason())));
    }
    co_return failed(fmt::format("handshake: {}", handshake_ec.message()));
  }
  if (!echoes_offered_protocol(response, t.token)) {
    ws.next_layer().close();
    co_return failed("handshake: the service did not answer with an offered subprotocol");
  }

  // From here on the stream's own timer bounds only the closing handshake.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = t.timings().outbox.close_limit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  co_return Attempt{AttemptOutcome::Connected, {}, guard->ws};
}

// --- One established connection ----------------------------------------------------------
//
// Where things run. `ws_connect` spawns the task on the link's loop (one thread, see
// link_loop.hpp; tests may use a strand of the runtime instead), called "the strand" below;
// everything that touches one connection runs on it: the heartbeat loop of `run_connection`,
// `read_loop` (and the router, which it calls inline), the outbox writer and its watchdog,
// and the completion handlers that end the connection. So `Connection` needs no lock. Only
// two things come from other threads: the stop signal's callback, which merely posts
// `finish(Stopped)` to the strand, and producers queuing frames on the outbox (its own mutex)
// or writing one at once through the sink (the stream's write gate).
//
// How a connection ends. Each of the four events calls `Connection::finish` with its close
// kind (the first one wins) and wakes the heartbeat loop: the writer task's completion
// (`normal`), the stop signal (`stopped`), the heartbeat rule (`normal`, with its log line),
// and `read_loop` (stream end, read error, or a close frame's kind). After the loop,
// `run_connection` takes the connection down, the steps in order:
//   1. `router->end()` stops every relayed MCP request still running;
//   2-3. `writer_abort.abort()`: the writer takes no further frame and ends without a close
//        frame; what is queued is never written (the task's own sender goes with the frame);
//   4. the socket is closed, so a read or write in progress ends now; the stop subscription
//      was dropped first, the control callback last;
//   5. under the slot's lock, the slot's outbox is cleared if the generation is still ours.
// Back in `ws_connection_task`, `apply_close_if_current` is steps 6 and 7 in one locked step:
// a superseded task ends there, before it logs anything about the close; the current one logs
// the close kind's line, applies the rule and publishes its word, then pauses (or ends, for
// `stopped`).
//
// The generation is checked under the slot's lock, and nothing is published or installed
// without that check: before each attempt and after it (`publish_if_current`), when the
// connection is set up (the same locked step installs the outbox and publishes "open"), before
// a deferred "open" (`note_traffic`), at steps 5 and 6 above, and before each pause.

struct Connection {
  Connection(std::shared_ptr<TaskState> t, std::shared_ptr<WsStream> w, OutboxSender o)
      : task(std::move(t)), ws(std::move(w)), outbox(std::move(o)), clock(task->timings().clock),
        last_traffic(clock->now()) {}

  std::shared_ptr<TaskState> task;
  std::shared_ptr<WsStream> ws;
  OutboxSender outbox;
  const std::shared_ptr<rt::MonotonicClock> clock;  // the heartbeat's and the silence rule's
  rt::AsyncEvent ended;  // set with `end`: wakes the heartbeat loop
  std::optional<LinkCloseKind> end;
  Clock::time_point last_traffic;  // on `clock`
  // The reader waits for the replies waiting for room to drop under their budget: the service's
  // silence meanwhile is ours, not a sign of a dead link (a stalled write still ends it, by the
  // writer's limit).
  bool reading_held = false;
  std::unique_ptr<ConnectionRouter> router;

  // The first end wins; everything here runs on the task's strand.
  void finish(LinkCloseKind kind) {
    if (end) return;
    end = kind;
    ended.set();
  }

  // Every inbound frame except a close frame counts as traffic and ends quiet mode.
  void note_traffic() {
    last_traffic = clock->now();
    if (!task->retry.quiet) return;
    auto slot = link_slot_lock();
    if (slot->generation != task->generation) return;
    if (auto word = on_inbound_frame(task->retry)) {
      emit_link_status(task->retry.last_status, *task->context.host, *word);
    }
  }
};

rt::Task<void> read_loop(std::shared_ptr<Connection> c) {
  beast::flat_buffer buffer;
  for (;;) {
    // Every request may leave a reply waiting for room: while those hold the budget, no further
    // request is read (the service's frames wait in its socket) until the writer has taken some.
    if (c->outbox.waiting_bytes() >= kWaitingBudget) {
      c->reading_held = true;
      const bool room = co_await outbox_waiting_below_budget(c->outbox);
      c->reading_held = false;
      // An outbox that ended means a writer that ended: its completion ends the connection.
      if (!room || c->end) co_return;
      c->last_traffic = c->clock->now();  // silence counts again from now
    }
    auto [ec, size] = co_await c->ws->async_read(buffer, kTuple);
    if (c->end) co_return;
    if (ec) {
      if (ec == websocket::error::closed) {
        c->finish(close_kind_for_code(c->ws->reason().code));
      } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        c->finish(LinkCloseKind::Normal);
      } else {
        log()->warn(fmt::runtime(kLogReadError), ec.message());
        c->finish(LinkCloseKind::Normal);
      }
      co_return;
    }
    c->note_traffic();
    if (c->ws->got_text()) {
      // The router reads the frame where it lies (a flat buffer is one block) and keeps nothing
      // of it beyond the call.
      const auto data = buffer.data();
      if (c->router) c->router->route(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
    } else {
      buffer.consume(buffer.size());  // binary frames are dropped
    }
  }
}

// Sets a connection up (with the "connected" rule), lives it and takes it down. Returns how it
// ended, or nothing when the task turned out stale (the new socket is then dropped unused).
rt::Task<std::optional<LinkCloseKind>> run_connection(std::shared_ptr<TaskState> t,
                                                      std::shared_ptr<WsStream> ws) {
  auto executor = co_await asio::this_coro::executor;
  auto outbox = Outbox::create(t->timings().outbox, t->timings().clock);
  // Prepared before the generation check, so a stop in between is not missed.
  StopSignal::Wait stop_wait = t->stop->prepare();
  {
    // One step: the outbox is in the slot before the host hears "open", so a sender that
    // reacts to "open" finds the connection.
    auto slot = link_slot_lock();
    if (slot->generation != t->generation) {
      ws->next_layer().close();
      co_return std::nullopt;
    }
    slot->outbox = outbox.sender;
    if (auto word = on_connected(t->retry, t->timings())) {
      emit_link_status(t->retry.last_status, *t->context.host, *word);
    }
  }

  auto c = std::make_shared<Connection>(t, ws, outbox.sender);
  c->router = t->options.router ? t->options.router(t->context, outbox.sender, t->url) : nullptr;
  ws->control_callback([raw = c.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) raw->note_traffic();
  });

  asio::co_spawn(executor, outbox_writer_task(std::move(outbox.receiver), std::make_shared<WsSink>(ws)),
                 asio::bind_executor(executor, [c](std::exception_ptr error) {
                   if (error) rt::report_task_exception("link outbox writer", error);
                   c->finish(LinkCloseKind::Normal);
                 }));
  auto subscription = t->stop->subscribe(stop_wait, [c, executor] {
    asio::post(executor, [c] { c->finish(LinkCloseKind::Stopped); });
  });
  asio::co_spawn(executor, read_loop(c), asio::bind_executor(executor, [c](std::exception_ptr error) {
                   if (error) rt::report_task_exception("link reader", error);
                   c->finish(LinkCloseKind::Normal);
                 }));

  // The heartbeat: the first tick at once, then one period after each tick (a late tick moves
  // the schedule; missed ticks are not made up).
  const LinkTimings& timings = t->timings();
  auto next_tick = c->clock->now();
  while (!c->end) {
    auto now = c->clock->now();
    if (now >= next_tick) {
      if (!c->reading_held && heartbeat_gives_up(c->last_traffic, now, timings)) {
        log()->warn(kLogHeartbeatTimeout);
        c->finish(LinkCloseKind::Normal);
        break;
      }
      // Offered, never forced in: a ping that finds the outbox busy is skipped (the frames
      // queued are traffic enough, and the next tick tries again), where forcing it into a
      // full queue would overflow the outbox and end a healthy connection with its frames.
      std::string ping(kPingFrame);
      (void)outbox_offer(outbox.sender, ping);
      next_tick = now + timings.heartbeat_period;
      continue;
    }
    auto ended = c->ended.wait();
    auto tick = c->clock->sleep_until(next_tick);
    auto first = rt::race(std::move(ended), std::move(tick));
    co_await std::move(first);
  }

  // Taking the connection down.
  t->stop->unsubscribe(subscription);
  if (c->router) {
    c->router->end();
    c->router.reset();
  }
  outbox.writer_abort.abort();   // queued frames are never written
  ws->next_layer().close();      // a write or read in progress ends now
  ws->control_callback();
  {
    auto slot = link_slot_lock();
    if (slot->generation == t->generation) slot->outbox.reset();
  }
  co_return c->end;
}

// Waits `pause` on the link's clock or until the stop signal; true when stopped.
rt::Task<bool> pause_or_stop(std::shared_ptr<StopSignal> stop, StopSignal::Wait wait, Duration pause,
                             std::shared_ptr<rt::MonotonicClock> clock) {
  // The stop signal's callback runs on the thread that stops the link: it only sets the event.
  auto stopped = std::make_shared<rt::AsyncEvent>();
  auto subscription = stop->subscribe(wait, [stopped] { stopped->set(); });
  auto woken = stopped->wait();
  auto slept = clock->sleep_until(clock->now() + pause);
  co_await rt::race(std::move(woken), std::move(slept));
  stop->unsubscribe(subscription);
  co_return stopped->is_set();
}

}  // namespace

rt::Task<void> ws_connection_task(LinkContext context, std::string url, std::string token,
                                  std::shared_ptr<StopSignal> stop, std::uint64_t generation,
                                  LinkOptions options) {
  auto t = std::make_shared<TaskState>();
  t->context = std::move(context);
  t->context.executor = co_await asio::this_coro::executor;
  t->url = std::move(url);
  t->token = std::move(token);
  t->stop = std::move(stop);
  t->generation = generation;
  t->options = std::move(options);
  t->retry = initial_retry_state(t->timings());

  for (;;) {
    // Attempt.
    if (!t->publish_if_current(on_attempt_starting(t->retry))) co_return;
    Attempt attempt = co_await connect_once(*t);

    if (attempt.outcome == AttemptOutcome::Refused) {
      log()->warn(kLogAuthRejected);
      if (!t->publish_if_current(on_token_refused(t->retry))) co_return;
      fall_back_pending_permissions();
      if (t->options.retire_all_agents) {
        co_await t->options.retire_all_agents();
      } else {
        co_await acp::retire_all_agents();
      }
      co_return;
    }

    if (attempt.outcome == AttemptOutcome::Failed) {
      log()->warn(fmt::runtime(kLogConnectFailed), attempt.error);
      if (!t->publish_if_current(on_attempt_failed(t->retry), attempt.error)) co_return;
    } else {
      auto kind = co_await run_connection(t, std::move(attempt.ws));
      if (!kind) co_return;
      if (!t->apply_close_if_current(*kind)) co_return;
      if (*kind == LinkCloseKind::Stopped) co_return;
    }

    // Pause.
    StopSignal::Wait wait = t->stop->prepare();
    if (!t->current()) co_return;
    Duration pause = take_pause(t->retry, t->timings());
    if (co_await pause_or_stop(t->stop, wait, pause, t->timings().clock)) co_return;
  }
}

}  // namespace dorv::edge::ws
