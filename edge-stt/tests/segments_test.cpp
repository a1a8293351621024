/*
 * Checks how recognizer output becomes timed words and sentence segments on the job timeline, and
 * how times are rounded to the millisecond. The output holds subword tokens with per-token start
 * times, optional durations and a plain text. A word starts at each token that carries the U+2581
 * mark. A token lasts for its given duration, or else for the gap to the next token, and the last
 * token runs to the chunk end but at most 0.5 s. Segments close after sentence punctuation, are
 * numbered from 0 and are shifted by the chunk start. Output without usable timestamps falls back
 * to one untimed segment spanning the whole chunk.
 */
#include "dorv/stt/segments.hpp"

#include <gtest/gtest.h>

namespace dorv::stt {
namespace {

const std::string kMark = "\xE2\x96\x81";  // U+2581

// Builds an output from parallel token and timestamp lists; the text is left empty unless a case
// needs the plain transcript.
RecognitionOutput tokens_at(std::vector<std::string> tokens, std::vector<float> timestamps,
                            std::string text = "") {
  RecognitionOutput out;
  out.text = std::move(text);
  out.tokens = std::move(tokens);
  out.timestamps = std::move(timestamps);
  return out;
}

// EXPECT_FLOAT_EQ allows a few ulps, so sums such as 30.0f + 0.4f match however the code orders
// its additions.
void expect_word(const Word& word, std::string_view text, float start, float end) {
  EXPECT_EQ(word.text, text);
  EXPECT_FLOAT_EQ(word.start, start) << text;
  EXPECT_FLOAT_EQ(word.end, end) << text;
}

TEST(AssembleSegments, HelloWorldComputesDurationsAndShiftsOntoTheJobTimeline) {
  auto out = tokens_at({kMark + "Hel", "lo", kMark + "world", "."}, {0.0f, 0.2f, 0.4f, 0.7f});
  // The chunk runs from 30 to 35 s and token times are relative to it, so 30 is added to each; the
  // segment then ends at 30 + 0.7 + 0.5 = 31.2.
  auto segments = assemble_segments(out, 30.0f, 35.0f);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].id, 0u);
  EXPECT_EQ(segments[0].text, "Hello world.");
  EXPECT_FLOAT_EQ(segments[0].start, 30.0f);
  EXPECT_FLOAT_EQ(segments[0].end, 31.2f);
  EXPECT_FALSE(segments[0].speaker);
  ASSERT_EQ(segments[0].words.size(), 2u);
  // The last token's duration is the rest of the chunk (4.3 s), capped at 0.5 s.
  expect_word(segments[0].words[0], "Hello", 30.0f, 30.0f + 0.4f);
  expect_word(segments[0].words[1], "world.", 30.0f + 0.4f, 30.0f + (0.7f + 0.5f));
}

TEST(AssembleSegments, GivenDurationsAreUsedAsTheyAre) {
  auto out = tokens_at({kMark + "a", kMark + "b"}, {0.5f, 1.0f});
  // Given durations bypass both the gap and the cap: b lasts the full 2.0 s, where the cap alone
  // would have ended it at 1.5.
  out.durations = {0.1f, 2.0f};
  auto segments = assemble_segments(out, 0.0f, 10.0f);
  ASSERT_EQ(segments.size(), 1u);
  expect_word(segments[0].words[0], "a", 0.5f, 0.6f);
  expect_word(segments[0].words[1], "b", 1.0f, 3.0f);
}

TEST(AssembleSegments, SpecialTokensAreSkippedButUseUpTheirTimestamp) {
  // The two bracketed tokens add no text, but they keep their slots in the timestamp list, so Hi
  // still starts at its own 0.3 rather than at 0.0.
  auto out = tokens_at({"<|en|>", "<unk>", kMark + "Hi", "!"}, {0.0f, 0.1f, 0.3f, 0.4f});
  auto segments = assemble_segments(out, 0.0f, 2.0f);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "Hi!");
  expect_word(segments[0].words[0], "Hi!", 0.3f, 0.4f + 0.5f);
}

TEST(AssembleSegments, ALoneWordMarkStartsAnEmptyWordThatTheNextTokenJoins) {
  // The bare mark at 0.2 opens the second word with no letters, so "two" takes 0.2 as its start;
  // the spaces around the mark in the last token do not reach the word text.
  auto out = tokens_at({kMark + "one", kMark, "two", " " + kMark + " three"}, {0.1f, 0.2f, 0.3f, 0.4f});
  auto segments = assemble_segments(out, 0.0f, 1.0f);
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_EQ(segments[0].words.size(), 3u);
  EXPECT_EQ(segments[0].words[1].text, "two");
  EXPECT_FLOAT_EQ(segments[0].words[1].start, 0.2f);
  EXPECT_EQ(segments[0].words[2].text, "three");
  EXPECT_EQ(segments[0].text, "one two three");
}

TEST(AssembleSegments, SentenceEndsSplitSegmentsWithoutAbbreviationHandling) {
  // A final period splits whatever precedes it, so "Dr." becomes its own segment and the second
  // one starts at 10 + 0.5.
  auto out = tokens_at({kMark + "Dr.", kMark + "Smith", kMark + "is", kMark + "here."},
                       {0.1f, 0.5f, 1.0f, 1.5f});
  auto segments = assemble_segments(out, 10.0f, 20.0f);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].text, "Dr.");
  EXPECT_EQ(segments[0].id, 0u);
  EXPECT_EQ(segments[1].text, "Smith is here.");
  EXPECT_EQ(segments[1].id, 1u);
  EXPECT_FLOAT_EQ(segments[1].start, 10.5f);
}

TEST(AssembleSegments, TextWithoutSentenceEndGivesOneSegment) {
  // A question mark closes a segment too, and trailing words with no sentence end still form a
  // last segment.
  auto out = tokens_at({kMark + "so", kMark + "what?", kMark + "no", kMark + "end"}, {0.1f, 0.2f, 0.3f, 0.4f});
  auto segments = assemble_segments(out, 0.0f, 1.0f);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].text, "so what?");
  EXPECT_EQ(segments[1].text, "no end");
}

TEST(AssembleSegments, UntimedOutputSpansTheWholeChunkOrNothing) {
  struct Case {
    std::vector<float> timestamps;
    std::string text;
    std::size_t segments;
  } cases[] = {
      {{}, "  bonjour tout le monde \n", 1},
      {{0.0f, 0.0f}, "\xE2\x80\x83 hi \xE3\x80\x80", 1},  // em space, ideographic space
      {{0.0f}, " \t\n", 0},
      {{}, "", 0},
  };
  for (const auto& c : cases) {
    // Each case pairs two tokens with no timestamps, a single one, or two zeros, and each takes
    // the untimed path; blank text gives no segment, and the start 12.3456 is rounded to 12.346.
    auto out = tokens_at({"x", "y"}, c.timestamps, c.text);
    auto segments = assemble_segments(out, 12.3456f, 42.0f);
    ASSERT_EQ(segments.size(), c.segments) << c.text;
    if (c.segments == 0) continue;
    EXPECT_TRUE(segments[0].words.empty());
    EXPECT_FLOAT_EQ(segments[0].start, 12.346f);
    EXPECT_FLOAT_EQ(segments[0].end, 42.0f);
    EXPECT_NE(segments[0].text.front(), ' ');
    EXPECT_NE(segments[0].text.back(), ' ');
  }
  // With no tokens at all, em and ideographic spaces are trimmed just like ASCII ones.
  EXPECT_EQ(assemble_segments(tokens_at({}, {}, "\xE2\x80\x83 hi \xE3\x80\x80"), 0.0f, 1.0f)[0].text, "hi");
}

TEST(AssembleSegments, NegativeGapsGiveZeroDurations) {
  auto out = tokens_at({kMark + "a", kMark + "b"}, {0.9f, 0.4f});
  auto segments = assemble_segments(out, 0.0f, 0.5f);
  ASSERT_EQ(segments.size(), 1u);
  expect_word(segments[0].words[0], "a", 0.9f, 0.9f);
  expect_word(segments[0].words[1], "b", 0.4f, 0.5f);
}

TEST(RoundMs, RoundsToTheMillisecondWithHalvesAwayFromZero) {
  struct Case {
    float in, out;
  } cases[] = {
      {0.0025f, 0.003f},  {-0.0025f, -0.003f}, {1.2344f, 1.234f}, {1.2346f, 1.235f},
      {30.0f, 30.0f},     {0.0004f, 0.0f},     {-0.0f, -0.0f},    {3599.9995f, 3600.0f},
      // The product is taken in 32-bit floats: 2.0005f × 1000 is exactly 2000.5, while
      // 1.0005f × 1000 is 1000.49994.
      {0.0005f, 0.001f},  {2.0005f, 2.001f},   {1.0005f, 1.0f},
  };
  // Among the cases, 0.0025 rounds to 0.003 and its negative mirrors it, 0.0004 drops to 0, and
  // 3599.9995 carries into 3600.
  for (const auto& c : cases) EXPECT_FLOAT_EQ(round_ms(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace dorv::stt
