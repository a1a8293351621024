// The link's status words, its reconnection pauses, the reading of close codes and the
// heartbeat's silence rule.
//
// These are pure rules over one `LinkRetryState` per connection task: no input or output, no
// clock of their own. The connection task reports what happened (an attempt starts or fails,
// a handshake succeeds, a frame arrives, a connection ends) and gets back the status word to
// publish, if any; `emit_link_status` then drops a word equal to the last one handed over.
// Every time constant lives in `LinkTimings` so that tests can run the link with short times.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws {

class LinkHost;

// What the front end sees of the link ("dorv://ws-status").
enum class LinkStatus { Connecting, Open, Closed, Unavailable, Unauthorized };

// "connecting", "open", "closed", "unavailable", "unauthorized".
std::string_view link_status_word(LinkStatus status);

// How one established connection ended.
enum class LinkCloseKind {
  Normal,          // stream end, read error, writer gone, silence, close frame without a known code
  Stopped,         // superseded or disconnected by a link command
  Policy,          // close code 1008
  NotProvisioned,  // close code 4404
};

inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseNotProvisioned = 4404;

// The kind of end that a close frame's status code gives (0: the frame had no code).
LinkCloseKind close_kind_for_code(std::uint16_t code);

using Duration = std::chrono::steady_clock::duration;

// Every wait of the link. The defaults are the product's; tests shorten them.
struct LinkTimings {
  Duration backoff_initial = std::chrono::seconds(1);          // first pause, and after a reset
  Duration backoff_ceiling = std::chrono::seconds(30);         // pauses never grow beyond this
  Duration not_provisioned_pause = std::chrono::seconds(30);   // pause after close code 4404
  Duration heartbeat_period = std::chrono::seconds(15);        // ping interval (first at once)
  Duration silence_limit = std::chrono::seconds(25);           // only more silence gives up
  Duration connect_limit = std::chrono::seconds(30);           // resolve + TCP + TLS + upgrade
  OutboxTimings outbox;                                        // writer and blocking-send limits
  // What the task's rules measure their time on: the pauses between attempts, and an
  // established connection's heartbeat and its silence rule and the outbox's (the writer's
  // limits, the waits for room). A test stands it still to run those rules at the product's own
  // limits. The attempt's connect limit and the closing handshake run on the system's clock.
  std::shared_ptr<rt::MonotonicClock> clock = rt::system_monotonic_clock();
};

// One per connection task, kept across all its connections.
struct LinkRetryState {
  Duration backoff{};                     // the pause before the next attempt
  bool keep_backoff = false;              // a handshake does not reset `backoff` while true
  std::optional<LinkStatus> last_status;  // the word last handed to the host
  bool quiet = false;                     // after a 4404 close: hold "unavailable" on screen
};

LinkRetryState initial_retry_state(const LinkTimings& timings);

// The rules. Each applies its changes to `state` and returns the word to publish, if any
// (before de-duplication).
std::optional<LinkStatus> on_attempt_starting(LinkRetryState& state);
std::optional<LinkStatus> on_attempt_failed(LinkRetryState& state);
std::optional<LinkStatus> on_connected(LinkRetryState& state, const LinkTimings& timings);
// An inbound frame other than a close frame (text, binary, ping or pong).
std::optional<LinkStatus> on_inbound_frame(LinkRetryState& state);
std::optional<LinkStatus> on_connection_ended(LinkRetryState& state, LinkCloseKind kind,
                                              const LinkTimings& timings);
std::optional<LinkStatus> on_token_refused(LinkRetryState& state);

// The pause to wait now; stores the next one (doubled, capped at the ceiling) first.
Duration take_pause(LinkRetryState& state, const LinkTimings& timings);

// True when a heartbeat tick at `now` must give the connection up: only a silence of more
// than the limit does (exactly the limit still pings).
bool heartbeat_gives_up(std::chrono::steady_clock::time_point last_traffic,
                        std::chrono::steady_clock::time_point now, const LinkTimings& timings);

// Hands `status` to the host's `report_status` unless it equals the word in `cell`; stores
// it in `cell`. Returns whether the host was called.
bool emit_link_status(std::optional<LinkStatus>& cell, LinkHost& host, LinkStatus status);

// The log lines of the rules (target `dorv_edge_core::ws::client`), one place for each text.
inline constexpr std::string_view kLogConnectFailed = "dorv ws: connect failed: {}";
inline constexpr std::string_view kLogAuthRejected =
    "dorv ws: auth rejected (401/403) \u2014 the token is no longer accepted";
inline constexpr std::string_view kLogPolicyClose =
    "dorv ws: closed 1008 (policy) \u2014 reconnecting; only a refused handshake (401/403) "
    "settles it";
inline constexpr std::string_view kLogNotProvisioned =
    "dorv ws: closed 4404 (not provisioned) \u2014 feature off for this principal; retrying at "
    "the ceiling";
inline constexpr std::string_view kLogHeartbeatTimeout = "dorv ws: heartbeat timeout; cycling socket";
inline constexpr std::string_view kLogReadError = "dorv ws: read error: {}";

}  // namespace dorv::edge::ws
