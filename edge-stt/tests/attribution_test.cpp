// Speaker attribution: the best speaker of a span, and segments split and folded by speaker
// runs.
#include <gtest/gtest.h>

#include "dorv/stt/attribution.hpp"

namespace dorv::stt {
namespace {

using Turns = std::vector<DiarizationTurn>;

// Builds an input segment whose text is its words joined by single spaces, with id 9 and no
// speaker. Every expected output is numbered from 0, so the input id never carries over into the
// result.
Segment with_words(float start, float end, std::vector<Word> words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w.text;
  return Segment{9, start, end, text, std::nullopt, std::move(words)};
}

// Builds an expected output segment with an explicit id and speaker and an empty word list, so
// each case states exactly the text and times that attribution should produce.
Segment out(std::uint64_t id, float start, float end, std::string text, std::string speaker) {
  return Segment{id, start, end, std::move(text), std::move(speaker), {}};
}

TEST(Attribution, BestSpeakerSumsOverlapsAndKeepsTheFirstOnTies) {
  const Turns turns = {{0, 5, "A"}, {5, 10, "B"}, {10, 11, "A"}, {20, 21, "C"}, {21, 22, "D"}};
  struct Case {
    float a, b;
    std::optional<std::string> expected;
  } cases[] = {
      {1, 2, "A"},
      {4.8f, 5.3f, "B"},     // 0.2 s of A, 0.3 s of B
      {4.5f, 5.5f, "A"},     // equal: the label seen first
      {9.5f, 10.6f, "A"},    // B 0.5 s; A 0.6 s, only from its second turn
      {8.0f, 10.6f, "B"},
      {20.5f, 21.5f, "C"},   // tie between turns of two labels
      {5, 5, std::nullopt},  // empty span
      {12, 19, std::nullopt},
      {11, 12, std::nullopt},  // touching is no overlap
  };
  // The span is streamed into the failure message so a failing row can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(best_speaker(turns, c.a, c.b), c.expected) << c.a << "-" << c.b;
}

// In the first case "two" (4.8 to 5.3) has 0.2 s of SPEAKER_00 and 0.3 s of SPEAKER_01, so the
// split falls before it and the second segment starts at 4.8 s. The speakers list is not in order
// of first appearance: in the no-overlap case Z is met first, yet SPEAKER_00 is listed first.
TEST(Attribution, SegmentsAreSplitAndFoldedBySpeakerRuns) {
  const Turns two = {{0, 5, "SPEAKER_00"}, {5, 10, "SPEAKER_01"}};
  struct Case {
    const char* name;
    Turns turns;
    std::vector<Segment> in;
    std::vector<Segment> expected;
    std::vector<std::string> speakers;
  } cases[] = {
      {"a change of speaker splits the segment",
       two,
       {with_words(1, 7, {{"one", 1, 2}, {"two", 4.8f, 5.3f}, {"three", 6, 7}})},
       {out(0, 1, 2, "one", "SPEAKER_00"), out(1, 4.8f, 7, "two three", "SPEAKER_01")},
       {"SPEAKER_00", "SPEAKER_01"}},
      {"a short run inside a long one is folded into the run before it",
       {{0, 3, "A"}, {3, 3.3f, "B"}, {3.3f, 9, "A"}},
       {with_words(0, 6, {{"a", 0.5f, 2}, {"b", 3.0f, 3.3f}, {"c", 3.5f, 6}})},
       {out(0, 0.5f, 6, "a b c", "A")},
       {"A"}},
      {"a short opening run joins the first long run",
       {{0, 1, "A"}, {1, 5, "B"}},
       {with_words(0.7f, 3, {{"hi", 0.7f, 0.9f}, {"there", 1, 3}})},
       {out(0, 0.7f, 3, "hi there", "B")},
       {"B"}},
      {"only short runs: one run labelled by its whole span",
       {{0, 0.2f, "A"}, {0.2f, 0.5f, "B"}},
       {with_words(0, 0.6f, {{"x", 0, 0.2f}, {"y", 0.2f, 0.45f}})},
       {out(0, 0, 0.45f, "x y", "B")},
       {"B"}},
      {"words before the first labelled word take its label; gaps take the previous",
       {{2, 3, "A"}, {5, 6, "B"}},
       {with_words(0, 8, {{"a", 0, 1}, {"b", 2, 3}, {"c", 3.5f, 4.5f}, {"d", 5, 6}, {"e", 7, 8}})},
       {out(0, 0, 4.5f, "a b c", "A"), out(1, 5, 8, "d e", "B")},
       {"A", "B"}},
      {"no word overlaps: the segment by its span, else SPEAKER_00",
       {{20, 30, "Z"}},
       {with_words(19, 21, {{"far", 0, 1}}), Segment{0, 40, 41, "lone", std::nullopt, {}},
        Segment{0, 25, 26, "inside", std::nullopt, {}}},
       {out(0, 19, 21, "far", "Z"), out(1, 40, 41, "lone", "SPEAKER_00"), out(2, 25, 26, "inside", "Z")},
       {"SPEAKER_00", "Z"}},
      {"a long run of the kept label extends it; times are rounded to the millisecond",
       {{0, 10, "A"}, {2, 2.2f, "B"}, {2.2f, 2.21f, "B"}},
       {with_words(0, 9, {{"a", 0.10004f, 1.5f}, {"b", 2.0f, 2.2f}, {"c", 2.3f, 8.99961f}})},
       {out(0, 0.1f, 9.0f, "a b c", "A")},
       {"A"}},
  };
  // Both the attributed segments and the collected speaker list are compared, each tagged with the
  // case name.
  for (const auto& c : cases) {
    auto result = attribute_speakers(c.in, c.turns);
    EXPECT_EQ(result.segments, c.expected) << c.name;
    EXPECT_EQ(result.speakers, c.speakers) << c.name;
  }
}

}  // namespace
}  // namespace dorv::stt
