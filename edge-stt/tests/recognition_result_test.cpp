/*
 * Tests parse_recognition_result, which reads a recognizer's JSON result into text, tokens,
 * timestamps and durations. The boolean selects the streaming form instead of the offline one.
 * Accepted inputs are checked field by field, and a table of bad inputs must each be refused.
 */
#include <gtest/gtest.h>

#include "dorv/stt/recognizer.hpp"

namespace dorv::stt {
namespace {

TEST(RecognitionResult, OfflineFormReadsTextTokensTimesAndIgnoresOtherKeys) {
  // Keys such as lang, emotion, words and ys_log_probs are skipped; only the four read fields are
  // compared.
  auto out = parse_recognition_result(
      R"({"lang":"<|en|>","emotion":"","event":"","text":"Hello world.","timestamps":[0,0.16,0.4],)"
      R"("durations":[0.08,0.08,0.24],"tokens":[" Hel","lo"," world"],"words":[],"ys_log_probs":[]})",
      false);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text, "Hello world.");
  // Token strings keep their leading spaces exactly as given.
  EXPECT_EQ(out->tokens, (std::vector<std::string>{" Hel", "lo", " world"}));
  EXPECT_EQ(out->timestamps, (std::vector<float>{0.0f, 0.16f, 0.4f}));
  EXPECT_EQ(out->durations, (std::vector<float>{0.08f, 0.08f, 0.24f}));
}

// The streaming form must carry is_final as a boolean, even when it is false, and it has no
// durations, so that vector stays empty.
TEST(RecognitionResult, StreamingFormNeedsIsFinalAndHasNoDurations) {
  auto out = parse_recognition_result(
      R"({"text":"hi","tokens":["hi"],"timestamps":[0.5],"ys_probs":[],"lm_probs":[],)"
      R"("context_scores":[],"segment":0,"words":[],"start_time":0.00,"is_final":false,"is_eof":true})",
      true);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text, "hi");
  EXPECT_EQ(out->timestamps, (std::vector<float>{0.5f}));
  EXPECT_TRUE(out->durations.empty());
}

// Missing or null timestamps and durations give empty vectors; text and tokens are still required.
TEST(RecognitionResult, OptionalTimesMayBeAbsentOrNull) {
  auto out = parse_recognition_result(R"({"text":"","tokens":[],"durations":null})", false);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->timestamps.empty());
  EXPECT_TRUE(out->durations.empty());
}

TEST(RecognitionResult, InvalidUtf8IsReplaced) {
  // Each byte that is not valid UTF-8 becomes the three-byte replacement character, in both text
  // and tokens.
  auto out = parse_recognition_result("{\"text\":\"caf\xE9\",\"tokens\":[\"\xFF\"]}", false);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text, "caf\xEF\xBF\xBD");
  EXPECT_EQ(out->tokens[0], "\xEF\xBF\xBD");
}

TEST(RecognitionResult, RefusesWhatItCannotTrust) {
  struct Case {
    const char* json;
    bool streaming;
  } cases[] = {
      {R"({"text":"a"})", false},                                     // no tokens
      {R"({"tokens":[]})", false},                                    // no text
      {R"({"text":"a","tokens":[],"text":"b"})", false},              // duplicate key
      {R"({"text":"a","tokens":["x"],"tokens":["y"]})", true},        // duplicate key
      {R"({"text":1,"tokens":[]})", false},                           // wrong types
      {R"({"text":"a","tokens":[1]})", false},
      {R"({"text":"a","tokens":"a"})", false},
      {R"({"text":"a","tokens":[],"timestamps":["0"]})", false},
      {R"({"text":"a","tokens":[],"durations":{}})", false},
      {R"({"text":"a","tokens":[]})", true},                          // no is_final
      {R"({"text":"a","tokens":[],"is_final":1})", true},
      {R"({"text":"a","tokens":[],"is_final":true,"segment":1.5})", true},
      {R"({"text":"a","tokens":[],"is_final":true,"start_time":"0"})", true},
      {R"(["text"])", false},
      {R"({"text":"a","tokens":[])", false},                          // cut short
      {"", false},
  };
  // A failed parse tests false; the JSON is streamed into the message so a failing case names
  // itself.
  for (const auto& c : cases) EXPECT_FALSE(parse_recognition_result(c.json, c.streaming)) << c.json;
}

}  // namespace
}  // namespace dorv::stt
