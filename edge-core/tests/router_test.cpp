// The inbound router over every kind of frame, with a real outbox and writer, recording
// handlers, and fake MCP handlers that sleep until released or aborted.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <set>

#include "dorv/edge/acp/permission_waiters.hpp"
#include "dorv/edge/acp/testing/scoped_agent_tables.hpp"
#include "dorv/edge/ws/link_slot.hpp"
#include "dorv/edge/ws/router.hpp"
#include "link_test_helpers.hpp"
#include "router_test_helpers.hpp"

namespace dorv::edge::ws {
namespace {

namespace asio = boost::asio;
using namespace router_testing;

// ---- Recording handlers ------------------------------------------------------------------

struct Call {
  // What a recording handler saw: the handler's name, whether its context carried a host, whether
  // its signature takes an outbox, the URL (cookbook_run only) and the frame or payload it
  // received.
  std::string handler;
  bool context = false;
  bool outbox = false;
  std::optional<std::string> url;
  Json frame;
};

// Shared between the handlers and the test. snapshot copies the calls under the lock because
// handlers may record from other threads.
struct Calls {
  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<Call> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Appends the call under the lock when the task runs. There is no suspension between taking the
// lock and co_return, so the lock is never held across a suspension.
rt::Task<void> record(std::shared_ptr<Calls> calls, Call call) {
  std::lock_guard lock(calls->mutex);
  calls->calls.push_back(std::move(call));
  co_return;
}

// Every handler records instead of serving. The outbox flag is fixed by each handler's signature,
// not by the value passed, and only cookbook_run receives a URL. The two factories cover the
// signatures that many handlers share.
LinkHandlers recording_handlers(const std::shared_ptr<Calls>& calls) {
  auto with_context_outbox = [calls](std::string name) -> ContextOutboxHandler {
    return [calls, name](LinkContext c, OutboxSender, Json f) {
      return record(calls, {name, c.host != nullptr, true, std::nullopt, std::move(f)});
    };
  };
  auto with_outbox = [calls](std::string name) -> OutboxHandler {
    return [calls, name](OutboxSender, Json f) {
      return record(calls, {name, false, true, std::nullopt, std::move(f)});
    };
  };
  LinkHandlers h;
  // Records the MCP payload rather than the whole frame, which is why the MCP tests read
  // frame["method"] directly.
  h.edge_mcp_dispatch = [calls](LinkContext c, OutboxSender, Json payload) {
    return record(calls, {"edge_mcp_dispatch", c.host != nullptr, true, std::nullopt, std::move(payload)});
  };
  h.handle_inference_request = with_context_outbox("handle_inference_request");
  h.cookbook_run = [calls](Json f, std::string url, LinkContext c, OutboxSender) {
    return record(calls, {"cookbook_run", c.host != nullptr, true, url, std::move(f)});
  };
  h.handle_acp_list = with_context_outbox("handle_acp_list");
  h.handle_acp_enable = with_context_outbox("handle_acp_enable");
  h.handle_acp_update = with_context_outbox("handle_acp_update");
  h.handle_acp_edit = with_context_outbox("handle_acp_edit");
  h.handle_acp_install = with_context_outbox("handle_acp_install");
  h.handle_acp_uninstall = with_context_outbox("handle_acp_uninstall");
  h.handle_acp_catalog = with_context_outbox("handle_acp_catalog");
  h.handle_acp_profile = with_context_outbox("handle_acp_profile");
  h.handle_acp_turn_ack = with_context_outbox("handle_acp_turn_ack");
  h.handle_acp_turn_state = with_context_outbox("handle_acp_turn_state");
  h.acp_prompt_dispatch = [calls](LinkContext c, Json f) {
    return record(calls, {"acp_prompt_dispatch", c.host != nullptr, false, std::nullopt, std::move(f)});
  };
  h.handle_acp_cancel = [calls](Json f) {
    return record(calls, {"handle_acp_cancel", false, false, std::nullopt, std::move(f)});
  };
  h.handle_acp_session_open = with_outbox("handle_acp_session_open");
  h.handle_acp_session_close = with_outbox("handle_acp_session_close");
  h.handle_acp_config_get = with_outbox("handle_acp_config_get");
  h.handle_acp_config_set = with_outbox("handle_acp_config_set");
  h.handle_acp_config_options = with_outbox("handle_acp_config_options");
  return h;
}

// ---- A fake edge MCP server whose requests sleep --------------------------------------------

struct McpProbe {
  // started holds each request's id as compact JSON in start order. unwound counts coroutine
  // frames that ended for any reason. answered counts replies that were actually sent.
  std::mutex mutex;
  std::vector<std::string> started;  // compact ids
  std::atomic<int> unwound{0};
  std::atomic<int> answered{0};
};

// Sleeps "params.sleep_ms" (default a minute), then answers with an empty result.
rt::Task<void> sleeping_mcp(std::shared_ptr<McpProbe> probe, OutboxSender outbox, Json payload) {
  // The destructor runs whenever the coroutine frame goes away, whether the request finished or
  // was aborted. Together with answered, this tells the two outcomes apart: aborted means unwound
  // rises while answered does not.
  struct Unwind {
    McpProbe* p;
    ~Unwind() { ++p->unwound; }
  } unwind{probe.get()};
  {
    std::lock_guard lock(probe->mutex);
    probe->started.push_back(to_compact(payload["id"]));
  }
  // The one-minute default keeps a request running for the whole test unless it is cancelled or
  // aborted. A sleep_ms that is not an integer is ignored.
  std::int64_t sleep_ms = 60000;
  if (const Json* params = json_member(payload, "params")) {
    if (const Json* ms = json_member(*params, "sleep_ms"); ms && ms->is_number_integer()) {
      sleep_ms = ms->get<std::int64_t>();
    }
  }
  // A request aborted while it waits here never reaches the reply below, so it leaves unwound
  // raised and answered unchanged.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(sleep_ms));
  co_await timer.async_wait(asio::use_awaitable);
  Json reply = {{"action", "mcp"},
                {"payload", {{"jsonrpc", "2.0"}, {"id", payload["id"]}, {"result", Json::object()}}}};
  // The reply echoes the id exactly as received, so an integer 1 and a string "1" stay distinct in
  // the replies.
  outbox_try_send(outbox, to_compact(reply));
  ++probe->answered;
}

// Only edge_mcp_dispatch is set; every other handler keeps its default.
LinkHandlers sleeping_mcp_handlers(const std::shared_ptr<McpProbe>& probe) {
  LinkHandlers h;
  h.edge_mcp_dispatch = [probe](LinkContext, OutboxSender outbox, Json payload) {
    return sleeping_mcp(probe, std::move(outbox), std::move(payload));
  };
  return h;
}

// id_json is inserted as raw JSON text, so "1" yields an integer id and "\"1\"" a string id. extra
// must begin with a comma. For example, mcp_frame("1", R"(,"params":{"sleep_ms":150})") yields a
// tools/call request with id 1 and params.sleep_ms of 150.
std::string mcp_frame(const std::string& id_json, const std::string& extra = "") {
  return R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":)" + id_json +
         R"(,"method":"tools/call")" + extra + "}}";
}

// Builds a notification with no id of its own. requestId is raw JSON text, so cancel_frame("7")
// and cancel_frame("\"7\"") name different requests.
std::string cancel_frame(const std::string& id_json) {
  return R"({"type":"mcp","payload":{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         id_json + "}}}";
}

// ---- Fixture -------------------------------------------------------------------------------

class Router : public ::testing::Test {
 protected:
  // Every call shares the fixture's context, outbox and tracker, so requests routed earlier in a
  // test are still tracked when later frames arrive.
  void route(std::string_view text, const LinkHandlers& handlers) {
    ws_inbound_router(context_, outbox_.sender(), text, tracker_, kUrl, handlers);
  }

  // Passed to the router as the link's URL; only cookbook_run receives it.
  static constexpr const char* kUrl = "ws://127.0.0.1:9/ws?client_type=desktop";
  std::shared_ptr<RecordingLinkHost> host_ = std::make_shared<RecordingLinkHost>();
  LinkContext context_{"/tmp/data", false, host_};
  CollectedOutbox outbox_;
  McpRequestTracker tracker_;
};

// Text that is not JSON, is truncated or is empty is dropped. Valid JSON with no string "type", or
// that is not an object, goes to the page. Known internal types such as pong and init, and
// permission responses, are consumed. Type matching is exact, so "PONG" is forwarded. Nesting up
// to kMaxFrameDepth is forwarded and one level more is dropped. Brackets inside a string do not
// add depth.
TEST_F(Router, FramesTheRouterDoesNotServeGoToThePageAndOthersAreDroppedOrIgnored) {
  auto calls = std::make_shared<Calls>();
  auto handlers = recording_handlers(calls);
  struct Case {
    std::string text;
    bool forwarded;
  };
  std::string deep_ok = std::string(kMaxFrameDepth, '[') + std::string(kMaxFrameDepth, ']');
  std::string too_deep = "[" + deep_ok + "]";
  std::string bracket_in_string = R"({"type":"x","s":")" + std::string(2000, '[') + R"("})";
  const Case cases[] = {
      {"not json", false},
      {"{\"type\":\"pong\"", false},  // truncated
      {"", false},
      {"[1,2]", true},
      {"{\"x\":1}", true},
      {"{\"type\":5}", true},
      {"{\"type\":null}", true},
      {"\"text\"", true},
      {"42", true},
      {"null", true},
      {"{\"type\":\"pong\"}", false},
      {"{\"type\":\"init\",\"x\":1}", false},
      {"{\"type\":\"PONG\"}", true},  // types match exactly
      {"{\"type\":\"something_new\",\"request_id\":\"r\"}", true},
      {"{\"type\":\"acp_permission_response\",\"request_id\":\"r\",\"option_id\":\"o\"}", false},
      {deep_ok, true},
      {too_deep, false},
      {bracket_in_string, true},
  };
  for (const auto& c : cases) {
    host_->clear();
    route(c.text, handlers);
    auto forwarded = host_->forwarded();
    if (c.forwarded) {
      ASSERT_EQ(forwarded.size(), 1u) << c.text.substr(0, 80);
      // The forwarded value must equal the text parsed again, so nothing is added to or removed
      // from the frame.
      EXPECT_EQ(forwarded[0], Json::parse(c.text)) << "forwarded as received";
    } else {
      EXPECT_TRUE(forwarded.empty()) << c.text.substr(0, 80);
    }
    EXPECT_TRUE(host_->live().empty());
  }
  EXPECT_TRUE(outbox_.drain());
  EXPECT_TRUE(outbox_.frames().empty());
  EXPECT_TRUE(calls->snapshot().empty());
}

// Each request type is routed once with request_id "id-<type>". Handlers record from tasks, so the
// test waits for all the calls. Calls are then matched by handler name, which is unique to each
// case.
TEST_F(Router, EachRequestTypeStartsItsHandlerWithWhatItNeeds) {
  auto calls = std::make_shared<Calls>();
  auto handlers = recording_handlers(calls);
  struct Case {
    const char* type;
    const char* handler;
    bool context;
    bool outbox;
    bool url;
  };
  const Case cases[] = {
      {"acp_list", "handle_acp_list", true, true, false},
      {"acp_enable", "handle_acp_enable", true, true, false},
      {"acp_update", "handle_acp_update", true, true, false},
      {"acp_edit", "handle_acp_edit", true, true, false},
      {"acp_install", "handle_acp_install", true, true, false},
      {"acp_uninstall", "handle_acp_uninstall", true, true, false},
      {"acp_catalog", "handle_acp_catalog", true, true, false},
      {"acp_profile", "handle_acp_profile", true, true, false},
      {"acp_turn_ack", "handle_acp_turn_ack", true, true, false},
      {"acp_turn_state", "handle_acp_turn_state", true, true, false},
      {"acp_request", "acp_prompt_dispatch", true, false, false},
      {"acp_cancel", "handle_acp_cancel", false, false, false},
      {"acp_session_open", "handle_acp_session_open", false, true, false},
      {"acp_session_close", "handle_acp_session_close", false, true, false},
      {"acp_config_get", "handle_acp_config_get", false, true, false},
      {"acp_config_set", "handle_acp_config_set", false, true, false},
      {"acp_config_options", "handle_acp_config_options", false, true, false},
      {"cookbook_request", "cookbook_run", true, true, true},
      {"inference_request", "handle_inference_request", true, true, false},
  };
  for (const auto& c : cases) {
    // For example, acp_list yields {"type":"acp_list","request_id":"id-acp_list"}.
    std::string text = std::string(R"({"type":")") + c.type + R"(","request_id":"id-)" + c.type + "\"}";
    route(text, handlers);
  }
  ASSERT_TRUE(eventually([&] { return calls->snapshot().size() == std::size(cases); }));
  auto seen = calls->snapshot();
  for (const auto& c : cases) {
    auto it = std::find_if(seen.begin(), seen.end(), [&](const Call& call) { return call.handler == c.handler; });
    ASSERT_NE(it, seen.end()) << c.type;
    EXPECT_EQ(it->frame["type"], c.type);
    EXPECT_EQ(it->frame["request_id"], std::string("id-") + c.type);
    EXPECT_EQ(it->context, c.context) << c.type;
    EXPECT_EQ(it->outbox, c.outbox) << c.type;
    EXPECT_EQ(it->url.has_value(), c.url) << c.type;
    if (c.url) EXPECT_EQ(*it->url, kUrl);
  }
  EXPECT_TRUE(host_->forwarded().empty());
}

// Transcription messages reach the host's live channel in routing order and are never forwarded.
// The last one has no request_id and is still passed on.
TEST_F(Router, LiveTranscriptionMessagesGoToTheHostInOrder) {
  LinkHandlers none;
  const char* texts[] = {
      R"({"type":"transcription_session.update","request_id":"s","session":{}})",
      R"({"type":"input_audio_buffer.append","request_id":"s","audio":"AAAA"})",
      R"({"type":"input_audio_buffer.commit","request_id":"s"})",
      R"({"type":"input_audio_buffer.clear","request_id":"s"})",
      R"({"type":"input_audio_buffer.append"})",  // the host decides what is usable
  };
  for (auto text : texts) route(text, none);
  auto live = host_->live();
  ASSERT_EQ(live.size(), std::size(texts));
  for (std::size_t i = 0; i < live.size(); ++i) EXPECT_EQ(live[i], Json::parse(texts[i]));
  EXPECT_TRUE(host_->forwarded().empty());
}

// Frames are dropped when the payload is missing or is null, an array, a string or a number. They
// are also dropped when the id is fractional, a boolean, an object, an array, null or a string
// over the limit. Other notifications, a cancel for an id that is not running and cancels without
// object params are dropped too. None of these is answered, tracked, dispatched or forwarded.
TEST_F(Router, McpFramesWithoutAUsableRequestAreDroppedSilently) {
  auto calls = std::make_shared<Calls>();
  auto handlers = recording_handlers(calls);
  // One character over the limit between the quotes. The case at the end shows that exactly
  // kMaxMcpIdBytes characters are accepted, so the surrounding quotes are not counted.
  const std::string over_limit = "\"" + std::string(kMaxMcpIdBytes + 1, 'x') + "\"";
  const std::string texts[] = {
      R"({"type":"mcp"})",
      R"({"type":"mcp","payload":null})",
      R"({"type":"mcp","payload":[{"jsonrpc":"2.0","id":1,"method":"x"}]})",
      R"({"type":"mcp","payload":"{\"id\":1}"})",
      R"({"type":"mcp","payload":7})",
      mcp_frame("1.5"),
      mcp_frame("true"),
      mcp_frame("{\"n\":1}"),
      mcp_frame("[1]"),
      mcp_frame("null"),
      mcp_frame(over_limit),
      R"({"type":"mcp","payload":{"jsonrpc":"2.0","method":"notifications/initialized"}})",
      cancel_frame("99"),  // nothing of that id runs
      R"({"type":"mcp","payload":{"jsonrpc":"2.0","method":"notifications/cancelled"}})",
      R"({"type":"mcp","payload":{"jsonrpc":"2.0","method":"notifications/cancelled","params":[1]}})",
  };
  for (const auto& text : texts) route(text, handlers);
  EXPECT_TRUE(outbox_.drain());
  EXPECT_TRUE(outbox_.frames().empty());
  EXPECT_EQ(tracker_.running(), 0u);
  EXPECT_TRUE(calls->snapshot().empty());
  EXPECT_TRUE(host_->forwarded().empty());

  // An id of exactly the limit is a request.
  route(mcp_frame("\"" + std::string(kMaxMcpIdBytes, 'x') + "\""), handlers);
  ASSERT_TRUE(eventually([&] { return calls->snapshot().size() == 1; }));
  EXPECT_EQ(calls->snapshot()[0].frame["method"], "tools/call");
}

// The integer id 1 and the string id "1" run side by side. A second request with the integer id 1,
// sent while the first still runs, is dropped and never starts. That is why started ends with "1"
// twice and "\"1\"" once.
TEST_F(Router, ARunningIdIsBusyUntilItsRequestHasFinished) {
  auto probe = std::make_shared<McpProbe>();
  auto handlers = sleeping_mcp_handlers(probe);
  route(mcp_frame("1", R"(,"params":{"sleep_ms":150})"), handlers);
  route(mcp_frame("\"1\""), handlers);  // a different id
  route(mcp_frame("1"), handlers);      // dropped: 1 still runs
  EXPECT_EQ(tracker_.running(), 2u);
  ASSERT_TRUE(eventually([&] { return probe->answered == 1; }));
  // The id stays busy until the task has really ended, not just answered.
  ASSERT_TRUE(eventually([&] {
    // reap runs inside the poll, so entries whose tasks have ended are cleared before holds is
    // checked. The id stays held after the reply until the task itself has ended.
    tracker_.reap();
    return !tracker_.holds("1");
  }));

  route(mcp_frame("1", R"(,"params":{"sleep_ms":1})"), handlers);  // accepted again
  ASSERT_TRUE(eventually([&] { return probe->answered == 2; }));
  std::lock_guard lock(probe->mutex);
  EXPECT_EQ(std::multiset<std::string>(probe->started.begin(), probe->started.end()),
            (std::multiset<std::string>{"1", "1", "\"1\""}));
  // Both replies carry the integer id 1. The string-id request sleeps for a minute, so it never
  // adds a third reply during the test.
  auto frames = outbox_.wait_for(2);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& frame : frames) EXPECT_EQ(Json::parse(frame)["payload"]["id"], 1);
}

// Ids 0 to 31 fill the 32 slots. The 33rd and 34th requests are each refused with an error that
// carries their own id, in routing order. Cancelling id 0 frees a slot only after reap, and id 32
// then takes it without another refusal.
TEST_F(Router, The33rdRunningRequestIsRefusedWithItsOwnId) {
  auto probe = std::make_shared<McpProbe>();
  auto handlers = sleeping_mcp_handlers(probe);
  for (int i = 0; i < 32; ++i) route(mcp_frame(std::to_string(i)), handlers);
  EXPECT_EQ(tracker_.running(), 32u);
  route(mcp_frame("\"thirty-three\""), handlers);
  route(mcp_frame("-5"), handlers);
  auto frames = outbox_.wait_for(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0],
            R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":"thirty-three","error":{"code":-32000,"message":"too many active MCP requests"}}})");
  EXPECT_EQ(Json::parse(frames[1])["payload"]["id"], -5);

  // Cancelling one makes room once its task has really finished.
  route(cancel_frame("0"), handlers);
  ASSERT_TRUE(eventually([&] {
    tracker_.reap();
    return tracker_.running() == 31;
  }));
  route(mcp_frame("32"), handlers);
  EXPECT_EQ(tracker_.running(), 32u);
  EXPECT_TRUE(outbox_.drain());
  EXPECT_EQ(outbox_.frames().size(), 2u);
  // After the move, tracker_ is not used again. The 33 unwound frames are the 31 still sleeping,
  // id 32 and the cancelled id 0, and none of them ever answered.
  abort_active_mcp_requests(std::move(tracker_));
  ASSERT_TRUE(eventually([&] { return probe->unwound == 33; }));
  EXPECT_EQ(probe->answered, 0);
}

// A cancel for an unknown id does nothing. A cancel naming the integer 7 aborts only the
// integer-id request, leaving the string "7" running. The id can be reused at once, without
// calling reap. The only frame sent is the new request's empty result, so the aborted request sent
// nothing.
TEST_F(Router, CancellationAbortsASleepingRequestWithoutAnyReply) {
  auto probe = std::make_shared<McpProbe>();
  auto handlers = sleeping_mcp_handlers(probe);
  route(mcp_frame("7"), handlers);
  route(mcp_frame("\"7\""), handlers);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(probe->mutex);
    return probe->started.size() == 2;
  }));
  route(cancel_frame("\"8\""), handlers);  // unknown: nothing
  route(cancel_frame("7"), handlers);      // the integer one only
  ASSERT_TRUE(eventually([&] { return probe->unwound == 1; }));
  EXPECT_FALSE(tracker_.holds("7"));
  EXPECT_TRUE(tracker_.holds("\"7\""));
  // The id is free at once.
  route(mcp_frame("7", R"(,"params":{"sleep_ms":1})"), handlers);
  ASSERT_TRUE(eventually([&] { return probe->answered == 1; }));
  auto frames = outbox_.wait_for(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Json::parse(frames[0])["payload"]["result"], Json::object());
  EXPECT_TRUE(host_->forwarded().empty());
}

// router_factory builds a router from the handlers and then from the context, outbox and URL.
// end() aborts the five sleeping requests without any reply, while the earlier [1] frame still
// reached the host.
TEST(RouterConnection, EndingTheConnectionAbortsEveryRelayedRequest) {
  auto probe = std::make_shared<McpProbe>();
  auto host = std::make_shared<RecordingLinkHost>();
  CollectedOutbox outbox;
  auto router = router_factory(sleeping_mcp_handlers(probe))(LinkContext{"/tmp", false, host},
                                                            outbox.sender(), "ws://x/ws");
  for (int i = 0; i < 5; ++i) router->route(mcp_frame(std::to_string(i)));
  router->route(R"([1])");
  router->end();
  router.reset();
  ASSERT_TRUE(eventually([&] { return probe->unwound == 5; }));
  EXPECT_EQ(probe->answered, 0);
  EXPECT_TRUE(outbox.drain());
  EXPECT_TRUE(outbox.frames().empty());
  EXPECT_EQ(host->forwarded().size(), 1u);
}

// The real default handlers are used here. acp_request replies through the link slot's current
// outbox, so the slot is pointed at the fixture's outbox for the length of the test.
TEST_F(Router, EveryServedRequestIsAnsweredWithItsReplyAction) {
  auto handlers = default_link_handlers();
  acp::testing::ScopedAgentTables agent_tables;  // no agent: acp_list lists none
  {  // acp_request answers on whatever connection is current
    auto slot = link_slot_lock();
    slot->outbox = outbox_.sender();
  }
  struct ForgetOutbox {
    // Resets the slot on every exit from the test, including an early return from a failed ASSERT.
    ~ForgetOutbox() { link_slot_lock()->outbox.reset(); }
  } forget_outbox;  // however the test ends
  const std::pair<std::string, std::string> cases[] = {
      // The agent actions read their common fields first (the handlers' own tests: agents_*).
      {R"({"type":"acp_list","request_id":"r1"})", R"({"action":"acp_list","agents":[],"request_id":"r1"})"},
      {R"({"type":"acp_session_open","request_id":"r2","agent":"a"})",
       R"({"action":"acp_session","request_id":"r2","error":"no conversation id in the request","error_code":"acp_conversation_missing"})"},
      {R"({"type":"acp_config_set","request_id":"r2b","agent":"a","conversation_id":"c","mode_id":"plan"})",
       R"({"action":"acp_config","request_id":"r2b","error":"no such ACP agent running: a"})"},
      {R"({"type":"acp_request","request_id":"r3"})",
       R"({"action":"acp_result","request_id":"r3","error":"no agent id in the request","error_code":"acp_agent_missing"})"},
      // Inference requests are served: nothing is configured here.
      {R"({"type":"inference_request","request_id":"r4","messages":[]})",
       R"({"action":"inference_result","request_id":"r4","error":"edge inference not configured"})"},
      // Cookbook requests are served: this one lacks every field but its id.
      {R"({"type":"cookbook_request","request_id":"r5"})",
       R"({"action":"cookbook_result","protocol":1,"request_id":"r5","error":"invalid_request","error_code":"invalid_request"})"},
      // The edge MCP server is served.
      {R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":"m1","method":"ping"}})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":"m1","result":{}}})"},
  };
  // The outbox is cleared before each case, so the single expected frame must match the reply's
  // compact text exactly.
  for (const auto& [request, reply] : cases) {
    outbox_.clear();
    route(request, handlers);
    auto frames = outbox_.wait_for(1);
    ASSERT_EQ(frames.size(), 1u) << request;
    EXPECT_EQ(frames[0], reply);
  }
  // A cancel has no reply in the protocol: once the real handler has ended, whether it had
  // nothing to cancel or found no such agent, nothing was queued.
  auto cancels_ended = std::make_shared<std::atomic<int>>(0);
  // Wraps the handlers so that the count rises each time a cancel handler ends. Waiting for both
  // to end before draining means no late frame can slip in after the check.
  handlers = testing::counting_cancel_ends(std::move(handlers), cancels_ended);
  outbox_.clear();
  route(R"({"type":"acp_cancel","request_id":"r6"})", handlers);
  route(R"({"type":"acp_cancel","request_id":"r7","agent":"a","conversation_id":"c"})", handlers);
  ASSERT_TRUE(eventually([&] { return cancels_ended->load() == 2; }));
  EXPECT_TRUE(outbox_.drain());
  EXPECT_TRUE(outbox_.frames().empty());
}

// The first answer reaches the waiter, and the second answer for the same id finds nobody waiting
// and is logged. A response with no option_id and one with a non-string request_id log the same
// line, hence the count of 2. A waiter whose predicate reports that its agent is stopping is
// closed without the answer.
TEST_F(Router, PermissionAnswersReachTheWaitingRequestOnce) {
  LinkHandlers none;
  LogLines approval("dorv_edge_core::acp::approval");
  LogLines turn("dorv_edge_core::ws::acp::turn");

  auto channel = acp::make_permission_channel();
  // The waiter entry pairs the sender with a predicate; nullptr means no stop check.
  acp::permission_waiters_insert("perm-1", {std::move(channel.sender), nullptr});
  route(R"({"type":"acp_permission_response","request_id":"perm-1","option_id":"allow_once"})", none);
  EXPECT_EQ(channel.receiver.state(), acp::PermissionAnswerReceiver::State::Answered);
  EXPECT_EQ(channel.receiver.answer(), "allow_once");

  route(R"({"type":"acp_permission_response","request_id":"perm-1","option_id":"allow_once"})", none);
  EXPECT_TRUE(approval.contains("acp: permission answer for 'perm-1' arrived with nobody waiting"));

  route(R"({"type":"acp_permission_response","request_id":"perm-2"})", none);
  route(R"({"type":"acp_permission_response","request_id":3,"option_id":"x"})", none);
  auto lines = turn.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "acp: a permission response arrived without a request id or an option id"),
            2);

  // An answer for an agent that is being stopped is discarded.
  auto stopping = acp::make_permission_channel();
  acp::permission_waiters_insert("perm-3", {std::move(stopping.sender), [] { return true; }});
  route(R"({"type":"acp_permission_response","request_id":"perm-3","option_id":"allow"})", none);
  EXPECT_EQ(stopping.receiver.state(), acp::PermissionAnswerReceiver::State::Closed);
  EXPECT_TRUE(outbox_.frames().empty());
  EXPECT_TRUE(host_->forwarded().empty());
}

// With no waiters, nothing is logged. With two waiters, both receivers are closed and a single
// line reports the count of 2. Afterwards "a" can no longer be taken from the table.
TEST(PermissionFallBack, EndingTheLinkReleasesEveryWaitingRequestToItsLocalPolicy) {
  LogLines approval("dorv_edge_core::acp::approval");
  fall_back_pending_permissions();  // nothing waits: no log
  EXPECT_TRUE(approval.lines().empty());

  auto a = acp::make_permission_channel();
  auto b = acp::make_permission_channel();
  acp::permission_waiters_insert("a", {std::move(a.sender), nullptr});
  acp::permission_waiters_insert("b", {std::move(b.sender), nullptr});
  fall_back_pending_permissions();
  EXPECT_EQ(a.receiver.wait(), acp::PermissionAnswerReceiver::State::Closed);
  EXPECT_EQ(b.receiver.state(), acp::PermissionAnswerReceiver::State::Closed);
  EXPECT_EQ(approval.lines(),
            (std::vector<std::string>{"acp: 2 permission request(s) fall back to the local policy — "
                                      "the link to Dorv ended while they were waiting"}));
  EXPECT_FALSE(acp::permission_waiters_take("a"));
}

}  // namespace
}  // namespace dorv::edge::ws
