// The Kimi status probe: `kimi web` on the loopback interface prints its address with an access
// token; the login state is asked of that server. One probe runs at a time in the process.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/child_env.hpp"
#include "dorv/edge/acp/probe_child.hpp"
#include "dorv/edge/acp/profile/kimi.hpp"

namespace dorv::edge::acp {

namespace asio = boost::asio;

rt::AsyncMutex& kimi_probe_lock() {
  static rt::AsyncMutex lock;
  return lock;
}

namespace {

// Reads the output in pieces until the address line, the end of the output, a read error or
// the 64 KiB budget. The pipe stays open (the server may go on writing to it).
rt::Task<std::optional<KimiServerAddress>> read_address(asio::posix::stream_descriptor& output) {
  std::string buffer;
  std::size_t offset = 0;
  char piece[kKimiReadPiece];
  while (true) {
    auto [error, n] = co_await output.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if (error || n == 0 || buffer.size() + n > kKimiOutputCap) co_return std::nullopt;
    buffer.append(piece, n);
    if (auto address = scan_kimi_address(buffer, offset)) co_return address;
  }
}

}  // namespace

rt::Task<ProfileStatus> kimi_status_probe(ChildCommand command) {
  auto serialised = co_await kimi_probe_lock().lock();
  set_child_env(command, "KIMI_CODE_NO_AUTO_UPDATE", "1");
  set_child_env(command, "NO_COLOR", "1");
  remove_child_env(command, "FORCE_COLOR");
  auto spawned = spawn_probe_child(std::move(command));
  if (!spawned) co_return ProfileStatus::unknown();
  ProbeChild probe = std::move(*spawned);
  // The server reads nothing: its input is closed at once, which it sees as the null device.
  probe.child().stdin_pipe().reset();
  if (!probe.child().stdout_pipe()) co_return ProfileStatus::unknown();
  asio::posix::stream_descriptor output(co_await asio::this_coro::executor, probe.child().stdout_pipe().release());

  ProfileStatus status = ProfileStatus::unknown();
  if (auto address = co_await read_address(output)) {
    // The server lives until this returns; the token goes nowhere but to it.
    auto ask = [port = address->port, token = std::move(address->token)]() -> ProfileStatus {
      try {
        return kimi_login_status(port, token);
      } catch (const std::exception&) {
        return ProfileStatus::unknown();
      }
    };
    status = co_await rt::run_blocking(std::move(ask));
  }
  output.close();
  co_await end_probe_child(std::move(probe));
  co_return status;
}

}  // namespace dorv::edge::acp
