// The seam between a connection and the inbound routing of its frames.
//
// The connection task makes one `ConnectionRouter` per established connection, hands it every
// text frame in arrival order (on the connection's own task, so `route` must return quickly:
// it handles a frame inline or starts the task that serves it), and calls `end` once when the
// connection ends, before the router is dropped (relayed requests still running are stopped
// there, so no late reply reaches a later connection).
//
// Until inbound routing is in place, `default_router_factory` gives a router that serves
// nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dorv/edge/ws/host.hpp"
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

RouterFactory default_router_factory();

// Releases every agent permission request still waiting for the service's answer (they fall
// back to the local policy). Called when the token is refused and by `ws_disconnect`.
void fall_back_pending_permissions();

}  // namespace dorv::edge::ws
