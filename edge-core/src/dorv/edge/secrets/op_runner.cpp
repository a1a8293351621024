#include "dorv/edge/secrets/op_runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <variant>

#include "dorv/common/child_process.hpp"
#include "dorv/common/race.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/edge/tool_path.hpp"

namespace dorv::edge {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::unexpected<std::string> fail(std::string_view text) { return Err(std::string(text)); }

// Listings run to megabytes: a pipe of 1 MiB (the unprivileged maximum) and reads of up to that
// much straight into the output let `op` write in a few large pieces instead of waking us every
// 64 KiB. A pipe that keeps its size only costs more wake-ups.
constexpr std::size_t kOpReadPiece = 1 << 20;

// Reads `out` to its end (at most cap + 1 bytes), then waits for the child.
// Grows `buffer` to `size` bytes without leaving an old buffer's bytes to the allocator: the
// output may be a secret.
void grow_wiping(std::string& buffer, std::size_t size) {
  if (size > buffer.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(size, buffer.capacity() * 2));
    bigger.assign(buffer);
    wipe_string(buffer);
    buffer = std::move(bigger);
  }
  buffer.resize(size);
}

rt::Task<Result<std::string>> op_read_capped_output(Child& child, UniqueFd out, std::size_t cap) {
  ::fcntl(out.get(), F_SETPIPE_SZ, static_cast<int>(std::min(kOpReadPiece, cap + 1)));
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, out.release());
  std::string buffer;
  // Whatever ends this read (an error, a cancelled wait) zeroes what was read.
  struct WipeUnlessTaken {
    std::string& buffer;
    ~WipeUnlessTaken() { wipe_string(buffer); }
  } wipe_on_exit{buffer};
  while (buffer.size() <= cap) {
    const std::size_t had = buffer.size();
    const std::size_t want = std::min(kOpReadPiece, cap + 1 - had);
    grow_wiping(buffer, had + want);
    auto [error, read] = co_await stream.async_read_some(asio::buffer(buffer.data() + had, want),
                                                         asio::as_tuple(asio::use_awaitable));
    buffer.resize(had + (error ? 0 : read));
    if (error == asio::error::eof) break;
    if (error) co_return fail(kOpReadFailed);
  }
  stream.close();
  if (buffer.size() > cap) co_return fail(kOpOutputTooLarge);
  ExitStatus status = co_await child.async_wait();
  if (!status.success()) co_return fail(kOpRequestFailed);
  co_return std::string(std::move(buffer));
}

}  // namespace

Status check_op_selector(std::string_view selector) {
  if (selector.empty() || selector.size() > kOpSelectorMaxBytes || selector.front() == '-') {
    return fail(kOpSelectorInvalid);
  }
  // Bytes below 32 and DEL are controls; C1 controls (U+0080-U+009F) are C2 80-9F in UTF-8.
  for (std::size_t i = 0; i < selector.size(); ++i) {
    const auto byte = static_cast<unsigned char>(selector[i]);
    if (byte < 32 || byte == 127) return fail(kOpSelectorInvalid);
    if (byte == 0xC2 && i + 1 < selector.size()) {
      const auto next = static_cast<unsigned char>(selector[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return fail(kOpSelectorInvalid);
    }
  }
  return {};
}

std::vector<std::string> op_account_args(const std::optional<std::string>& account,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (account) out = {"--account", *account};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

rt::Task<Result<std::string>> run_op_command(std::vector<std::string> args, std::optional<std::string> account,
                                             std::size_t cap, OpRunOptions options) {
  if (account) {
    if (auto checked = check_op_selector(*account); !checked) co_return fail(checked.error());
  }
  const std::string search_path = options.search_path ? options.search_path() : tool_search_path();
  ChildCommand command;
  command.program = "op";
  command.args = op_account_args(account, args);
  command.search_path = search_path;
  command.env = environment_with_path(search_path);
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Null;
  auto spawned = spawn_child(command);
  if (!spawned) co_return fail(kOpUnavailable);
  // Dropped with this frame (an error, the deadline, a cancelled caller): the group is killed
  // and the child reaped.
  Child child = std::move(*spawned);
  UniqueFd out = std::move(child.stdout_pipe());
  if (!out) co_return fail(kOpOutputUnavailable);

  asio::steady_timer deadline(co_await asio::this_coro::executor, options.limit);
  auto reading = op_read_capped_output(child, std::move(out), cap);
  auto waiting = deadline.async_wait(asio::use_awaitable);
  auto raced = rt::race(std::move(reading), std::move(waiting));  // the caller may be on the runtime (race.hpp)
  auto first = co_await std::move(raced);
  if (first.index() == 1) {
    child.kill_and_reap();
    co_return fail(kOpTimedOut);
  }
  Result<std::string> result = std::move(std::get<0>(first));
  if (!child.reaped()) {
    child.kill_and_reap();
  } else {
    // `op` has exited; what it started in its group goes too. The group's id cannot have been
    // reused while a member lives, and with none left the signal finds nothing.
    ::kill(-child.pid(), SIGKILL);
  }
  co_return result;
}

rt::Task<Result<std::string>> op_read_secret(SecretAlias alias, std::string field, OpRunOptions options) {
  std::vector<std::string> args = {"read", "--no-newline", alias.locator + "/" + field};
  // The run is made first and awaited apart: g++ 12 mishandles class temporaries inside a
  // co_await expression.
  auto run = run_op_command(std::move(args), alias.account, kOpSecretCap, std::move(options));
  auto value = co_await std::move(run);
  if (!value) co_return value;
  if (!is_valid_utf8(*value)) {
    wipe_string(*value);
    co_return fail(kOpNonTextSecret);
  }
  if (value->empty()) co_return fail(kOpEmptySecret);
  co_return value;
}

}  // namespace dorv::edge
