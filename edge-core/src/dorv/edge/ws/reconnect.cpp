/*
 * Implements the link's pure retry rules: each event handler updates one `LinkRetryState` and
 * returns the status word to publish, which `emit_link_status` then drops when it equals the last
 * word given to the host. A 4404 close sets `quiet`, so attempt words are suppressed and
 * "unavailable" stays shown until a non-close frame arrives. Policy and 4404 closes set
 * `keep_backoff`, so a later handshake does not reset the pause. `take_pause` hands out the stored
 * pause and stores the doubled one, capped at the ceiling.
 */
#include "dorv/edge/ws/reconnect.hpp"

#include <algorithm>

#include "dorv/edge/ws/host.hpp"

namespace dorv::edge::ws {

std::string_view link_status_word(LinkStatus status) {
  switch (status) {
    case LinkStatus::Connecting: return "connecting";
    case LinkStatus::Open: return "open";
    case LinkStatus::Closed: return "closed";
    case LinkStatus::Unavailable: return "unavailable";
    case LinkStatus::Unauthorized: return "unauthorized";
  }
  // Reached only for a value outside the enumerators; such a status reads as closed.
  return "closed";
}

LinkCloseKind close_kind_for_code(std::uint16_t code) {
  if (code == kClosePolicy) return LinkCloseKind::Policy;
  if (code == kCloseNotProvisioned) return LinkCloseKind::NotProvisioned;
  return LinkCloseKind::Normal;
}

LinkRetryState initial_retry_state(const LinkTimings& timings) {
  LinkRetryState state;
  state.backoff = timings.backoff_initial;
  return state;
}

namespace {
std::optional<LinkStatus> unless_quiet(const LinkRetryState& state, LinkStatus status) {
  if (state.quiet) return std::nullopt;
  return status;
}
}  // namespace

std::optional<LinkStatus> on_attempt_starting(LinkRetryState& state) {
  return unless_quiet(state, LinkStatus::Connecting);
}

std::optional<LinkStatus> on_attempt_failed(LinkRetryState& state) {
  return unless_quiet(state, LinkStatus::Closed);
}

std::optional<LinkStatus> on_connected(LinkRetryState& state, const LinkTimings& timings) {
  // After a 1008 or 4404 close the grown pause survives a successful handshake; only a normal
  // close resets it.
  if (!state.keep_backoff) state.backoff = timings.backoff_initial;
  return unless_quiet(state, LinkStatus::Open);
}

std::optional<LinkStatus> on_inbound_frame(LinkRetryState& state) {
  // Only the first frame after a quiet spell produces a word; ordinary frames publish nothing.
  if (!state.quiet) return std::nullopt;
  state.quiet = false;
  return LinkStatus::Open;
}

std::optional<LinkStatus> on_connection_ended(LinkRetryState& state, LinkCloseKind kind,
                                              const LinkTimings& timings) {
  switch (kind) {
    case LinkCloseKind::Normal:
      state.keep_backoff = false;
      state.backoff = timings.backoff_initial;
      state.quiet = false;
      return LinkStatus::Closed;
    case LinkCloseKind::Policy:
      state.keep_backoff = true;
      state.quiet = false;
      return LinkStatus::Closed;
    case LinkCloseKind::NotProvisioned:
      state.keep_backoff = true;
      // With the defaults `take_pause` returns 30 s and stores min(60 s, 30 s) = 30 s, so every
      // retry after 4404 waits 30 s.
      state.backoff = timings.not_provisioned_pause;
      state.quiet = true;
      return LinkStatus::Unavailable;
    // A stopped connection leaves `backoff` and `keep_backoff` as they were.
    case LinkCloseKind::Stopped:
      state.quiet = false;
      return LinkStatus::Closed;
  }
  return LinkStatus::Closed;
}

std::optional<LinkStatus> on_token_refused(LinkRetryState&) { return LinkStatus::Unauthorized; }

Duration take_pause(LinkRetryState& state, const LinkTimings& timings) {
  Duration pause = state.backoff;
  // With the defaults the returned pauses run 1, 2, 4, 8, 16, 30, 30 s: 16 doubled is 32, capped
  // to 30.
  state.backoff = std::min(pause * 2, timings.backoff_ceiling);
  return pause;
}

bool heartbeat_gives_up(std::chrono::steady_clock::time_point last_traffic,
                        std::chrono::steady_clock::time_point now, const LinkTimings& timings) {
  // Strictly greater: with a 25 s limit, a tick exactly 25 s after the last traffic still pings.
  return now - last_traffic > timings.silence_limit;
}

bool emit_link_status(std::optional<LinkStatus>& cell, LinkHost& host, LinkStatus status) {
  // An empty optional never equals a status, so the first word is always reported.
  if (cell == status) return false;
  cell = status;
  host.report_status(status);
  return true;
}

}  // namespace dorv::edge::ws
