// `inference_run` and `llama_smoke_test` through the dispatcher: what the "onToken" channel
// receives and in which order, and the answers. The fake llama-server gives the reasoning,
// tool calls and failures the tiny model cannot; the smoke test runs the real server.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/inference.hpp"
#include "commands/models.hpp"
#include "dorv/common/sha256.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/llama/runtime.hpp"
#include "dorv/edge/ws/inference_config.hpp"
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

// Upper bound on each RecordedCall::wait; a call still unanswered by then leaves the optional
// empty, and the ASSERT that follows fails the test.
constexpr auto kAnswerWait = std::chrono::seconds(120);

// Writes the fake server's script and names it in the environment its child inherits.
class FakeScript {
 public:
  // The members are built in declaration order, dir_, then path_, then env_, so path_ can use the
  // folder and env_ can use the path. Each payload becomes one server-sent-event chunk, "data:
  // <payload>\n\n", in a script of the form {"status":200,"chunks":[...]}.
  explicit FakeScript(std::vector<std::string> payloads)
      : path_(dir_.path() / "script.json"), env_("FAKE_LLAMA_SCRIPT", path_.string()) {
    Json chunks = Json::array();
    for (const auto& payload : payloads) chunks.push_back("data: " + payload + "\n\n");
    std::ofstream(path_) << Json{{"status", 200}, {"chunks", chunks}}.dump();
  }
  // Unloads the llama server before dir_ and env_ are destroyed, so no server started against this
  // script outlives it.
  ~FakeScript() { edge::llama_unload_server(); }

 private:
  TempDir dir_;
  fs::path path_;
  EnvOverride env_;
};

// Payloads of the app's channel messages whose event is `id`, in the order they were sent.
std::vector<Json> channel(const FakeApp& app, const std::string& id) {
  std::vector<Json> out;
  for (const auto& message : app.channel_messages()) {
    if (message.event == id) out.push_back(message.payload);
  }
  return out;
}

// The "__CHANNEL__:7" value makes the stream go to channel "7", which channel(*app, "7") reads
// back. One tool is offered, so the fake server's tool calls have something to refer to.
Json run_args(const std::string& model) {
  return Json{{"modelPath", model},
              {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
              {"tools", Json::parse(R"([{"type":"function","function":{"name":"get"}}])")},
              {"maxTokens", 32},
              {"enableThinking", true},
              {"onToken", "__CHANNEL__:7"}};
}

// The expected order shows that reasoning and text tokens pass through as they arrive, while tool
// calls are held until the end and sorted by index. "a" (index 0) arrived after "b" (index 1) yet
// comes first, and both precede "done", which carries the usage counts. The call itself answers
// "null".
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

// The error chunk ends the stream. The token "a" of the first chunk was already sent, but that
// chunk's tool call, held back as in the test above, never reaches the channel, and no "done"
// follows. The command answers with the server's error text.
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

// A missing model file is refused before any server starts. An `opts` object lacking `flashAttn`
// is refused while its arguments are parsed. In both cases the channel stays empty and no marked
// process remains.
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

// A Done event with no usage still carries both count fields, set to null.
TEST(InferenceRun, DoneWithoutUsageHasNullCounts) {
  EXPECT_EQ(commands::write_stream_event(edge::stream_event::Done{}),
            Json::parse(R"({"type":"done","prompt_tokens":null,"completion_tokens":null})"));
}

// The real server answers the prompt with a JSON string. The empty marked-process list shows that
// the command stopped its server before answering.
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

// The tiny model installed as catalog entry "tiny" (real size and SHA-256) in a temporary data
// folder of `app`.
class TinyCatalog {
 public:
  // Reads the whole model to give the entry its true SHA-256 and size. It then copies the file to
  // <data>/models/tiny.gguf, so the entry counts as already present. The TempDir member keeps that
  // folder alive as long as this object.
  explicit TinyCatalog(shell::testing::FakeApp& app) {
    std::ifstream in(tiny_model(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Sha256 hash;
    hash.update(bytes);
    auto source = std::make_shared<commands::ModelSource>();
    source->catalog.llm_models = {{"tiny", "Tiny", "tiny.gguf", "https://127.0.0.1:9/none", hash.hex_digest(),
                                   static_cast<std::uint64_t>(bytes.size())}};
    app.manage(source);
    app.set_data_dir(data_.path());
    fs::create_directories(data_.path() / "models");
    fs::copy_file(tiny_model(), data_.path() / "models" / "tiny.gguf");
  }

 private:
  TempDir data_;
};

// Folds every outcome into one Json so tests can compare with EXPECT_EQ: the string "(no answer)"
// on timeout, {"error": text} on failure, else the parsed body.
Json call_answer(const std::shared_ptr<FakeApp>& app, const std::string& name, const Json& args) {
  RecordedCall call(app, name, args);
  EXPECT_TRUE(invoke_handler(call.request()));
  auto answer = call.wait(kAnswerWait);
  if (!answer) return "(no answer)";
  if (!answer->ok) return Json{{"error", call.error()}};
  return Json::parse(answer->body);
}

// With no `opts`, the defaults apply: ctx_size 16384, flash_attn "auto", kv_cache_type "f16". A
// second set replaces the whole configuration.
TEST(EdgeInferenceConfig, SetReplacesAndUnloadClears) {
  auto app = FakeApp::create();
  EXPECT_EQ(call_answer(app, "edge_inference_set_config", Json{{"model", "a"}}), Json(nullptr));
  auto config = edge::edge_inference_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->model, "a");
  EXPECT_EQ(config->opts.ctx_size, 16384u);
  EXPECT_EQ(config->opts.flash_attn, "auto");
  EXPECT_EQ(config->opts.kv_cache_type, "f16");

  // Not checked against the catalog: "b" is in none.
  Json args = Json{{"model", "b"}, {"opts", Json{{"ctxSize", 2048}, {"flashAttn", "on"}, {"kvCacheType", "q8_0"}}}};
  EXPECT_EQ(call_answer(app, "edge_inference_set_config", args), Json(nullptr));
  config = edge::edge_inference_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->model, "b");
  EXPECT_EQ(config->opts.ctx_size, 2048u);
  EXPECT_EQ(config->opts.kv_cache_type, "q8_0");

  // With no server cached the unload still clears the configuration.
  EXPECT_EQ(call_answer(app, "inference_unload", Json::object()), Json(nullptr));
  EXPECT_FALSE(edge::edge_inference_config());
}

// Each of the three cases answers null without starting anything. "gone" has a 64-character hash
// and size 10, but no file exists under models, so it is not downloaded.
TEST(InferenceWarmup, UnknownOrMissingModelsAnswerNullAndStartNothing) {
  LlamaScope scope(real_llama_server());
  auto app = FakeApp::create();
  // No data folder, then an id outside the catalog, then a catalog model not downloaded.
  EXPECT_EQ(call_answer(app, "inference_warmup", Json{{"id", "tiny"}}), Json(nullptr));
  TinyCatalog catalog(*app);
  EXPECT_EQ(call_answer(app, "inference_warmup", Json{{"id", "nope"}}), Json(nullptr));
  auto source = app->state<commands::ModelSource>();
  source->catalog.llm_models.push_back({"gone", "Gone", "gone.gguf", "", std::string(64, 'a'), 10});
  EXPECT_EQ(call_answer(app, "inference_warmup", Json{{"id", "gone"}}), Json(nullptr));
  EXPECT_FALSE(edge::cached_llama_server());
  EXPECT_TRUE(marked_processes(scope.owner()).empty());
}

// Two warmups with identical options must reuse the same process: the same pid and exactly one
// marked process. The local handles are reset before unload, so the test holds no server reference
// of its own.
TEST(InferenceWarmup, StartsOnceForTheSameOptionsAndUnloadStopsIt) {
  LlamaScope scope(real_llama_server());
  auto app = FakeApp::create();
  TinyCatalog catalog(*app);
  Json args = Json{{"id", "tiny"}, {"opts", Json{{"ctxSize", 1024}, {"flashAttn", "auto"}, {"kvCacheType", "f16"}}}};
  ASSERT_EQ(call_answer(app, "inference_warmup", args), Json(nullptr));
  auto first = edge::cached_llama_server();
  ASSERT_TRUE(first);
  pid_t pid = first->pid();
  first.reset();
  ASSERT_EQ(call_answer(app, "inference_warmup", args), Json(nullptr));
  auto second = edge::cached_llama_server();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pid(), pid);
  second.reset();
  EXPECT_EQ(marked_processes(scope.owner()).size(), 1u);

  // A configuration is set first so that the unload can be seen to clear it as well as the cached
  // server. The process then exits asynchronously, hence the eventually.
  edge::set_edge_inference_config({"tiny", edge::default_server_opts()});
  EXPECT_EQ(call_answer(app, "inference_unload", Json::object()), Json(nullptr));
  EXPECT_FALSE(edge::cached_llama_server());
  EXPECT_FALSE(edge::edge_inference_config());
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
}

}  // namespace
}  // namespace dorv::app
