// Cookbook requests over a real link: the service stand-in sends them on a connection opened
// with a manageable URL, the router and the outbox carry the answers back, and the stand-in
// records what it read.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <thread>

#include "cookbook_test_helpers.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "link_test_helpers.hpp"
#include "router_test_helpers.hpp"

namespace dorv::edge::ws {
namespace {

using namespace std::chrono_literals;
using testing::ServicePeer;

// The stand-in's requests: the API base is this stand-in's own address.
Json cookbook_frame(const std::string& id, const std::string& operation, const std::string& execution) {
  Json frame = cookbook::testing::request(operation, execution);
  frame["request_id"] = id;
  frame["expected"]["api_url"] = "http://127.0.0.1:{port}/api";
  return frame;
}

std::vector<Json> cookbook_answers(const ServicePeer& peer) {
  std::vector<Json> out;
  for (const auto& event : peer.events("frame")) {
    if (!event.contains("text")) continue;
    Json value = Json::parse(event["text"].get<std::string>());
    if (value.value("action", "") == "cookbook_result") out.push_back(std::move(value));
  }
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["request_id"].get<std::string>() < b["request_id"].get<std::string>();
  });
  return out;
}

// What the cookbook says when it has decided that a request gets no reply.
constexpr const char* kNoReply = "a request without a valid request id gets no reply";

std::size_t no_reply_decisions(const router_testing::LogLines& log) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find(kNoReply) != std::string::npos; }));
}

// Sends `send` and waits until `replies` answers have come and `unanswered` requests were
// decided to get none: then every request has been served, and a reply that must not come
// would have come. The bound only ends a test that would hang.
std::vector<Json> run_link(const std::string& url_suffix, const Json& send, std::size_t replies,
                           std::size_t unanswered, const std::filesystem::path& data_dir) {
  router_testing::LogLines log("dorv_edge_core::ws::cookbook");
  ServicePeer peer({.script = Json::array({Json{{"send", send}}})});
  auto host = std::make_shared<router_testing::RecordingLinkHost>();
  LinkOptions options = testing::steady_link_options(std::chrono::seconds(60));
  ws_connect(LinkContext{data_dir, false, host}, peer.url() + url_suffix, "token", options);
  std::vector<Json> got;
  EXPECT_TRUE(router_testing::eventually(
      [&] {
        got = cookbook_answers(peer);
        return got.size() >= replies && no_reply_decisions(log) >= unanswered;
      },
      120s))
      << "answers: " << got.size() << ", requests decided unanswered: " << no_reply_decisions(log);
  ws_disconnect();
  return cookbook_answers(peer);
}

TEST(CookbookOverTheLink, TheStandInsRequestsAreAnsweredOnAManageableLink) {
  dorv::testing::TempDir data("dorv-cookbook-link");
  Json unnamed = cookbook_frame("x", "capabilities", "exec-1");
  unnamed.erase("request_id");
  Json old_protocol = cookbook_frame("c-protocol", "capabilities", "exec-1");
  old_protocol["protocol"] = 2;
  Json send = Json::array({
      unnamed,
      cookbook_frame("a-capabilities", "capabilities", "exec-1"),
      cookbook_frame("b-status", "status", "exec-none"),
      old_protocol,
      cookbook_frame("d-start", "start", "exec-1"),
  });
  auto got = run_link("&acp_manageable=true", send, 4, 1, data.path());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(to_compact(got[0]), cookbook::testing::capabilities_text("a-capabilities"));
  EXPECT_EQ(to_compact(got[1]), cookbook::testing::error_text("unknown_execution", "b-status"));
  EXPECT_EQ(to_compact(got[2]), cookbook::testing::error_text("unsupported_protocol", "c-protocol"));
  EXPECT_EQ(got[3]["receipt"]["execution_id"], "exec-1");
  EXPECT_EQ(got[3]["receipt"]["state"], "failed");
  // The stand-in has no archive for it.
  EXPECT_EQ(got[3]["receipt"]["error"], "archive_unavailable");

  // The store holds what the answer said.
  std::filesystem::path execution;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path() / "cookbooks")) {
    if (entry.path().filename() == "exec-1") execution = entry.path();
  }
  ASSERT_FALSE(execution.empty());
  std::ifstream file(execution / "receipt.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Json::parse(text), got[3]["receipt"]);
}

TEST(CookbookOverTheLink, TheFrontEndsUsualLinkIsNotManageable) {
  dorv::testing::TempDir data("dorv-cookbook-link");
  Json send = Json::array({cookbook_frame("r1", "capabilities", "exec-1"), cookbook_frame("r2", "start", "exec-1")});
  auto got = run_link("", send, 2, 0, data.path());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(to_compact(got[0]), cookbook::testing::error_text("device_not_manageable", "r1"));
  EXPECT_EQ(to_compact(got[1]), cookbook::testing::error_text("device_not_manageable", "r2"));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "cookbooks"));
}

}  // namespace
}  // namespace dorv::edge::ws
