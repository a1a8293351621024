#include "dorv/edge/mcp/transport.hpp"

#include "dorv/edge/mcp/launch.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "dorv/common/log.hpp"
#include "dorv/edge/mcp/jsonrpc.hpp"
#include "dorv/edge/ws/link_loop.hpp"
#include "dorv/edge/ws/router.hpp"

namespace dorv::edge::mcp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const auto& logger() {
  static auto instance = log::logger("dorv_edge_core::mcp::generation");
  return instance;
}

// Reaping waits for the killed child: never on the sessions' loop, which serves every server.
rt::Task<bool> kill_and_reap_on_pool(Child& child) {
  auto reap = [&child] {
    child.kill_and_reap();
    return child.reaped();
  };
  co_return co_await rt::run_blocking(std::move(reap));
}

std::string_view strip_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return line;
}

}  // namespace

boost::asio::any_io_executor mcp_session_executor() { return ws::link_loop_executor(); }

void ChildWatch::kill_group_now() {
  pid_t pgid = group.load();
  if (pgid > 0) ::kill(-pgid, SIGKILL);
}

ObservedTransport::ObservedTransport(UniqueFd from_child, UniqueFd to_child, std::optional<Child> child,
                                     std::shared_ptr<ChildWatch> watch, std::chrono::milliseconds exit_grace)
    : reader_(mcp_session_executor(), from_child.release()),
      child_(std::move(child)),
      watch_(std::move(watch)),
      exit_grace_(exit_grace) {
  writer_.emplace(mcp_session_executor(), to_child.release());
  // Writes are tried at once and only wait when the pipe is full (see `write_line`).
  boost::system::error_code ignored;
  writer_->non_blocking(true, ignored);
  if (child_) watch_->group.store(child_->pid());
}

ObservedTransport::~ObservedTransport() {
  // A transport dropped without close (its session never ran) still ends its child: the
  // Child's own destructor kills the group and reaps.
  if (child_) watch_->group.store(0);
}

rt::Task<std::optional<Json>> ObservedTransport::receive() {
  for (;;) {
    std::string line;
    if (input_ended_) {
      if (buffer_.empty()) co_return std::nullopt;
      line = std::exchange(buffer_, {});  // a last line without its line feed
    } else {
      auto [ec, n] = co_await asio::async_read_until(reader_, asio::dynamic_buffer(buffer_, kMaxLineBytes + 2), '\n',
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        input_ended_ = true;
        continue;
      }
      if (ec == asio::error::not_found) {
        logger()->warn("mcp: a server line is longer than {} bytes; ending the session", kMaxLineBytes);
        co_return std::nullopt;
      }
      if (ec) co_return std::nullopt;
      line.assign(buffer_, 0, n - 1);
      buffer_.erase(0, n);
    }

    std::string_view text = strip_line(line);
    if (json_nested_deeper_than(text, ws::kMaxFrameDepth)) continue;
    Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) continue;

    switch (classify_mcp_message(message).kind) {
      case MessageKind::UnknownNotification:
        continue;
      case MessageKind::Invalid: {
        std::string reply =
            to_compact(make_error(invalid_request_id(message), kInvalidRequestCode, kInvalidRequestMessage));
        bool written = co_await write_line(std::move(reply));
        if (!written) co_return std::nullopt;
        continue;
      }
      default:
        co_return message;
    }
  }
}

ObservedTransport::LineStart ObservedTransport::start_line(const std::string& line) {
  LineStart start;
  start.guard = writer_lock_.try_lock();
  if (!start.guard) return start;  // another line is being written
  if (!writer_) {
    start.outcome = LineStart::Outcome::Closed;
    return start;
  }
  boost::system::error_code ec;
  std::size_t written = writer_->write_some(asio::buffer(line), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    start.guard.reset();  // nothing went out: the line waits its turn like any other
    return start;
  }
  if (ec) {
    start.outcome = LineStart::Outcome::Closed;
    start.guard.reset();
    return start;
  }
  if (written == line.size()) {
    start.outcome = LineStart::Outcome::Written;
    start.guard.reset();
    return start;
  }
  start.written = written;  // part of the line is out: keep the lock for its rest
  return start;
}

rt::Task<bool> ObservedTransport::finish_line(std::string line, LineStart start) {
  std::optional<rt::AsyncMutex::Guard> guard = std::move(start.guard);
  std::size_t written = guard ? start.written : 0;
  if (!guard) {
    // (Named first: g++ 12 may destroy a temporary taken from a co_await twice, and a guard
    // destroyed twice would give away someone else's lock.)
    auto taken = co_await writer_lock_.lock();
    guard.emplace(std::move(taken));
  }
  if (!writer_) co_return false;
  auto rest = asio::buffer(line) + written;
  auto [ec, n] = co_await asio::async_write(*writer_, rest, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

rt::Task<bool> ObservedTransport::write_line(std::string line) {
  line.push_back('\n');
  // Usually the writer is free and the pipe has room: the line goes out now, without a trip
  // through the executor.
  LineStart start = start_line(line);
  if (start.outcome == LineStart::Outcome::Written) co_return true;
  if (start.outcome == LineStart::Outcome::Closed) co_return false;
  auto finish = finish_line(std::move(line), std::move(start));
  co_return co_await std::move(finish);
}

rt::Task<Status> ObservedTransport::send(Json message) {
  std::string line = to_compact(message);
  if (co_await write_line(std::move(line))) co_return Status();
  co_return Err("transport closed");
}

rt::Task<void> ObservedTransport::close() {
  std::optional<Child> child = std::exchange(child_, std::nullopt);
  {
    auto guard = co_await writer_lock_.lock();
    writer_.reset();  // closes the child's standard input
  }
  if (!child) {
    watch_->exited.store(true);
    co_return;
  }

  bool confirmed = false;
  try {
    // A bare `||` is safe here: `close` runs on the sessions' loop, one thread (see race.hpp).
    asio::steady_timer timer(co_await asio::this_coro::executor, exit_grace_);
    auto first = co_await (child->async_wait() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) {
      confirmed = true;
    } else {
      watch_->killed.store(true);
      confirmed = co_await kill_and_reap_on_pool(*child);
    }
  } catch (const std::exception& e) {
    logger()->warn("mcp: waiting for a server child failed: {}", e.what());
  }
  if (!confirmed) {
    // The wait failed: the Child's destructor still kills the group and reaps.
    try {
      confirmed = co_await kill_and_reap_on_pool(*child);
    } catch (const std::exception&) {
    }
  }
  // Helpers the leader started (npx's node, a shell's children) go with it. The group id is
  // not reused while a member lives, so this reaches only our leftovers.
  ::kill(-child->pid(), SIGKILL);
  if (watch_->scratch_folder) {
    auto remove = [folder = *watch_->scratch_folder] {
      remove_browser_scratch(folder);
      return true;
    };
    co_await rt::run_blocking(std::move(remove));
  }
  watch_->group.store(0);
  if (confirmed) watch_->exited.store(true);
}

}  // namespace dorv::edge::mcp
