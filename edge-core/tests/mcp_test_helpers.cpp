/*
 * Sets up a connected Unix stream socket pair: the test keeps one end and acts as the server, and
 * the other end becomes both the read and the write descriptor of an ObservedTransport.
 * `read_line` and `read_all` share the `pending_` buffer, so bytes read past a line feed are kept
 * for the next call, and `read_all` starts from them. SIGPIPE is ignored first, so writing to a
 * closed transport fails the write instead of ending the test process.
 */
#include "mcp_test_helpers.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::mcp::testing {

PeerEnd::PeerEnd() {
  ignore_sigpipe();
  int fds[2];
  // SOCK_CLOEXEC keeps both ends out of any child process a test spawns.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  ours_.reset(fds[0]);
  theirs_.reset(fds[1]);
}

std::unique_ptr<ObservedTransport> PeerEnd::transport(std::shared_ptr<ChildWatch> watch) {
  // A transport always gets a watch, even when the caller passes none.
  if (!watch) watch = std::make_shared<ChildWatch>();
  // The transport wants separate read and write descriptors; `dup` gives a second one on the same
  // socket, and `release` hands the original to the transport, which is why `transport()` may be
  // called once.
  UniqueFd read_end(::dup(theirs_.get()));
  UniqueFd write_end(theirs_.release());
  return std::make_unique<ObservedTransport>(std::move(read_end), std::move(write_end), std::nullopt, watch);
}

void PeerEnd::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(ours_.get(), bytes.data(), bytes.size());
    // A signal-interrupted write is retried; any other error, or a zero-byte write, returns
    // silently with the rest unsent.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> PeerEnd::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered lines are served before polling, so "a\nb\n" arriving in one read yields "a" and
    // then "b" with no further read.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // The time left is recomputed on each pass, so all the polls together stay within `limit`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{ours_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(ours_.get(), buffer, sizeof buffer);
    // On end of stream an unterminated tail stays in `pending_`; `read_line` never returns it, but
    // `read_all` does.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string PeerEnd::read_all(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out = std::exchange(pending_, {});
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline, a poll failure and end of stream all return what was collected; the caller
    // cannot tell them apart.
    if (left.count() <= 0) return out;
    pollfd p{ours_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buffer[65536];
    ssize_t n = ::read(ours_.get(), buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Half-closes the socket: the transport reads end of stream but can still write to this end.
void PeerEnd::shutdown_write() { ::shutdown(ours_.get(), SHUT_WR); }
void PeerEnd::close() { ours_.reset(); }

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

std::filesystem::path line_server_path() { return std::filesystem::path(::dorv::build_tree::source_dir()) / "tests/peers/mcp/line_server.py"; }

std::filesystem::path scripted_server_path() {
  return std::filesystem::path(::dorv::build_tree::source_dir()) / "tests/peers/mcp/scripted_server.mjs";
}

std::filesystem::path everything_server_path() {
  return std::filesystem::path(::dorv::build_tree::source_dir()) /
         "tests/peers/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

}  // namespace dorv::edge::mcp::testing
