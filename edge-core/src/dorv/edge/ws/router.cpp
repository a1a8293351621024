/*
 * Turns each inbound text frame of one connection into an action: the frame is parsed with
 * repeated-member detection, and its "type" picks a handler from fixed tables or special cases,
 * whose task is spawned on the link's executor when one is set. Frames without a string type, or
 * of an unknown type, go to the host as events. MCP frames pass through a per-connection
 * `McpRequestTracker` that bounds concurrent requests, drops repeated ids and handles
 * cancellations; `InboundRouter` owns that tracker and aborts its requests when the connection
 * ends. Permission answers go to waiters taken from a shared registry.
 */
#include "dorv/edge/ws/router.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "dorv/common/json_untrusted.hpp"
#include "dorv/common/log.hpp"
#include "dorv/edge/acp/permission_waiters.hpp"
#include "dorv/edge/ws/agents/handlers.hpp"
#include "dorv/edge/ws/cookbook/run.hpp"
#include "dorv/edge/ws/edge_mcp.hpp"
#include "dorv/edge/ws/edge_mcp_call.hpp"
#include "dorv/edge/ws/inference.hpp"

namespace dorv::edge::ws {
namespace {

// ---- Parsing ---------------------------------------------------------------------------

// Frames are outside input: the parse costs time linear in the frame's size whatever its
// shape, so a frame of a million members cannot stall the connection's strand. It merges
// repeated members; whether a tool call's "arguments" held one is noted for its reader.
std::optional<Json> parse_frame(std::string_view text, bool& repeated_arguments) {
  // The watch is given the member names leading to a tool call's arguments; its flag is copied out
  // even when the parse fails.
  RepeatWatch watch{{"payload", "params", "arguments"}};
  auto frame = parse_untrusted_json(text, kMaxFrameDepth, &watch);
  repeated_arguments = watch.repeated;
  return frame;
}

// Starts a task that serves a frame on the link's executor (see `LinkContext::executor`).
void spawn_on_link(const LinkContext& context, rt::Task<void> task, std::string_view what) {
  // Without an executor the task goes to the runtime's general spawn; with one, an exception it
  // ends with is reported under the frame's type.
  if (!context.executor) {
    rt::spawn(std::move(task), what);
    return;
  }
  // `what` is copied into a string because the view points at the caller's local type string,
  // which is gone before the task ends.
  boost::asio::co_spawn(context.executor, std::move(task), [what = std::string(what)](std::exception_ptr e) {
    if (e) rt::report_task_exception(what, e);
  });
}

// ---- Routing -----------------------------------------------------------------------------

const std::array<std::pair<std::string_view, ContextOutboxHandler LinkHandlers::*>, 11>
    kContextOutboxRoutes{{
        {"acp_list", &LinkHandlers::handle_acp_list},
        {"acp_enable", &LinkHandlers::handle_acp_enable},
        {"acp_update", &LinkHandlers::handle_acp_update},
        {"acp_edit", &LinkHandlers::handle_acp_edit},
        {"acp_install", &LinkHandlers::handle_acp_install},
        {"acp_uninstall", &LinkHandlers::handle_acp_uninstall},
        {"acp_catalog", &LinkHandlers::handle_acp_catalog},
        {"acp_profile", &LinkHandlers::handle_acp_profile},
        {"acp_turn_ack", &LinkHandlers::handle_acp_turn_ack},
        {"acp_turn_state", &LinkHandlers::handle_acp_turn_state},
        {"inference_request", &LinkHandlers::handle_inference_request},
    }};

const std::array<std::pair<std::string_view, OutboxHandler LinkHandlers::*>, 5> kOutboxRoutes{{
    {"acp_session_open", &LinkHandlers::handle_acp_session_open},
    {"acp_session_close", &LinkHandlers::handle_acp_session_close},
    {"acp_config_get", &LinkHandlers::handle_acp_config_get},
    {"acp_config_set", &LinkHandlers::handle_acp_config_set},
    {"acp_config_options", &LinkHandlers::handle_acp_config_options},
}};

constexpr std::array<std::string_view, 4> kLiveTranscriptionTypes{
    "input_audio_buffer.append", "input_audio_buffer.commit", "input_audio_buffer.clear",
    "transcription_session.update"};

// Linear scan over a small table; the return type is the table's member-pointer type, so a miss is
// a null pointer the caller tests in an `if`.
template <class Table>
auto find_route(const Table& table, std::string_view type) -> decltype(table[0].second) {
  for (const auto& [name, member] : table) {
    if (name == type) return member;
  }
  return nullptr;
}

void relay_mcp(const LinkContext& context, const OutboxSender& outbox, Json& frame, bool repeated_arguments,
               McpRequestTracker& tracker, const LinkHandlers& handlers) {
  // A missing payload stays null, which the object check below drops.
  Json payload;
  if (auto it = frame.find("payload"); it != frame.end()) payload = std::move(*it);
  // Reaped on every MCP frame, even one dropped below, before the running count is read.
  tracker.reap();
  if (!payload.is_object()) return;
  // The repeat is marked on `params` for the tool call's reader; a `params` that is not an object
  // is left unmarked.
  if (repeated_arguments) {
    if (auto params = payload.find("params"); params != payload.end() && params->is_object()) {
      mark_repeated_arguments(*params);
    }
  }

  // A cancellation notification aborts the request named by `params.requestId` and sends nothing
  // back.
  if (const Json* method = json_member(payload, "method");
      method && method->is_string() && *method == "notifications/cancelled") {
    const Json* params = json_member(payload, "params");
    const Json* cancelled = params ? json_member(*params, "requestId") : nullptr;
    if (auto key = mcp_id_key(cancelled)) tracker.abort(*key);
    return;
  }

  // A request without a usable id, or whose id is already tracked, is dropped without any reply.
  auto key = mcp_id_key(json_member(payload, "id"));
  if (!key || tracker.holds(*key)) return;
  // At the limit the request is answered with a JSON-RPC error carrying the same id instead of
  // running.
  if (tracker.running() >= kMaxActiveMcpRequests) {
    outbox_try_send(outbox, to_compact(too_many_mcp_requests_frame(payload["id"])));
    return;
  }
  // A reply that can be given at once is sent without dispatch and never tracked.
  if (handlers.edge_mcp_answer_now) {
    if (auto reply = handlers.edge_mcp_answer_now(payload)) {
      outbox_try_send(outbox, std::move(*reply));
      return;
    }
  }
  if (!handlers.edge_mcp_dispatch) return;
  // The dispatched task is tracked under its id so a cancellation or the connection's end can
  // abort it.
  tracker.start(std::move(*key), handlers.edge_mcp_dispatch(context, outbox, std::move(payload)), context.executor);
}

class InboundRouter final : public ConnectionRouter {
 public:
  InboundRouter(LinkContext context, OutboxSender outbox, std::string url,
                std::shared_ptr<const LinkHandlers> handlers)
      : context_(std::move(context)),
        outbox_(std::move(outbox)),
        url_(std::move(url)),
        handlers_(std::move(handlers)) {}

  void route(std::string_view text) override {
    ws_inbound_router(context_, outbox_, text, tracker_, url_, *handlers_);
  }
  // The tracker is moved out, so every MCP request still running is aborted and the router keeps
  // none.
  void end() override { abort_active_mcp_requests(std::move(tracker_)); }

 private:
  LinkContext context_;
  OutboxSender outbox_;
  std::string url_;
  std::shared_ptr<const LinkHandlers> handlers_;
  McpRequestTracker tracker_;
};

}  // namespace

// Example: id 7 gives an "mcp" action frame whose payload is a JSON-RPC 2.0 response with id 7 and
// error code -32000.
Json too_many_mcp_requests_frame(const Json& id) {
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response["error"] = Json{{"code", -32000}, {"message", "too many active MCP requests"}};
  Json frame = Json::object();
  frame["action"] = "mcp";
  frame["payload"] = std::move(response);
  return frame;
}

void ws_inbound_router(const LinkContext& context, const OutboxSender& outbox,
                       std::string_view text, McpRequestTracker& tracker, const std::string& url,
                       const LinkHandlers& handlers) {
  bool repeated_arguments = false;
  auto parsed = parse_frame(text, repeated_arguments);
  // A frame the parser rejects is dropped without a reply.
  if (!parsed) return;
  Json& frame = *parsed;
  LinkHost* host = context.host.get();

  const Json* type_member = json_member(frame, "type");
  // A frame with no string type is not dropped: the host gets it as an event, as it gets any
  // unknown type at the end.
  if (!type_member || !type_member->is_string()) {
    if (host) host->forward_event(frame);
    return;
  }
  // Copied, because `type_member` points into `frame`, which the handlers below take by move.
  const std::string type = type_member->get<std::string>();

  // Pong and init frames need no action.
  if (type == "pong" || type == "init") return;
  if (type == "mcp") {
    relay_mcp(context, outbox, frame, repeated_arguments, tracker, handlers);
    return;
  }
  if (type == "acp_permission_response") {
    handle_permission_response(frame);
    return;
  }
  for (auto live : kLiveTranscriptionTypes) {
    if (type == live) {
      if (host) host->live_transcription_message(frame);
      return;
    }
  }

  // A known type whose handler is not installed is dropped, not forwarded to the host.
  if (auto member = find_route(kContextOutboxRoutes, type)) {
    if (const auto& handler = handlers.*member) {
      spawn_on_link(context, handler(context, outbox, std::move(frame)), type);
    }
    return;
  }
  if (auto member = find_route(kOutboxRoutes, type)) {
    // These handlers take only the outbox and the frame, not the link context.
    if (const auto& handler = handlers.*member) spawn_on_link(context, handler(outbox, std::move(frame)), type);
    return;
  }
  if (type == "acp_request") {
    if (handlers.acp_prompt_dispatch) {
      spawn_on_link(context, handlers.acp_prompt_dispatch(context, std::move(frame)), type);
    }
    return;
  }
  if (type == "acp_cancel") {
    if (handlers.handle_acp_cancel) spawn_on_link(context, handlers.handle_acp_cancel(std::move(frame)), type);
    return;
  }
  if (type == "cookbook_request") {
    if (handlers.cookbook_run) {
      spawn_on_link(context, handlers.cookbook_run(std::move(frame), url, context, outbox), type);
    }
    return;
  }

  // Anything not matched above reaches the host unchanged.
  if (host) host->forward_event(frame);
}

void handle_permission_response(const Json& frame) {
  auto request_id = json_string(frame, "request_id");
  auto option_id = json_string(frame, "option_id");
  // Both ids must be strings; a frame lacking either is logged at debug level and ignored.
  if (!request_id || !option_id) {
    static auto log = log::logger("dorv_edge_core::ws::acp::turn");
    log->debug("acp: a permission response arrived without a request id or an option id");
    return;
  }
  // Taking removes the waiter, so a second answer for the same request id finds nobody waiting.
  auto waiter = acp::permission_waiters_take(*request_id);
  if (!waiter) {
    static auto log = log::logger("dorv_edge_core::acp::approval");
    log->debug("acp: permission answer for '{}' arrived with nobody waiting", *request_id);
    return;
  }
  // A waiter whose agent is stopping gets no answer, though it has already left the registry.
  if (waiter->agent_is_stopping && waiter->agent_is_stopping()) return;
  waiter->answer.offer(*option_id);
}

void fall_back_pending_permissions() {
  // Empties the whole registry at once; the log line only reports how many entries there were.
  auto waiters = acp::permission_waiters_take_all();
  if (!waiters.empty()) {
    static auto log = log::logger("dorv_edge_core::acp::approval");
    log->info(
        "acp: {} permission request(s) fall back to the local policy — the link to Dorv ended "
        "while they were waiting",
        waiters.size());
  }
  // Dropping the entries closes their channels: each waiting request applies its local policy.
}

LinkHandlers default_link_handlers() {
  LinkHandlers h;
  h.edge_mcp_dispatch = edge_mcp_dispatch;
  h.edge_mcp_answer_now = edge_mcp_immediate_reply;
  h.handle_inference_request = handle_inference_request;
  h.cookbook_run = cookbook::cookbook_run;
  // The agent handlers are filled into the same table by `install_agent_handlers`.
  agents::install_agent_handlers(h);
  return h;
}

RouterFactory router_factory(LinkHandlers handlers) {
  // One immutable table is shared by every router this factory makes, across connections; each
  // router still gets its own tracker.
  auto shared = std::make_shared<const LinkHandlers>(std::move(handlers));
  return [shared](const LinkContext& context, const OutboxSender& outbox, const std::string& url) {
    return std::make_unique<InboundRouter>(context, outbox, url, shared);
  };
}

RouterFactory default_router_factory() { return router_factory(default_link_handlers()); }

}  // namespace dorv::edge::ws
