// The router behind a real connection: the service stand-in sends frames over a websocket on
// loopback and reads what the edge answers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "dorv/edge/acp/testing/scoped_agent_tables.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/edge_mcp.hpp"
#include "link_test_helpers.hpp"
#include "router_test_helpers.hpp"

namespace dorv::edge::ws {
namespace {

using testing::ServicePeer;

std::vector<Json> answers(const std::vector<Json>& frame_events) {
  std::vector<Json> out;
  for (const auto& event : frame_events) {
    if (!event.contains("text")) continue;
    Json value = Json::parse(event["text"].get<std::string>());
    if (value.value("action", "") != "ping") out.push_back(std::move(value));
  }
  return out;
}

// Of the seven frames sent, the mcp request with id 5 and the acp_list request must be answered,
// and only brand_new_kind and [1,2] must reach the host. The init frame, the text that is not JSON
// and the mcp request whose id is 1.5 produce nothing either way.
TEST(RouterOverTheLink, TheServiceGetsAnswersAndThePageGetsWhatIsNotServed) {
  Json send = Json::array({
      Json::parse(R"({"type":"init","session":"s"})"),
      "not json at all",
      Json::parse(R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":5,"method":"initialize"}})"),
      Json::parse(R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":1.5,"method":"initialize"}})"),
      Json::parse(R"({"type":"acp_list","request_id":"L1"})"),
      Json::parse(R"({"type":"brand_new_kind","n":1})"),
      Json::parse(R"([1,2])"),
  });
  acp::testing::ScopedAgentTables agent_tables;  // no agent: acp_list lists none
  ServicePeer peer({.script = Json::array({Json{{"send", send}}})});
  auto host = std::make_shared<router_testing::RecordingLinkHost>();
  LinkOptions options = testing::steady_link_options(std::chrono::seconds(60));
  // The data directory given to the link is a path that does not exist.
  ws_connect(LinkContext{"/nonexistent-dorv-test-data", false, host}, peer.url(), "token", options);

  std::vector<Json> got;
  // This waits only for the minimum. The exact counts are checked after the disconnect, so an
  // extra answer or forward that arrived in time still fails the test.
  ASSERT_TRUE(router_testing::eventually([&] {
    got = answers(peer.events("frame"));
    return got.size() >= 2 && host->forwarded().size() >= 2;
  })) << "answers: " << got.size() << ", forwarded: " << host->forwarded().size();
  ws_disconnect();

  ASSERT_EQ(got.size(), 2u);
  // The two answers may arrive in either order, so they are sorted by action: "acp_list" sorts
  // before "mcp", which fixes got[0] and got[1].
  std::sort(got.begin(), got.end(), [](const Json& a, const Json& b) {
    return a["action"].get<std::string>() < b["action"].get<std::string>();
  });
  EXPECT_EQ(to_compact(got[0]), R"({"action":"acp_list","agents":[],"request_id":"L1"})");
  EXPECT_EQ(got[1]["action"], "mcp");
  EXPECT_EQ(got[1]["payload"]["id"], 5);
  EXPECT_EQ(got[1]["payload"]["result"]["serverInfo"]["name"], "dorv-desktop");

  auto forwarded = host->forwarded();
  ASSERT_EQ(forwarded.size(), 2u);
  // Forwarded frames keep the order in which they were sent and are compared as parsed values.
  EXPECT_EQ(forwarded[0], Json::parse(R"({"type":"brand_new_kind","n":1})"));
  EXPECT_EQ(forwarded[1], Json::parse("[1,2]"));
}

// Which threads read a request, served it and wrote to the socket.
struct ThreadRecord {
  // Three sets of thread ids, all guarded by the one mutex: where each request was routed, where
  // it was served, and where the socket was written.
  std::mutex mutex;
  std::set<std::thread::id> routed, served, written;
};

// Runs as the task that serves a dispatched request. It records the thread running the task body
// and then hands over to the real edge_mcp_dispatch, so "served" reflects where the task actually
// runs, not where it was created.
rt::Task<void> recorded_dispatch(std::shared_ptr<ThreadRecord> record, LinkContext context, OutboxSender outbox,
                                 Json payload) {
  {
    std::lock_guard lock(record->mutex);
    record->served.insert(std::this_thread::get_id());
  }
  co_await edge_mcp_dispatch(std::move(context), std::move(outbox), std::move(payload));
}

// The round trip's speed rests on this: a request is read, served and answered on the link's
// one thread, so no hand-off on the way wakes another thread; the same for the requests
// answered inline ("ping") and those served by a task ("tools/list").
TEST(RouterOverTheLink, RequestsAreReadServedAndAnsweredOnOneThread) {
  // The 20 requests alternate by id: odd ids are "ping" and even ids are "tools/list", so both
  // ways of answering are exercised ten times each.
  Json send = Json::array();
  for (int id = 1; id <= 20; ++id) {
    send.push_back(Json{{"type", "mcp"},
                        {"payload", {{"jsonrpc", "2.0"}, {"id", id}, {"method", id % 2 ? "ping" : "tools/list"}}}});
  }
  ServicePeer peer({.script = Json::array({Json{{"send", send}}})});
  auto record = std::make_shared<ThreadRecord>();
  LinkHandlers handlers = default_link_handlers();
  handlers.edge_mcp_dispatch = [record](LinkContext context, OutboxSender outbox, Json payload) {
    {
      std::lock_guard lock(record->mutex);
      record->routed.insert(std::this_thread::get_id());
    }
    return recorded_dispatch(record, std::move(context), std::move(outbox), std::move(payload));
  };
  // Records a thread only when an immediate reply is produced. A request with no inline reply
  // leaves no trace here, so its routed and served threads come from the dispatch path alone.
  handlers.edge_mcp_answer_now = [record](const Json& payload) {
    auto reply = edge_mcp_immediate_reply(payload);
    std::lock_guard lock(record->mutex);
    if (reply) {
      record->routed.insert(std::this_thread::get_id());
      record->served.insert(std::this_thread::get_id());
    }
    return reply;
  };
  LinkOptions options = testing::steady_link_options(std::chrono::seconds(60));
  options.router = router_factory(handlers);
  options.observe_socket_write = [record] {
    std::lock_guard lock(record->mutex);
    record->written.insert(std::this_thread::get_id());
  };
  auto host = std::make_shared<router_testing::RecordingLinkHost>();
  ws_connect(LinkContext{"/nonexistent-dorv-test-data", false, host}, peer.url(), "token", options);

  std::vector<Json> got;
  ASSERT_TRUE(router_testing::eventually([&] {
    got = answers(peer.events("frame"));
    return got.size() >= 20;
  })) << "answers: " << got.size();
  ws_disconnect();

  std::lock_guard lock(record->mutex);
  // A single routed id shows that all 20 requests went through one thread. Comparing it with the
  // test's own thread shows that this thread is the link's. The served and written sets must then
  // contain exactly that same thread.
  ASSERT_EQ(record->routed.size(), 1u);
  const auto link_thread = *record->routed.begin();
  EXPECT_NE(link_thread, std::this_thread::get_id());
  EXPECT_EQ(record->served, std::set<std::thread::id>{link_thread});
  EXPECT_EQ(record->written, std::set<std::thread::id>{link_thread});
}

}  // namespace
}  // namespace dorv::edge::ws
