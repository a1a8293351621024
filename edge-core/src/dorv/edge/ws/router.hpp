// The inbound router: what the link does with every text frame the service sends.
//
// The connection task makes one `ConnectionRouter` per established connection, hands it every
// text frame in arrival order (on the connection's own task, so `route` must return quickly:
// it handles a frame inline or starts the task that serves it), and calls `end` once when the
// connection ends, before the router is dropped (relayed requests still running are stopped
// there, so no late reply reaches a later connection).
//
// Routing one frame (`ws_inbound_router`):
// - text that is not JSON, or JSON nested deeper than `kMaxFrameDepth`, is dropped silently;
// - a value that is not an object, or has no string "type", and every type not named below,
//   goes to the host's `forward_event` (the page's "dorv://ws-event");
// - "pong" and "init" are ignored;
// - "mcp" relays its "payload" to the edge MCP server, tracked per connection in the
//   `McpRequestTracker` (duplicate running ids dropped, "notifications/cancelled" aborts,
//   at most `kMaxActiveMcpRequests` at a time, the next one answered with a JSON-RPC error);
//   a request that needs no waiting ("ping", "initialize", an unknown method) is answered
//   inline, so its round trip stays within the read of its frame;
// - "acp_permission_response" is delivered inline to the waiting permission request;
// - the live-transcription messages go inline to the host's `live_transcription_message`;
// - "cookbook_request", "inference_request" and the agent actions start one detached task
//   each with the handler of `LinkHandlers`.
// Inline work finishes before the next frame is routed; tasks run concurrently and answer
// through the outbox in whatever order they finish. Tasks start on the link's executor
// (`LinkContext::executor`: the connection task's own executor, so a request and its answer stay on
// one thread), or on the runtime when the context has none.
//
// The agent actions' handlers live in ws/agents/ (`agents::install_agent_handlers`).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/mcp_requests.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws {

class ConnectionRouter {
 public:
  virtual ~ConnectionRouter() = default;
  virtual void route(std::string_view text) = 0;
  virtual void end() = 0;
};

// Called once per established connection with the link's context, the connection's outbox and
// the link URL as the front end gave it.
using RouterFactory = std::function<std::unique_ptr<ConnectionRouter>(
    const LinkContext& context, const OutboxSender& outbox, const std::string& url)>;

// Frames nested deeper than this are dropped like unparsable ones: no request of the service
// comes close, and deeper values would cost recursion and memory out of proportion.
inline constexpr std::size_t kMaxFrameDepth = 512;

// The tasks the router starts, by what they receive. Each gets its own copies. A handler is
// called once per frame and its task started later, possibly after the router is gone: give
// coroutine functions whose state is all in their parameters, never a coroutine lambda with
// captures.
using ContextOutboxHandler = std::function<rt::Task<void>(LinkContext, OutboxSender, Json frame)>;
using ContextHandler = std::function<rt::Task<void>(LinkContext, Json frame)>;
using OutboxHandler = std::function<rt::Task<void>(OutboxSender, Json frame)>;
using FrameHandler = std::function<rt::Task<void>(Json frame)>;
using CookbookHandler =
    std::function<rt::Task<void>(Json frame, std::string url, LinkContext, OutboxSender)>;
// Serves one relayed JSON-RPC message (an object) and sends its response as
// {"action":"mcp","payload":…}. It may be aborted at any suspension point and must then
// send nothing.
using McpHandler = std::function<rt::Task<void>(LinkContext, OutboxSender, Json payload)>;
// The reply frame's text of a relayed request that is answered at once, inline, or none when
// the request needs `edge_mcp_dispatch`'s task.
using McpImmediateHandler = std::function<std::optional<std::string>(const Json& payload)>;

struct LinkHandlers {
  McpHandler edge_mcp_dispatch;
  // Unset, every relayed request goes to `edge_mcp_dispatch`.
  McpImmediateHandler edge_mcp_answer_now;
  ContextOutboxHandler handle_inference_request;
  CookbookHandler cookbook_run;
  // Agent actions with the link context and the outbox.
  ContextOutboxHandler handle_acp_list, handle_acp_enable, handle_acp_update, handle_acp_edit,
      handle_acp_install, handle_acp_uninstall, handle_acp_catalog, handle_acp_profile,
      handle_acp_turn_ack, handle_acp_turn_state;
  // "acp_request": its frames go out on whatever connection is current.
  ContextHandler acp_prompt_dispatch;
  FrameHandler handle_acp_cancel;
  OutboxHandler handle_acp_session_open, handle_acp_session_close, handle_acp_config_get,
      handle_acp_config_set, handle_acp_config_options;
};

// The handlers of this build.
LinkHandlers default_link_handlers();

// Routers that serve with `handlers`.
RouterFactory router_factory(LinkHandlers handlers);
// `router_factory(default_link_handlers())`.
RouterFactory default_router_factory();

// Routes one frame (what a connection's router does with each text frame).
void ws_inbound_router(const LinkContext& context, const OutboxSender& outbox,
                       std::string_view text, McpRequestTracker& tracker, const std::string& url,
                       const LinkHandlers& handlers);

// Delivers one "acp_permission_response" to the permission request waiting for it.
void handle_permission_response(const Json& frame);

// Releases every agent permission request still waiting for the service's answer (they fall
// back to the local policy). Called when the token is refused and by `ws_disconnect`.
void fall_back_pending_permissions();

// The JSON-RPC error that refuses a relayed request beyond the limit, carrying its id.
Json too_many_mcp_requests_frame(const Json& id);

}  // namespace dorv::edge::ws
