// Bursts of agent actions as the service sends them to the desktop: the link started by the front
// end's ws_connect command (the desktop host, a temporary data folder), the service stand-in
// (tests/peers/link_service.py) writing the frames back to back over a real websocket on
// loopback. The outbox holds 64 frames; a burst of replies must wait for room rather than
// overflow it, so every request is answered on the one connection. And a reply too long for one
// frame becomes its action's error reply instead of costing the link.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dorv/edge/acp/catalog/endpoints.hpp"
#include "dorv/edge/acp/catalog/testing/scoped_catalog_network.hpp"
#include "desktop_link_helpers.hpp"

namespace dorv::app {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBurst = 1024;

class AgentBurstsOverTheLink : public dorv::testing::DesktopLinkTest {
 protected:
  AgentBurstsOverTheLink() : DesktopLinkTest("dorv-agent-burst") {}

  void SetUp() override {
    DesktopLinkTest::SetUp();
    // The catalog reaches no registry here: a loopback port where nothing listens refuses at
    // once. (The install below names a command row, which has nothing to pin.)
    edge::acp::CatalogNetwork closed;
    closed.acp_registry_base = "https://127.0.0.1:9";
    network_.emplace(closed);
  }
  void TearDown() override {
    network_.reset();
    DesktopLinkTest::TearDown();
  }

  // Sends `count` copies of `request` back to back, each under its own request id, and waits
  // until every one is answered; gives how many were.
  std::size_t burst(Json request, std::size_t count) {
    const std::string prefix = request["type"].get<std::string>() + "-";
    std::vector<Json> frames;
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      request["request_id"] = prefix + std::to_string(i);
      frames.push_back(request);
    }
    service_->send(frames);
    std::set<std::string> answered;
    service_->wait_for_text(
        [&](const std::string& text) {
          auto reply = parse_json(text);
          if (!reply || !reply->is_object()) return false;
          const Json id = reply->value("request_id", Json());
          if (id.is_string() && id.get_ref<const std::string&>().starts_with(prefix)) answered.insert(id.get<std::string>());
          return answered.size() == count;
        },
        60s);
    return answered.size();
  }

 private:
  std::optional<edge::acp::testing::ScopedCatalogNetwork> network_;
};

TEST_F(AgentBurstsOverTheLink, EveryActionOfABurstIsAnsweredOnTheOneConnection) {
  connect();
  const Json conversation = {{"agent", "coder"}, {"conversation_id", "c"}};
  auto r = [&](std::string type, Json members = Json::object()) {
    for (const auto& [key, value] : conversation.items()) members[key] = value;
    members["type"] = std::move(type);
    return members;
  };
  // Each action in a form that reaches its own answer on the desktop (a refusal, an empty list,
  // the journal's answer, the closing frame of a prompt).
  const Json requests[] = {
      r("acp_list"),
      r("acp_catalog"),
      r("acp_enable", {{"enabled", true}}),
      r("acp_edit", {{"parallelism", 2}}),
      r("acp_update"),
      r("acp_uninstall"),
      r("acp_install", {{"catalog_id", "kimi"}}),
      r("acp_profile", {{"request", {{"operation", "list"}}}}),
      r("acp_session_open"),
      r("acp_session_close"),
      r("acp_config_get"),
      r("acp_config_set", {{"mode_id", "plan"}}),
      r("acp_config_options"),
      r("acp_turn_state"),
      r("acp_turn_ack", {{"turn_id", "t"}, {"result_id", "r"}, {"generation", 1}}),
      r("acp_request", {{"prompt", "hello"}}),
  };
  for (const auto& request : requests) {
    EXPECT_EQ(burst(request, kBurst), kBurst) << request["type"];
  }
  EXPECT_EQ(service_->connections_opened(), 1u);
  EXPECT_EQ(service_->connections_closed(), 0u);
}

TEST_F(AgentBurstsOverTheLink, AReplyOverTheFrameLimitBecomesItsErrorAndTheLinkStays) {
  connect();
  const std::string huge(9 * 1024 * 1024, 'a');
  struct Case {
    Json request;
    std::string action;
    std::string member;
  };
  const Case cases[] = {
      {{{"type", "acp_turn_state"}, {"agent", huge}, {"conversation_id", "c"}}, "acp_turn_state", "agent"},
      {{{"type", "acp_session_open"}, {"agent", huge}, {"conversation_id", "c"}}, "acp_session", "error"},
      {{{"type", "acp_request"}, {"agent", huge}, {"prompt", "hello"}}, "acp_result", "error"},
  };
  for (const auto& c : cases) {
    const Json reply = ask(c.request);
    ASSERT_TRUE(reply.is_object()) << c.action;
    EXPECT_EQ(reply["action"], c.action);
    EXPECT_EQ(reply["error_code"], "acp_reply_too_large");
    EXPECT_NE(reply["error"].get<std::string>().find("\"" + c.member + "\""), std::string::npos) << reply["error"];
  }
  // A request id too long to echo in any frame gets no answer, and still costs nothing else.
  service_->send({{{"type", "acp_turn_state"}, {"request_id", huge}, {"agent", "coder"}, {"conversation_id", "c"}}});
  EXPECT_EQ(ask({{"type", "acp_list"}})["agents"], Json::array());
  EXPECT_EQ(service_->connections_opened(), 1u);
  EXPECT_EQ(service_->connections_closed(), 0u);
}

}  // namespace
}  // namespace dorv::app
