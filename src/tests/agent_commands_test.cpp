// `create_edge_agent` and `create_transcription_agent` through the real dispatcher against the
// directory stand-in: the result or the directory's error text, unchanged.
#include <gtest/gtest.h>

#include "dorv/edge/testing/agent_directory_peer.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/dispatcher.hpp"
#include "recorded_call.hpp"

namespace dorv::app {
namespace {

using edge::agents_testing::DirectoryPeer;
using shell::testing::FakeApp;
using testing::RecordedCall;

// Dispatches `command` as a recorded call and returns {ok, body} with the body parsed as JSON, or
// the string "no answer" when no reply arrives, so one EXPECT_EQ can compare a whole reply.
Json call(const std::shared_ptr<FakeApp>& app, const std::string& command, const Json& args) {
  RecordedCall recorded(app, command, args);
  EXPECT_TRUE(invoke_handler(recorded.request()));
  auto answer = recorded.wait();
  if (!answer) return "no answer";
  return Json{{"ok", answer->ok}, {"body", Json::parse(answer->body)}};
}

TEST(AgentCommands, CreateOrFindThroughTheDispatcher) {
  auto app = FakeApp::create();
  // The scripted GET replies are used in order, so the fourth GET, made by the second
  // transcription call, meets the 404 "unknown device".
  DirectoryPeer peer({.script = Json::parse(R"({"GET":[{}, {}, {}, {"status":404,"text":"unknown device"}]})")});
  const Json chat = {{"apiUrl", peer.api_base()}, {"token", edge::agents_testing::kToken}, {"deviceId", "dev-1"},
                     {"name", "Box"}, {"model", "qwen3-4b"}, {"thinking", "high"}};
  EXPECT_EQ(call(app, "create_edge_agent", chat),
            Json::parse(R"({"ok":true,"body":{"agent":{"id":"agent-1","name":"Box","model":"qwen3-4b","edge_device_id":"dev-1","channel_type":null},"created":true}})"));
  // The same arguments again find the agent made by the first call instead of creating another.
  EXPECT_EQ(call(app, "create_edge_agent", chat)["body"]["created"], false);

  const Json transcription = {{"apiUrl", peer.api_base()}, {"token", edge::agents_testing::kToken},
                              {"deviceId", "dev-1"}, {"name", "Box"}};
  EXPECT_EQ(call(app, "create_transcription_agent", transcription),
            Json::parse(R"({"ok":true,"body":{"agent":{"id":"agent-2","name":"Box","model":null,"edge_device_id":"dev-1","channel_type":"transcription"},"created":true}})"));
  // The scripted 404 comes back as ok false, with the directory's text inside the failure message.
  EXPECT_EQ(call(app, "create_transcription_agent", transcription),
            (Json{{"ok", false},
                  {"body", "agent request failed (404): unknown device — is this device registered? the node must "
                           "connect to Dorv at least once first"}}));

  // Arguments the dispatcher accepts but the directory cannot use.
  Json unusable = chat;
  // An empty apiUrl passes the dispatcher's argument checks but fails in the request itself, so
  // the message carries no status code.
  unusable["apiUrl"] = "";
  Json answer = call(app, "create_edge_agent", unusable);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer["body"].get<std::string>().starts_with("agent request failed: ")) << answer;
  // Exactly six requests must have reached the peer from the calls above.
  EXPECT_EQ(peer.wait_for_requests(6).size(), 6u);
}

}  // namespace
}  // namespace dorv::app
