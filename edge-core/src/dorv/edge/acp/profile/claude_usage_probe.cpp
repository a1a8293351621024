// The Claude usage probe: the program's streaming JSON control protocol over its standard
// streams. Both requests are written before anything is read; the reply is looked for among
// the output lines within a 1 MiB read budget.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dorv/common/child_env.hpp"
#include "dorv/common/json_untrusted.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/edge/acp/probe_child.hpp"
#include "dorv/edge/acp/profile/claude.hpp"
#include "dorv/edge/journal/wall_clock.hpp"

namespace dorv::edge::acp {

namespace asio = boost::asio;

namespace {

// The logger name for this probe; its messages are at debug level only.
constexpr std::string_view kLogTarget = "dorv_edge_core::acp::profile::claude::usage";
// Nesting limit passed to the untrusted parser for each output line.
constexpr std::size_t kLineDepth = 128;

// Skip means keep reading. Reply means the usage document was found. NoReply ends the exchange
// with no result.
enum class LineVerdict { Skip, Reply, NoReply };

// What one output line means for the exchange; the usage document goes to `document`.
LineVerdict judge_line(std::string_view line, Json& document) {
  // Strips the carriage return of a CRLF line ending before the line is checked.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Bytes that are not UTF-8 end the whole exchange, rather than being skipped like other
  // unrelated lines.
  if (!is_valid_utf8(line)) return LineVerdict::NoReply;
  auto value = parse_untrusted_json(line, kLineDepth);
  // Lines that are not JSON objects, such as other program output, are ignored.
  if (!value || !value->is_object()) return LineVerdict::Skip;
  auto type = json_string(*value, "type");
  if (!type || *type != "control_response") return LineVerdict::Skip;
  const Json* response = json_member(*value, "response");
  if (!response || !response->is_object()) return LineVerdict::Skip;
  auto id = json_string(*response, "request_id");
  // Other responses, including the reply to "dorv-initialize", are skipped.
  if (!id || *id != "dorv-usage") return LineVerdict::Skip;
  auto subtype = json_string(*response, "subtype");
  // A usage reply that is not a success ends the exchange at once, so the probe does not wait for
  // more output.
  if (!subtype || *subtype != "success") return LineVerdict::NoReply;
  const Json* usage = json_member(*response, "response");
  // If the inner "response" is missing, the document becomes null and claude_usage_snapshot
  // decides whether it is usable.
  document = usage ? *usage : Json(nullptr);
  return LineVerdict::Reply;
}

// Writes both requests, then reads until the usage reply. Takes (and closes) both pipe ends.
rt::Task<std::optional<Json>> exchange_usage(Child& child) {
  auto executor = co_await asio::this_coro::executor;
  // Without both pipes there is nothing to exchange.
  if (!child.stdin_pipe() || !child.stdout_pipe()) co_return std::nullopt;
  // Ownership of the descriptors moves into asio, which closes them when the coroutine ends.
  asio::posix::stream_descriptor input(executor, child.stdin_pipe().release());
  asio::posix::stream_descriptor output(executor, child.stdout_pipe().release());

  std::string requests;
  // Both requests go out in one write, before any output is read.
  requests.append(kClaudeInitializeRequest).append(kClaudeUsageRequest);
  auto [write_error, written] = co_await asio::async_write(input, asio::buffer(requests), asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return std::nullopt;

  std::string pending;
  std::size_t total = 0;
  std::vector<char> piece(kClaudeUsageReadBuffer);
  Json document;
  while (true) {
    // room is capped by what is left of the 1 MiB budget. After 1,048,576 bytes, room is 0, so the
    // loop treats the output as ended and reads no more.
    const std::size_t room = std::min(piece.size(), kClaudeUsageOutputCap - total);
    bool ended = room == 0;
    if (!ended) {
      auto [error, n] = co_await output.async_read_some(asio::buffer(piece.data(), room), asio::as_tuple(asio::use_awaitable));
      // An error and end of file are treated alike: the lines already buffered are still judged.
      if (error || n == 0) {
        ended = true;
      } else {
        total += n;
        pending.append(piece.data(), n);
      }
    }
    std::size_t begin = 0;
    // Only complete lines are judged here, and the first Reply or NoReply decides the result.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', begin)) {
      const auto verdict = judge_line(std::string_view(pending).substr(begin, end - begin), document);
      begin = end + 1;
      if (verdict == LineVerdict::Reply) co_return document;
      if (verdict == LineVerdict::NoReply) co_return std::nullopt;
    }
    // Keeps the unfinished tail for the next read.
    pending.erase(0, begin);
    if (ended) {
      // The output's last line may lack its line feed.
      if (!pending.empty() && judge_line(pending, document) == LineVerdict::Reply) co_return document;
      co_return std::nullopt;
    }
  }
}

}  // namespace

rt::Task<std::optional<UsageSnapshot>> claude_usage_probe(ChildCommand command) {
  static const auto logger = log::logger(kLogTarget);
  // Turns off the Claude program's auto-updater for the probe child.
  set_child_env(command, "DISABLE_AUTOUPDATER", "1");
  auto spawned = spawn_probe_child(std::move(command));
  if (!spawned) {
    logger->debug("acp: the Claude usage probe did not start: {}", spawned.error());
    co_return std::nullopt;
  }
  ProbeChild probe = std::move(*spawned);
  auto reply = co_await exchange_usage(probe.child());
  if (!reply) logger->debug("acp: the Claude CLI gave no usage reply");
  // The child is ended with the grace period whether or not a reply came.
  co_await end_probe_child(std::move(probe), kClaudeExitGrace);
  if (!reply) co_return std::nullopt;
  // The observation time is taken after the child has ended.
  co_return claude_usage_snapshot(*reply, journal::unix_time_ms());
}

}  // namespace dorv::edge::acp
