// Where the configured MCP servers are served: every server's transport and session, and the
// local operations of the output gate, run on the link's own loop (one thread, see
// ws/link_loop.hpp). A tool call from the link then goes out to its server, comes back and is
// answered without waking another thread, as in Node's event loop; a caller on another executor
// (a front-end command) pays one hand-off there and one back. Nothing served there may block.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace dorv::edge::mcp {

boost::asio::any_io_executor mcp_session_executor();

}  // namespace dorv::edge::mcp
