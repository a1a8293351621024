// Streaming chat and the one-off completion over HTTP: the real server for streaming with
// usage, the key, a real context overflow and a dead server; the fake for reasoning and
// tool-call fragments, error chunks, the exact request body and a server that ignores SIGTERM.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/llama/chat.hpp"
#include "dorv/edge/llama/runtime.hpp"
#include "dorv/edge/llama/testing/llama_fixture.hpp"

namespace dorv::edge {
namespace {

namespace fs = std::filesystem;
namespace se = stream_event;
using namespace dorv::edge::testing;
using dorv::testing::TempDir;

// Only the context size varies between the tests' requests; the other two options stay at "auto"
// and "f16", which the server tests show add no cache-type flags to the command line.
ServerOpts ctx(std::uint32_t size) { return ServerOpts{size, "auto", "f16"}; }
// One user message in the shape the recorded request bodies below show verbatim: role first, then
// content.
Json user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }

// What one streamed request produced: the events the callback saw, in order, and the call's own
// result. A test can then check both the events delivered before a failure and the error that
// ended it.
struct Collected {
  std::vector<StreamEvent> events;
  std::expected<void, LlamaError> result;
};

// Runs llama_stream_chat to its end and appends each event through a by-reference capture. This
// holds only because the call returns before collected is returned. The timings default to
// test_timings(); the read-timeout test passes its own.
Collected stream(const ChatRequest& request, const LlamaTimings& timings = test_timings()) {
  Collected collected;
  collected.result = llama_stream_chat(request, [&](const StreamEvent& event) { collected.events.push_back(event); },
                                       timings);
  return collected;
}

// The fake server's script and request record, in a private folder, named in the environment
// its child inherits.
class FakeScript {
 public:
  // Members are built in declaration order, so dir_ exists before the two paths are taken from it,
  // and both paths exist before the overrides name them.
  explicit FakeScript(const Json& script)
      : script_path_(dir_.path() / "script.json"),
        record_path_(dir_.path() / "record.jsonl"),
        script_env_("FAKE_LLAMA_SCRIPT", script_path_.string()),
        record_env_("FAKE_LLAMA_RECORD", record_path_.string()) {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // any request can start a fake that reads it.
    std::ofstream(script_path_) << script.dump();
  }
  // A fake reads the script named when it started: the cached one goes with its script.
  ~FakeScript() { llama_unload_server(); }
  // Returns the record's lines, one parsed JSON object each, in the order the fake appended them.
  // The record grows across every request made while this script lives, so a second request is
  // at(1). It comes back empty while nothing has been recorded, because a failed ifstream ends the
  // getline loop at once.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream file(record_path_);
    for (std::string line; std::getline(file, line);) out.push_back(Json::parse(line));
    return out;
  }

 private:
  // dir_ must stay declared first: the paths and overrides below are initialized from it and
  // destroyed before it.
  TempDir dir_;
  fs::path script_path_, record_path_;
  EnvOverride script_env_, record_env_;
};

// Makes one chunk per payload in the server-sent events form "data: <payload>" plus a blank line,
// under status 200. For example, sse({"[DONE]"}) gives {"status":200,"chunks":["data:
// [DONE]\n\n"]}.
Json sse(std::initializer_list<const char*> payloads) {
  Json chunks = Json::array();
  for (const char* payload : payloads) chunks.push_back(std::string("data: ") + payload + "\n\n");
  return Json{{"status", 200}, {"chunks", chunks}};
}

// max_tokens is 24 and thinking is off. Apart from the last event, the test expects only non-empty
// tokens, and the final Done carries usage counts bounded by that 24.
TEST(LlamaChat, RealServerStreamsTokensAndUsage) {
  LlamaScope scope(real_llama_server());
  auto collected = stream({tiny_model(), ctx(512), {user("Tell me a story.")}, std::nullopt, 24, false});
  ASSERT_TRUE(collected.result) << collected.result.error().message;
  ASSERT_GE(collected.events.size(), 2u);
  std::size_t tokens = 0;
  // Stops one short of the end so the last event, which must be Done, is not taken for a token.
  // The size check above guarantees at least one token slot.
  for (std::size_t i = 0; i + 1 < collected.events.size(); ++i) {
    ASSERT_TRUE(std::holds_alternative<se::Token>(collected.events[i])) << i;
    EXPECT_FALSE(std::get<se::Token>(collected.events[i]).text.empty());
    ++tokens;
  }
  const auto* done = std::get_if<se::Done>(&collected.events.back());
  ASSERT_NE(done, nullptr);
  // Both counts are optional in Done, so both must be present before they are dereferenced below.
  ASSERT_TRUE(done->prompt_tokens && done->completion_tokens);
  EXPECT_GT(*done->prompt_tokens, 0u);
  EXPECT_GT(*done->completion_tokens, 0u);
  EXPECT_LE(*done->completion_tokens, 24u);
  EXPECT_GT(tokens, 0u);
}

TEST(LlamaChat, RealServerErrorsMapToTheirTexts) {
  LlamaScope scope(real_llama_server());
  // The smallest context llama-server takes is 256 tokens: a longer prompt overflows it.
  std::string long_prompt;
  // Builds 400 distinct words, "word0 " through "word399 ", as a prompt that does not fit the
  // 256-token context.
  for (int i = 0; i < 400; ++i) long_prompt += "word" + std::to_string(i) + " ";
  auto overflow = stream({tiny_model(), ctx(256), {user(long_prompt)}, std::nullopt, 8, false});
  ASSERT_FALSE(overflow.result);
  // The message is the HTTP status followed by the server's JSON body. Only this overflow also
  // gets the code "context_overflow". No event arrives because the failure comes before any
  // stream.
  EXPECT_TRUE(overflow.result.error().message.starts_with("llama-server returned 400: {")) << overflow.result.error().message;
  EXPECT_EQ(overflow.result.error().code, "context_overflow");
  EXPECT_TRUE(overflow.events.empty());

  // Messages the server refuses: its own 4xx answer, without a code.
  auto refused = stream({tiny_model(), ctx(256), {Json{{"role", "nobody"}}}, std::nullopt, 8, false});
  ASSERT_FALSE(refused.result);
  // Only the leading 4 of the status is checked. Unlike the overflow, this refusal maps to no
  // code.
  EXPECT_TRUE(refused.result.error().message.starts_with("llama-server returned 4")) << refused.result.error().message;
  EXPECT_EQ(refused.result.error().code, std::nullopt);

  // Without the key: 401.
  LlamaServerRef server = cached_llama_server();
  ASSERT_NE(server, nullptr);
  // Posts straight through the cached server's agent with a wrong key, because llama_stream_chat
  // would send the right one. The body callback accepts every piece, so the request ends only on
  // the server's answer.
  auto unauthorized = server->agent().post_json(server->base_url() + "/v1/chat/completions", "wrong-key",
                                                R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":1})",
                                                [](std::string_view) { return BodyStep::Continue; });
  ASSERT_FALSE(unauthorized);
  // Turns the raw HTTP failure into the same LlamaError shape the streaming path returns, so the
  // 401 text can be compared with the others.
  LlamaError mapped = map_llama_http_error(unauthorized.error());
  EXPECT_TRUE(mapped.message.starts_with("llama-server returned 401: ")) << mapped.message;
  EXPECT_EQ(mapped.code, std::nullopt);

  // A server that died stays cached; the next request is refused by the closed port.
  server->kill_and_reap();
  // Drops this test's hold, so only the cache refers to the dead server; the request below then
  // goes to its closed port instead of starting a new child.
  server.reset();
  auto dead = stream({tiny_model(), ctx(256), {user("hi")}, std::nullopt, 8, false});
  ASSERT_FALSE(dead.result);
  EXPECT_TRUE(dead.result.error().message.starts_with("llama-server request failed: ")) << dead.result.error().message;
  EXPECT_EQ(dead.result.error().code, std::nullopt);
}

// Tool-call arguments arrive in two fragments, {"a" and :1}, joined under index 0 into {"a":1}.
// The call is emitted once, after the token that shared its chunk and before Done. Done takes its
// 11 and 3 from the usage chunk, whose choices array is empty.
TEST(LlamaChat, SendsTheBodyAndAssemblesReasoningAndToolCalls) {
  LlamaScope scope(fake_llama_server());
  FakeScript script(sse({
      R"({"choices":[{"delta":{"reasoning_content":"think"}}]})",
      R"({"choices":[{"delta":{"content":"Hi","tool_calls":[{"index":0,"id":"call_1","function":{"name":"get","arguments":"{\"a\""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
      R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":3}})",
      "[DONE]",
  }));
  // Passed through unchanged: it appears as the last key, "tools", of the recorded body.
  const Json tools = Json::parse(R"([{"type":"function","function":{"name":"get","parameters":{}}}])");
  auto collected = stream({tiny_model(), ctx(512), {user("hi")}, tools, 64, true});
  ASSERT_TRUE(collected.result) << collected.result.error().message;
  std::vector<StreamEvent> expected = {se::Reasoning{"think"}, se::Token{"Hi"}, se::ToolCall{"call_1", "get", R"({"a":1})"},
                                       se::Done{11, 3}};
  EXPECT_EQ(collected.events, expected);

  auto requests = script.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The fake recorded the Authorization header, which must carry the cached server's own key as a
  // Bearer token.
  EXPECT_EQ(requests[0]["authorization"], "Bearer " + cached_llama_server()->api_key());
  // Compared as an exact string, so key order and compact serialization both matter.
  // enable_thinking follows the request's last flag, and reasoning_format and tools come after it.
  EXPECT_EQ(requests[0]["body"],
            R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":64,"stream":true,)"
            R"("stream_options":{"include_usage":true},"chat_template_kwargs":{"enable_thinking":true},)"
            R"("reasoning_format":"deepseek","tools":[{"type":"function","function":{"name":"get","parameters":{}}}]})");

  // Without thinking and tools: neither "reasoning_format" nor "tools".
  auto plain = stream({tiny_model(), ctx(512), {user("hi")}, std::nullopt, 5, false});
  ASSERT_TRUE(plain.result);
  // The same model and options reuse the cached fake, so this second request is appended to the
  // same record.
  EXPECT_EQ(script.requests().at(1)["body"],
            R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":5,"stream":true,)"
            R"("stream_options":{"include_usage":true},"chat_template_kwargs":{"enable_thinking":false}})");
}

TEST(LlamaChat, ErrorChunksAndBrokenStreamsEndWithoutDone) {
  LlamaScope scope(fake_llama_server());
  {
    // The first chunk gives token "a" and a tool-call fragment with only an id. The error chunk
    // then ends the stream, so neither the fragment nor the later "b" becomes an event, and no
    // Done is sent.
    FakeScript script(sse({R"({"choices":[{"delta":{"content":"a","tool_calls":[{"id":"x"}]}}]})",
                           R"({"error":{"message":"slot failed"}})", R"({"choices":[{"delta":{"content":"b"}}]})"}));
    auto collected = stream({tiny_model(), ctx(512), {user("hi")}, std::nullopt, 5, false});
    ASSERT_FALSE(collected.result);
    // The error object from the chunk is embedded in the message as compact JSON.
    EXPECT_EQ(collected.result.error().message, R"(llama-server error: {"message":"slot failed"})");
    EXPECT_EQ(collected.events, std::vector<StreamEvent>{se::Token{"a"}});
  }
  {
    // A line longer than 8 KiB arrives in many pieces and is read whole; then invalid UTF-8.
    std::string long_text(20000, 'y');
    // A 200 answer with no chunks yet; the chunks below are appended by hand.
    Json script_json = sse({});
    // The first piece holds 7000 of the 20000 characters and no newline.
    script_json["chunks"].push_back("data: {\"choices\":[{\"delta\":{\"content\":\"" + long_text.substr(0, 7000));
    // The remaining 13000 characters and a single newline complete the line. The Token below holds
    // all 20000, so the pieces were joined before parsing.
    script_json["chunks"].push_back(long_text.substr(7000) + "\"}}]}\n");
    script_json["chunks"].push_back(Json{{"b64", "ZGF0YTogeyJ4Ijoi/yJ9Cg=="}});  // data: {"x":"\xff"}
    FakeScript script(script_json);
    auto collected = stream({tiny_model(), ctx(512), {user("hi")}, std::nullopt, 5, false});
    ASSERT_FALSE(collected.result);
    // The bad line fails the whole request after the long token was already delivered.
    EXPECT_EQ(collected.result.error().message, "read stream: stream did not contain valid UTF-8");
    EXPECT_EQ(collected.events, std::vector<StreamEvent>{se::Token{long_text}});
  }
  {
    // The server dies in the middle of an answer.
    Json script_json = sse({R"({"choices":[{"delta":{"content":"part"}}]})"});
    // After its chunks the fake keeps the connection open, so only the kill ends the answer.
    script_json["hang_after"] = true;
    FakeScript script(script_json);
    std::atomic<bool> got_part{false};
    // Kills only after the first event has been seen, so the server dies mid-answer rather than
    // before its head. If eventually gives up, no kill happens.
    std::jthread killer([&] {
      if (eventually([&] { return got_part.load(); })) cached_llama_server()->kill_and_reap();
    });
    std::vector<StreamEvent> events;
    auto result = llama_stream_chat({tiny_model(), ctx(512), {user("hi")}, std::nullopt, 5, false},
                                    [&](const StreamEvent& event) {
                                      events.push_back(event);
                                      got_part = true;
                                    },
                                    test_timings());
    // Joined before the checks, so the kill has finished, or was skipped, by the time the result
    // is read.
    killer.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("read stream: ")) << result.error().message;
    EXPECT_EQ(events, std::vector<StreamEvent>{se::Token{"part"}});
  }
}

// An answer that never ends its line, or an error body without end, is cut at 16 MiB: the
// request fails instead of holding ever more memory.
TEST(LlamaChat, EndlessLinesAndErrorBodiesAreCut) {
  LlamaScope scope(fake_llama_server());
  // With "repeat" at 20, about 20 MiB of 'x' arrives with no newline: more than the 16 MiB limit
  // in both cases.
  const std::string mebibyte(1024 * 1024, 'x');
  struct Case {
    const char* name;
    Json script;
    std::string expected;
  } cases[] = {
      {"a stream line", Json{{"status", 200}, {"chunks", {"data: {\"a\":\"", mebibyte}}, {"repeat", 20}},
       "read stream: a line of the stream is longer than 16 MiB"},
      {"an error body", Json{{"status", 500}, {"chunks", {mebibyte}}, {"repeat", 20}},
       "read stream: error body longer than 16 MiB"},
  };
  for (const auto& c : cases) {
    FakeScript script(c.script);
    auto collected = stream({tiny_model(), ctx(512), {user("hi")}, std::nullopt, 5, false});
    ASSERT_FALSE(collected.result) << c.name;
    EXPECT_EQ(collected.result.error().message, c.expected) << c.name;
    // The cut stream line never completed, and an error body gives no events, so nothing was
    // delivered in either case.
    EXPECT_TRUE(collected.events.empty()) << c.name;
  }
}

TEST(LlamaChat, SilenceEndsTheRequestAtTheReadTimeout) {
  LlamaScope scope(fake_llama_server());
  Json script_json = sse({R"({"choices":[{"delta":{"content":"then nothing"}}]})"});
  script_json["hang_after"] = true;
  FakeScript script(script_json);
  LlamaTimings timings = test_timings();
  // One second of silence after "then nothing" should end the request with a read-stream error.
  timings.agent.read_timeout = std::chrono::seconds(1);
  auto collected = stream({tiny_model(), ctx(512), {user("hi")}, std::nullopt, 5, false}, timings);
  // A run whose time-out passed before the answer's head had come (a slow start on a loaded
  // machine) shows nothing about silence in the stream: run it again, with more time.
  for (int attempt = 0; attempt < 5 && !collected.result && !collected.result.error().message.starts_with("read stream: ");
       ++attempt) {
    timings.agent.read_timeout *= 2;
    collected = stream({tiny_model(), ctx(512), {user("hi")}, std::nullopt, 5, false}, timings);
  }
  ASSERT_FALSE(collected.result);
  EXPECT_TRUE(collected.result.error().message.starts_with("read stream: ")) << collected.result.error().message;
}

TEST(LlamaCompleteTask, AnswersAndAlwaysStopsItsServer) {
  {
    LlamaScope scope(real_llama_server());
    auto answer = llama_complete_task(tiny_model(), "Say hello.", test_timings());
    ASSERT_TRUE(answer) << answer.error();
    // The one-off server is gone once the call returns, and it was never put in the cache.
    EXPECT_TRUE(marked_processes(scope.owner()).empty());
    EXPECT_EQ(cached_llama_server(), nullptr) << "the one-off server is not the cached one";
  }
  {
    LlamaScope scope(fake_llama_server());
    FakeScript script(Json{{"status", 500}, {"chunks", {R"({"error":{"code":500,"message":"boom"}})"}}});
    auto answer = llama_complete_task(tiny_model(), "hi", test_timings());
    ASSERT_FALSE(answer);
    // A non-200 answer gives "llama-server returned 500: " followed by the body verbatim.
    EXPECT_EQ(answer.error(), R"(llama-server returned 500: {"error":{"code":500,"message":"boom"}})");
    // Unlike the chat body, this one is not streamed, asks for no usage options, fixes max_tokens
    // at 128 and keeps thinking off.
    EXPECT_EQ(script.requests().at(0)["body"],
              R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":128,"stream":false,)"
              R"("chat_template_kwargs":{"enable_thinking":false}})");
    EXPECT_TRUE(marked_processes(scope.owner()).empty());
  }
  {
    LlamaScope scope(fake_llama_server());
    FakeScript script(Json{{"status", 200}, {"chunks", {R"({"choices":[{"message":{"content":7}}]})"}}});
    // content is a number rather than a string, so the whole body is echoed as an unexpected
    // shape.
    EXPECT_EQ(llama_complete_task(tiny_model(), "hi", test_timings()).error(),
              R"(unexpected completion shape: {"choices":[{"message":{"content":7}}]})");
    // Each call starts its own server, which reads the script named in the environment at start.
    // This second script therefore applies to the next call while the first FakeScript still
    // lives.
    FakeScript not_json(Json{{"status", 200}, {"chunks", {"no"}}});
    EXPECT_TRUE(llama_complete_task(tiny_model(), "hi", test_timings()).error().starts_with("decode completion JSON: "));
  }
}

TEST(LlamaCompleteTask, AServerIgnoringSigtermIsKilledAfterTheGrace) {
  LlamaScope scope(fake_llama_server());
  // This mode makes the fake ignore SIGTERM, so only the kill after the grace can end it.
  EnvOverride mode("FAKE_LLAMA_MODE", "ignore_sigterm");
  FakeScript script(Json{{"status", 200}, {"chunks", {R"({"choices":[{"message":{"content":"ok"}}]})"}}});
  dorv::testing::LogCapture capture({"dorv_edge_core::llama::runtime"});
  LlamaTimings timings = test_timings();
  // Shortens the wait between SIGTERM and the kill; the answer itself still comes back as "ok".
  timings.shutdown_grace = std::chrono::milliseconds(500);
  auto answer = llama_complete_task(tiny_model(), "hi", timings);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "ok");
  EXPECT_TRUE(marked_processes(scope.owner()).empty());
  bool warned = false;
  for (const auto& line : capture.lines()) {
    // Any one warn-level line with this prefix is enough; the other captured lines do not matter.
    warned |= line.level == spdlog::level::warn && line.text.starts_with("llama-server shutdown: ");
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace dorv::edge
