// Helpers of the MCP client tests: the far end of a transport over a socket pair, and paths of
// the test servers.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dorv/common/child_process.hpp"
#include "dorv/edge/mcp/client.hpp"
#include "dorv/edge/mcp/transport.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::mcp::testing {

// How long a test server may take to start and answer its handshake: node on a loaded machine
// can take many seconds, so only a hang reaches this bound.
inline constexpr std::chrono::seconds kServerStartBound = ::dorv::testing::kHangBound;

// The server's side of a socket pair whose other side a transport (without a child) uses.
class PeerEnd {
 public:
  // Makes the pair; `transport()` may be called once.
  PeerEnd();
  std::unique_ptr<ObservedTransport> transport(std::shared_ptr<ChildWatch> watch = nullptr);

  void write(std::string_view bytes);
  // The next line the transport wrote, without its line feed; nullopt on end or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = ::dorv::testing::kEventuallyLimit);
  // Everything until the transport's side closes.
  std::string read_all(std::chrono::milliseconds limit = ::dorv::testing::kEventuallyLimit);
  void shutdown_write();  // the server's output ends
  void close();

 private:
  UniqueFd ours_;
  UniqueFd theirs_;
  std::string pending_;
};

// Ignores SIGPIPE for the test process, as the program does.
void ignore_sigpipe();

std::filesystem::path line_server_path();
std::filesystem::path everything_server_path();
// tests/peers/mcp/scripted_server.mjs (run with node).
std::filesystem::path scripted_server_path();

}  // namespace dorv::edge::mcp::testing
