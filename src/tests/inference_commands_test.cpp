// `inference_run` and `llama_smoke_test` through the dispatcher: what the "onToken" channel
// receives and in which order, and the answers. The fake llama-server gives the reasoning,
// tool calls and failures the tiny model cannot; the smoke test runs the real server.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/inference.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/llama/testing/llama_fixture.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/dispatcher.hpp"
#include "recorded_call.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using namespace dorv::edge::testing;
using dorv::testing::RecordedCall;
using dorv::testing::TempDir;
using shell::testing::FakeApp;

constexpr auto kAnswerWait = std::chrono::seconds(120);

// Writes the fake server's script and names it in the environment its child inherits.
class FakeScript {
 public:
  explicit FakeScript(std::vector<std::string> payloads)
      : path_(dir_.path() / "script.json"), env_("FAKE_LLAMA_SCRIPT", path_.string()) {
    Json chunks = Json::array();
    for (const auto& payload : payloads) chunks.push_back("data: " + payload + "\n\n");
    std::ofstream(path_) << Json{{"status", 200}, {"chunks", chunks}}.dump();
  }
  ~FakeScript() { edge::llama_unload_server(); }

 private:
  TempDir dir_;
  fs::path path_;
  EnvOverride env_;
};

std::vector<Json> channel(const FakeApp& app, const std::string& id) {
  std::vector<Json> out;
  for (const auto& message : app.channel_messages()) {
    if (message.event == id) out.push_back(message.payload);
  }
  return out;
}

Json run_args(const std::string& model) {
  return Json{{"modelPath", model},
              {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
              {"tools", Json::parse(R"([{"type":"function","function":{"name":"get"}}])")},
              {"maxTokens", 32},
              {"enableThinking", true},
              {"onToken", "__CHANNEL__:7"}};
}

TEST(InferenceRun, WritesTheStreamToItsChannelWithDoneLast) {
  LlamaScope scope(fake_llama_server());
  FakeScript script({
      R"({"choices":[{"delta":{"reasoning_content":"hmm"}}]})",
      R"({"choices":[{"delta":{"content":"Hel"}}]})",
      R"({"choices":[{"delta":{"content":"lo","tool_calls":[{"index":1,"id":"b","function":{"name":"two","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"one","arguments":"[1]"}}]}}]})",
      R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})",
      "[DONE]",
  });
  auto app = FakeApp::create();
  RecordedCall call(app, "inference_run", run_args(tiny_model().string()));
  ASSERT_TRUE(invoke_handler(call.request()));
  auto answer = call.wait(kAnswerWait);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->body;
  EXPECT_EQ(answer->body, "null");
  std::vector<Json> expected = {
      Json::parse(R"({"type":"reasoning","text":"hmm"})"),
      Json::parse(R"({"type":"token","text":"Hel"})"),
      Json::parse(R"({"type":"token","text":"lo"})"),
      Json::parse(R"({"type":"tool_call","id":"a","name":"one","arguments":"[1]"})"),
      Json::parse(R"({"type":"tool_call","id":"b","name":"two","arguments":"{}"})"),
      Json::parse(R"({"type":"done","prompt_tokens":9,"completion_tokens":4})"),
  };
  EXPECT_EQ(channel(*app, "7"), expected);
}

TEST(InferenceRun, NothingFollowsAFailure) {
  LlamaScope scope(fake_llama_server());
  FakeScript script({
      R"({"choices":[{"delta":{"content":"a","tool_calls":[{"id":"t","function":{"name":"n"}}]}}]})",
      R"({"error":"context gone"})",
  });
  auto app = FakeApp::create();
  RecordedCall call(app, "inference_run", run_args(tiny_model().string()));
  ASSERT_TRUE(invoke_handler(call.request()));
  auto answer = call.wait(kAnswerWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(call.error(), R"(llama-server error: "context gone")");
  EXPECT_EQ(channel(*app, "7"), std::vector<Json>{Json::parse(R"({"type":"token","text":"a"})")});
}

TEST(InferenceRun, StartErrorsAndOptionErrorsAnswerAsText) {
  LlamaScope scope(fake_llama_server());
  auto app = FakeApp::create();
  {
    RecordedCall call(app, "inference_run", run_args("/no/such/model.gguf"));
    ASSERT_TRUE(invoke_handler(call.request()));
    ASSERT_TRUE(call.wait(kAnswerWait));
    EXPECT_EQ(call.error(), "model not found: /no/such/model.gguf");
  }
  {
    Json args = run_args(tiny_model().string());
    args["opts"] = Json{{"ctxSize", 512}};
    RecordedCall call(app, "inference_run", args);
    ASSERT_TRUE(invoke_handler(call.request()));
    ASSERT_TRUE(call.wait(kAnswerWait));
    EXPECT_EQ(call.error(), "invalid args `opts` for command `inference_run`: missing field `flashAttn`");
  }
  EXPECT_TRUE(app->channel_messages().empty());
  EXPECT_TRUE(marked_processes(scope.owner()).empty());
}

TEST(InferenceRun, DoneWithoutUsageHasNullCounts) {
  EXPECT_EQ(commands::write_stream_event(edge::stream_event::Done{}),
            Json::parse(R"({"type":"done","prompt_tokens":null,"completion_tokens":null})"));
}

TEST(LlamaSmokeTest, AnswersTheModelsTextAndStopsItsServer) {
  LlamaScope scope(real_llama_server());
  auto app = FakeApp::create();
  RecordedCall call(app, "llama_smoke_test", Json{{"modelPath", tiny_model().string()}, {"prompt", "Say hi."}});
  ASSERT_TRUE(invoke_handler(call.request()));
  auto answer = call.wait(kAnswerWait);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->body;
  EXPECT_TRUE(Json::parse(answer->body).is_string()) << answer->body;
  EXPECT_TRUE(marked_processes(scope.owner()).empty());
}

}  // namespace
}  // namespace dorv::app
