// The server-sent-event reader of streaming chat: a table of bodies, each fed whole, byte by
// byte and in two halves, so a line split anywhere reads the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorv/common/testing/log_capture.hpp"
#include "dorv/edge/llama/chat_stream.hpp"

namespace dorv::edge {
namespace {

namespace se = stream_event;

// The defaulted == compares the events in order and the error, so an extra, missing or reordered
// event fails the case.
struct Outcome {
  std::vector<StreamEvent> events;
  std::optional<LlamaError> error;
  bool operator==(const Outcome&) const = default;
};

// gtest finds this through argument lookup and uses it to print an Outcome when a comparison
// fails. A Done prints "-" for each count that is absent.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  for (const auto& event : outcome.events) {
    std::visit(
        [out](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, se::Token>) *out << "Token(" << e.text << ") ";
          if constexpr (std::is_same_v<E, se::Reasoning>) *out << "Reasoning(" << e.text << ") ";
          if constexpr (std::is_same_v<E, se::ToolCall>) *out << "ToolCall(" << e.id << "," << e.name << "," << e.arguments << ") ";
          if constexpr (std::is_same_v<E, se::Done>)
            *out << "Done(" << (e.prompt_tokens ? std::to_string(*e.prompt_tokens) : "-") << ","
                 << (e.completion_tokens ? std::to_string(*e.completion_tokens) : "-") << ") ";
        },
        event);
  }
  if (outcome.error) *out << "error: " << outcome.error->message;
}

// Feeds `body` in pieces of `piece` bytes (0: whole) and finishes.
Outcome read_body(const std::string& body, std::size_t piece) {
  // The reader's callback fills `outcome.events` as lines are fed, and finish() adds the error, if
  // any.
  Outcome outcome;
  ChatStreamReader reader([&](const StreamEvent& event) { outcome.events.push_back(event); });
  // A piece of size+1 makes the first substr take the whole body. For an empty body the loop does
  // not run, and only finish() is called.
  if (piece == 0) piece = body.size() + 1;
  // Example: a 10-byte body in pieces of 4 is fed as bytes 0–3, 4–7 and 8–9, because substr clips
  // the last piece.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // A Stop ends the feeding early, but finish() is still called below.
    if (reader.feed(std::string_view(body).substr(at, piece)) == BodyStep::Stop) break;
  }
  auto finished = reader.finish();
  if (!finished) outcome.error = finished.error();
  return outcome;
}

// Ends the line with a single "\n". A case adds another "\n" to put a blank line into the body.
std::string data(const std::string& payload) { return "data: " + payload + "\n"; }

TEST(ChatStreamReader, TurnsEventLinesIntoStreamEvents) {
  const std::string long_text(9000, 'x');  // longer than the 8 KiB read buffer
  struct Case {
    const char* name;
    std::string body;
    Outcome expected;
  };
  // The expected results bear out several rules. A completion count of 4294967296000 reads as
  // 4294967295 and a negative count reads as 0. Tool calls come out ordered by index, after every
  // token. An error stops everything that was still held back.
  const Case cases[] = {
      {"tokens, usage and the end marker",
       data(R"({"choices":[{"delta":{"content":"Hel"}}]})") + "\n" + data(R"({"choices":[{"delta":{"content":"lo"}}]})") +
           data(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})") + data("[DONE]"),
       {{se::Token{"Hel"}, se::Token{"lo"}, se::Done{7, 2}}, std::nullopt}},
      {"no end marker still finishes, without usage both counts are absent",
       data(R"({"choices":[{"delta":{"content":"a"}}]})"),
       {{se::Token{"a"}, se::Done{}}, std::nullopt}},
      {"CRLF lines and a last line without a newline",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}",
       {{se::Token{"a"}, se::Token{"b"}, se::Done{}}, std::nullopt}},
      {"[DONE] with a space is not the end marker: skipped, the stream goes on",
       data("[DONE] ") + data(R"({"choices":[{"delta":{"content":"more"}}]})"),
       {{se::Token{"more"}, se::Done{}}, std::nullopt}},
      {"nothing after the end marker is read",
       data("[DONE]") + data(R"({"choices":[{"delta":{"content":"late"}}]})"),
       {{se::Done{}}, std::nullopt}},
      {"other lines are ignored: comments, events, data without the space, non-objects",
       ": keep-alive\nevent: message\ndata:{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n" + data("[1,2]") +
           data("not json") + data(R"({"choices":[{"delta":{"content":""}}]})"),
       {{se::Done{}}, std::nullopt}},
      {"content before reasoning in one chunk",
       data(R"({"choices":[{"delta":{"content":"A","reasoning_content":"R"}}]})"),
       {{se::Token{"A"}, se::Reasoning{"R"}, se::Done{}}, std::nullopt}},
      {"tool-call fragments merge by index, sent in index order, an empty id keeps the earlier one",
       data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"second","arguments":"{"}}]}}]})") +
           data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"first","arguments":"{\"x\""}}]}}]})") +
           data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"arguments":":1}"}}]}}]})") +
           data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"}"}}]}}]})"),
       {{se::ToolCall{"a", "first", R"({"x":1})"}, se::ToolCall{"b", "second", "{}"}, se::Done{}}, std::nullopt}},
      {"fragments without an index, or with one past the signed range, all go to index 0",
       data(R"({"choices":[{"delta":{"tool_calls":[{"id":"c","function":{"name":"n","arguments":"["}}]}}]})") +
           data(R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615,"function":{"arguments":"]"}}]}}]})"),
       {{se::ToolCall{"c", "n", "[]"}, se::Done{}}, std::nullopt}},
      {"a later usage replaces the earlier, bad counts read 0, huge counts saturate",
       data(R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})") +
           data(R"({"usage":{"prompt_tokens":-3,"completion_tokens":4294967296000}})"),
       {{se::Done{0, 4294967295u}}, std::nullopt}},
      {"error null is not an error", data(R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})"),
       {{se::Token{"ok"}, se::Done{}}, std::nullopt}},
      {"an error string fails the stream in JSON quotes; no tool call or Done follows",
       data(R"({"choices":[{"delta":{"content":"x","tool_calls":[{"id":"t"}]}}]})") + data(R"({"error":"boom"})"),
       {{se::Token{"x"}}, LlamaError{R"(llama-server error: "boom")", std::nullopt}}},
      {"an error object as compact JSON",
       data(R"({"error": {"code": 500, "message": "bad"}})"),
       {{}, LlamaError{R"(llama-server error: {"code":500,"message":"bad"})", std::nullopt}}},
      {"invalid UTF-8 fails the read",
       data(R"({"choices":[{"delta":{"content":"a"}}]})") + "data: \xff\xfe\n" + data(R"({"choices":[{"delta":{"content":"b"}}]})"),
       {{se::Token{"a"}}, LlamaError{"read stream: stream did not contain valid UTF-8", std::nullopt}}},
      {"a line longer than the read buffer is read whole",
       data(R"({"choices":[{"delta":{"content":")" + long_text + R"("}}]})"),
       {{se::Token{long_text}, se::Done{}}, std::nullopt}},
      {"multi-byte text split across reads", data(R"({"choices":[{"delta":{"content":"żółw 🐢"}}]})"),
       {{se::Token{"żółw 🐢"}, se::Done{}}, std::nullopt}},
      {"an empty body", "", {{se::Done{}}, std::nullopt}},
  };
  for (const auto& c : cases) {
    // The three sizes are whole, byte by byte and two halves. For example, a 9-byte body is fed as
    // 5 bytes and then 4.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, c.body.size() / 2 + 1}) {
      EXPECT_EQ(read_body(c.body, piece), c.expected) << c.name << " (pieces of " << piece << ")";
    }
  }
}

TEST(ChatStreamReader, LogsSkippedChunksAtDebug) {
  auto logger = log::logger("dorv_edge_core::llama::server");
  auto level = logger->level();
  // The level is raised so the debug line is emitted at all.
  logger->set_level(spdlog::level::debug);
  testing::LogCapture capture({"dorv_edge_core::llama::server"});
  // The body "{oops" is not valid JSON, so it is the single chunk that gets skipped and logged.
  read_body(data("{oops"), 0);
  // The old level is restored before the assertions, because a failing ASSERT returns early and
  // would otherwise leave the level raised.
  logger->set_level(level);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::debug);
  EXPECT_TRUE(lines[0].text.starts_with("llama stream: skipping unparseable SSE chunk: ")) << lines[0].text;
}

TEST(ChatStreamReader, AFailureFromOutsideSendsNothingMore) {
  std::vector<StreamEvent> events;
  ChatStreamReader reader([&](const StreamEvent& event) { events.push_back(event); });
  // The tool call is held until the stream ends, so nothing has been sent at this point.
  reader.feed(data(R"({"choices":[{"delta":{"tool_calls":[{"id":"t"}]}}]})"));
  // The outside failure stops the held tool call and the Done from being sent, and finish()
  // returns this error instead.
  reader.fail(LlamaError{"read stream: reset", std::nullopt});
  auto finished = reader.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, "read stream: reset");
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace dorv::edge
