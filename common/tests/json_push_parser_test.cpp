// The push-mode JSON reader: the events of a document do not depend on where its pieces were
// cut, strict JSON only, and errors say where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/json_push_parser.hpp"

namespace dorv {
namespace {

// Writes every event as a token, so two runs can be compared as texts.
class Trace final : public JsonEvents {
 public:
  std::string text;
  std::string stop_at_key;  // a key that makes the handler refuse

  Status begin_object() override { return add("{"); }
  Status key(std::string_view name) override {
    if (!stop_at_key.empty() && name == stop_at_key) return Err("refused key `" + std::string(name) + "`");
    return add("k:" + std::string(name));
  }
  Status end_object() override { return add("}"); }
  Status begin_array() override { return add("["); }
  Status end_array() override { return add("]"); }
  Status string(std::string_view value) override { return add("s:" + std::string(value)); }
  Status number(std::string_view value) override { return add("n:" + std::string(value)); }
  Status boolean(bool value) override { return add(value ? "true" : "false"); }
  Status null() override { return add("null"); }

 private:
  Status add(const std::string& token) {
    text += token;
    text += '|';
    return {};
  }
};

struct Outcome {
  std::string events;
  std::string error;  // empty when the document was accepted
};

// Feeds `document` in pieces of `piece` bytes (0: whole).
Outcome parse(std::string_view document, std::size_t piece = 0, std::size_t depth = 128) {
  Trace trace;
  JsonPushParser parser(trace, depth);
  Status status;
  if (piece == 0) {
    status = parser.feed(document);
  } else {
    for (std::size_t at = 0; status && at < document.size(); at += piece)
      status = parser.feed(document.substr(at, piece));
  }
  if (status) status = parser.finish();
  return Outcome{trace.text, status ? "" : status.error()};
}

TEST(JsonPushParser, PiecesCutAnywhereGiveTheSameEvents) {
  const std::string documents[] = {
      R"({"a":[1,-2.5e+3,0,true,false,null],"b":{"c":"d"},"e":[]})",
      R"(  {"esc\"aped":"tab\there \u00e9 \ud83d\ude00 \/ \\ end"}  )",
      "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
      "12345678901234567890",
      "[{},[],[[{}]],\"\",0.5]",
      "\n\r\t[\n1\n]\n",
  };
  for (const auto& document : documents) {
    const Outcome whole = parse(document);
    ASSERT_EQ(whole.error, "") << document;
    for (std::size_t piece = 1; piece <= 7; ++piece) {
      const Outcome cut = parse(document, piece);
      EXPECT_EQ(cut.error, "") << document << " in pieces of " << piece;
      EXPECT_EQ(cut.events, whole.events) << document << " in pieces of " << piece;
    }
  }
  EXPECT_EQ(parse(R"({"k":"\u00e9\ud83d\ude00"})").events, "{|k:k|s:\xC3\xA9\xF0\x9F\x98\x80|}|");
  EXPECT_EQ(parse("-0.0e-1").events, "n:-0.0e-1|");
}

TEST(JsonPushParser, RefusesWhatIsNotStrictJson) {
  struct Case {
    std::string document;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"01", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"nul1", "expected value at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone surrogate in hex escape at line 1 column 13"},
      {"\"\xC3\x28\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[\n1,\n  {", "EOF while parsing an object at line 3 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"// comment\n1", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.document).error, c.error) << c.document;
    // Cut into single bytes the error is the same fault (the position may only move within a token).
    EXPECT_NE(parse(c.document, 1).error, "") << c.document;
  }
}

TEST(JsonPushParser, DepthIsBounded) {
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse(deep).error, "");
  const std::string deeper = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse(deeper).error, "recursion limit exceeded at line 1 column 129");
  // A million openings cost no stack: refused at the limit.
  EXPECT_NE(parse(std::string(1'000'000, '[')).error.find("recursion limit"), std::string::npos);
}

TEST(JsonPushParser, HandlerErrorsStopTheParseWithTheirPosition) {
  Trace trace;
  trace.stop_at_key = "b";
  JsonPushParser parser(trace, 16);
  auto fed = parser.feed("{\"a\":1,\n \"b\":2}");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "refused key `b` at line 2 column 3");
  EXPECT_EQ(trace.text, "{|k:a|n:1|");
  // The parser stays failed.
  EXPECT_EQ(parser.feed("}").error(), fed.error());
  EXPECT_EQ(parser.finish().error(), fed.error());
}

// The finder answers for the JSON library: what it accepts the library reads, and what the
// library refuses of strict JSON (a number beyond the range of a double, wherever it stands)
// it refuses too, with the place and the reason and without the number. Numbers close to the
// edge are judged as the library judges them.
TEST(JsonPushParser, TheErrorFinderRefusesWhatTheLibraryRefuses) {
  const std::string digits400 = "1" + std::string(400, '0');
  const std::string_view numbers[] = {
      "1e400", "-1e400", "1E+400", "-0.5e999", "1.7976931348623159e308", "-1.7976931348623159e308",
      "1.7976931348623157e308", "1e308", "1e-400", "-1e-400", "0e999999", "18446744073709551616",
      "-9223372036854775809", "123.456", "0",
  };
  struct Case {
    std::string document;
    std::string number;  // what must not appear in an error
  };
  std::vector<Case> cases;
  for (auto number : numbers) {
    const std::string n(number);
    cases.push_back({n, n});
    cases.push_back({"[" + n + "]", n});
    cases.push_back({"{\"a\":{\"b\":[1,{\"c\":" + n + "}]}}", n});
    cases.push_back({"{\"a\":\n  " + n + " }", n});
  }
  cases.push_back({digits400, digits400});
  cases.push_back({"{\"big\":[-" + digits400 + "]}", digits400});
  cases.push_back({"{\"fine\":[" + digits400.substr(0, 300) + "]}", digits400.substr(0, 300)});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const bool library_reads = parse_json(c.document).has_value();
    const auto found = find_json_error(c.document, 512);
    EXPECT_EQ(!found.has_value(), library_reads) << (found ? *found : "(accepted)");
    if (found) {
      EXPECT_TRUE(found->starts_with("number out of the range of a double at line ")) << *found;
      EXPECT_EQ(found->find(c.number), std::string::npos) << *found;
    }
  }

  EXPECT_EQ(find_json_error("1e400", 512), "number out of the range of a double at line 1 column 6");
  EXPECT_EQ(find_json_error("[1,\n -1e400]", 512), "number out of the range of a double at line 2 column 2");
}

}  // namespace
}  // namespace dorv
