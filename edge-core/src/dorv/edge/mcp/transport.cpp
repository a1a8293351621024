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
#include "dorv/edge/ws/router.hpp"

namespace dorv::edge::mcp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const auto& logger() {
  static auto instance = log::logger("dorv_edge_core::mcp::generation");
  return instance;
}

std::string_view strip_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return line;
}

}  // namespace

void ChildWatch::kill_group_now() {
  pid_t pgid = group.load();
  if (pgid > 0) ::kill(-pgid, SIGKILL);
}

ObservedTransport::ObservedTransport(UniqueFd from_child, UniqueFd to_child, std::optional<Child> child,
                                     std::shared_ptr<ChildWatch> watch, std::chrono::milliseconds exit_grace)
    : reader_(rt::io(), from_child.release()),
      child_(std::move(child)),
      watch_(std::move(watch)),
      exit_grace_(exit_grace) {
  writer_.emplace(rt::io(), to_child.release());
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

rt::Task<bool> ObservedTransport::write_line(std::string line) {
  line.push_back('\n');
  auto guard = co_await writer_lock_.lock();
  if (!writer_) co_return false;
  auto [ec, n] = co_await asio::async_write(*writer_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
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
    asio::steady_timer timer(co_await asio::this_coro::executor, exit_grace_);
    auto first = co_await (child->async_wait() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) {
      confirmed = true;
    } else {
      watch_->killed.store(true);
      child->kill_and_reap();
      confirmed = child->reaped();
    }
  } catch (const std::exception& e) {
    logger()->warn("mcp: waiting for a server child failed: {}", e.what());
  }
  if (!confirmed) {
    // The wait failed: the Child's destructor still kills the group and reaps.
    try {
      child->kill_and_reap();
      confirmed = child->reaped();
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
