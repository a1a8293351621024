// The link connection task: the one long-lived task that keeps the websocket link to the
// service.
//
// It connects (the access token travels only in the subprotocol header, and a plain "ws" URL
// may reach only a loopback host), stays connected with a heartbeat, reconnects after every
// loss with a growing pause, and ends only when superseded (a newer `ws_connect`, or
// `ws_disconnect`) or when the service refuses the token during the upgrade (401/403). While
// a connection is up the task owns its socket: it creates the connection's outbox and writer,
// reads every inbound frame and hands text frames to the connection's router.
//
// The task publishes `LinkStatus` words through its host, each only when it differs from the
// last one, and only while it is still the slot's current task (checked under the slot's lock,
// so a superseded task never publishes after its successor). The token is never logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dorv/common/runtime.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/link_slot.hpp"
#include "dorv/edge/ws/reconnect.hpp"
#include "dorv/edge/ws/router.hpp"

namespace dorv::edge::ws {

struct LinkOptions {
  LinkTimings timings;
  RouterFactory router = default_router_factory();
  // Trust roots for "wss": empty means the system's; a PEM file replaces them (tests).
  std::filesystem::path ca_file;
  // Run when the token is refused, after the permission fall-back: stops every running
  // coding agent. Unset, the runtime's own sweep runs (`acp::retire_all_agents`), which on the
  // desktop finds both agent tables empty.
  std::function<rt::Task<void>()> retire_all_agents;
  // Called before each write to the socket, on the thread that writes: the connection's
  // executor, or a sender writing a frame at once (tests count them).
  std::function<void()> observe_socket_write;
};

// The upgrade request's subprotocol header: two entries, "dorv-token" and the token.
inline constexpr std::string_view kTokenProtocolPrefix = "dorv-token, ";
inline constexpr std::string_view kTokenProtocolEntry = "dorv-token";
// The heartbeat frame (17 bytes).
inline constexpr std::string_view kPingFrame = R"({"action":"ping"})";
// Inbound limit of the websocket layer.
inline constexpr std::size_t kInboundMessageMax = 64 * 1024 * 1024;

// Runs until superseded or refused. Start it with `ws_connect`, which sets up the slot; it
// runs on the link's own loop (link_loop.hpp).
rt::Task<void> ws_connection_task(LinkContext context, std::string url, std::string token,
                                  std::shared_ptr<StopSignal> stop, std::uint64_t generation,
                                  LinkOptions options);

}  // namespace dorv::edge::ws
