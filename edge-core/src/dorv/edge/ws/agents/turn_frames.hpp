// The frames of a running prompt turn: what the turn reports (the agent's session updates,
// its permission requests and their resolutions) becomes link frames, numbered, retained for
// replay and sent on whatever connection is current, so a turn outlives a reconnect.
//
// - `forward_turn_frame` sends one frame of a turn on the current link and notes in the log
//   when a turn's frames start to be lost (one WARN) and when they get through again (one INFO).
// - `TurnEventSink` (one per acp_request) counts tool calls, keeps the last 64 KiB of the
//   agent's text, and turns each event into its frame: "acp_result" frames are numbered under
//   the journal's mutex (consecutive sequences, no gap for a frame lost on the link), get the
//   turn's result identity and usage fields, are retained (retained_frames.hpp) and only then,
//   with the mutex released, sent; permission requests go out at once, unnumbered, unkept.
// - `journal_text_recorder` puts the journal's own record of the agent's text in front of the
//   sink (the text the turn's terminal record is built from).
//
// Guarantees: calling the sink never waits for the link. A frame goes straight to the outbox
// when it has room; when a burst of updates outruns the link's writer, the sink keeps the
// turn's frames in its own ordered line (up to `kTurnLineBudget` bytes) and one task feeds
// them to the outbox as room frees, so a fast agent costs neither frames nor the connection.
// A frame that finds no link, or no place in a full line, is lost on the link and may be
// replayed. Frames go out in the order they are numbered; `flush` waits until the line is
// empty, so the request's closing frame comes after them. Frames are numbered in the order the
// sink is called; after
// the journal failed, or once the turn has ended, "acp_result" frames are dropped while
// permission requests still go out. The journal's mutex is never held while a frame is handed
// to the link.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/journal/journal.hpp"

namespace dorv::edge::ws::agents {

// The log target of the turn handlers.
inline constexpr std::string_view kTurnLogTarget = "dorv_edge_core::ws::acp::turn";

// ---- Turn events ----------------------------------------------------------------------------

// The "update" object of an agent's session/update notification.
struct SessionUpdateEvent {
  Json update;
};
struct PermissionRequestEvent {
  std::string request_id;
  Json tool_call;
  Json options;
  std::uint64_t timeout_ms = 0;
};
struct PermissionResolutionEvent {
  std::string reason;
  std::optional<std::string> request_id;
  Json tool_call;
  Json options;
  std::string decision;
};
using TurnEvent = std::variant<SessionUpdateEvent, PermissionRequestEvent, PermissionResolutionEvent>;

// ---- Sending ------------------------------------------------------------------------------

// Sends `frame` (compact JSON text) on the current link; `link_lost` remembers whether the
// turn's last frame was lost, so the log says so once per change.
void forward_turn_frame(std::string_view turn_id, std::atomic<bool>& link_lost, std::string frame);
void forward_turn_frame(std::string_view turn_id, std::atomic<bool>& link_lost, const Json& frame);
// The frame that ends a request (its closing frame or its error answer): the same, but it waits
// for room on a busy outbox rather than being dropped, so a burst of requests that all end at
// once does not overflow the outbox and cost the connection.
rt::Task<void> forward_closing_frame(std::string turn_id, std::atomic<bool>& link_lost, Json frame);

// ---- The sink -----------------------------------------------------------------------------

// How many bytes of frames one turn may hold back while the outbox is busy.
inline constexpr std::size_t kTurnLineBudget = 4 * 1024 * 1024;

struct TurnIds {
  std::string request_id;  // the turn id
  std::string agent;
  std::string conversation;
};

class TurnEventSink : public std::enable_shared_from_this<TurnEventSink> {
 public:
  TurnEventSink(TurnIds ids, journal::JournalHandle journal);
  TurnEventSink(const TurnEventSink&) = delete;
  TurnEventSink& operator=(const TurnEventSink&) = delete;

  // `turn_event_sink`: one event, in the order the turn reports them. The sink must be held
  // by a shared_ptr (a busy outbox hands its frames to a task that keeps it alive).
  void operator()(TurnEvent event);
  // Resumes once every frame the sink has taken so far is queued on the link or lost.
  rt::Task<void> flush();

  const TurnIds& ids() const { return ids_; }
  std::atomic<bool>& link_lost() { return link_lost_; }
  std::uint64_t tool_calls() const { return tool_calls_.load(std::memory_order_acquire); }
  bool text_truncated() const;
  std::string text() const;

 private:
  // Numbers and retains an "acp_result" frame; its text, or none when it is dropped.
  std::optional<std::string> number_result_frame(Json&& frame);
  // Sends one frame of the turn: at once when the outbox has room and no frame waits before
  // it, else at the end of the turn's line.
  void send(std::string frame);
  static rt::Task<void> drain_line(std::shared_ptr<TurnEventSink> self);

  const TurnIds ids_;
  const journal::JournalHandle journal_;
  std::atomic<std::uint64_t> tool_calls_{0};
  std::atomic<bool> link_lost_{false};
  mutable std::mutex text_mutex_;
  std::string text_;
  bool text_truncated_ = false;
  // The frames waiting for room on the outbox, oldest first, and their bytes; `line_drained_`
  // is set when the task that drains the line ends, and is null while no task drains it.
  std::mutex line_mutex_;
  std::deque<std::string> line_;
  std::size_t line_bytes_ = 0;
  std::shared_ptr<rt::AsyncEvent> line_drained_;
};

// The frame of one event before numbering.
Json turn_event_frame(const TurnIds& ids, const TurnEvent& event);

// The text of an agent_message_chunk update ({"sessionUpdate":"agent_message_chunk",
// "content":{"text":…}}), or none.
std::optional<std::string_view> agent_message_text(const TurnEvent& event);

using TurnEventHandler = std::function<void(TurnEvent)>;

// Records agent text into the running entry of `result_id`, then hands the event to `sink`.
TurnEventHandler journal_text_recorder(std::string result_id, journal::JournalHandle journal,
                                       std::shared_ptr<TurnEventSink> sink);

}  // namespace dorv::edge::ws::agents
