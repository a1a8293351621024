/*
 * Splits transcript segments by speaker. attribute_speakers passes each segment to
 * attribute_segment, which labels every word with best_speaker, groups equal labels into runs,
 * folds short runs into a neighbour and emits one segment per kept run. attribute_speakers then
 * numbers all output segments in order and collects their sorted distinct labels. A segment with
 * no words, or whose words no turn overlaps, stays whole under the label that best fits its full
 * span.
 */
#include "dorv/stt/attribution.hpp"

#include <algorithm>

#include "dorv/stt/segments.hpp"

namespace dorv::stt {
namespace {

// A stretch of consecutive words [first, end) that share one label.
struct Run {
  std::string label;
  std::size_t first = 0;  // word index
  std::size_t end = 0;    // index after the last word
};

std::string label_or_fallback(std::optional<std::string> label) {
  return label ? std::move(*label) : std::string(kFallbackSpeaker);
}

std::string trimmed(const std::string& text) {
  auto begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

void attribute_segment(const Segment& segment, const std::vector<DiarizationTurn>& turns, std::vector<Segment>& out) {
  auto whole = [&] {
    out.push_back(Segment{0, segment.start, segment.end, segment.text,
                          label_or_fallback(best_speaker(turns, segment.start, segment.end)), {}});
  };
  const auto& words = segment.words;
  if (words.empty()) return whole();

  std::vector<std::optional<std::string>> labels;
  labels.reserve(words.size());
  for (const auto& word : words) labels.push_back(best_speaker(turns, word.start, word.end));
  auto first_labelled = std::find_if(labels.begin(), labels.end(), [](const auto& l) { return l.has_value(); });
  if (first_labelled == labels.end()) return whole();

  // Fill the gaps: before the first labelled word from it, afterwards from the word before.
  const std::string opening = **first_labelled;
  // Filling the gaps leaves every label set: none, A, none, B becomes A, A, A, B.
  for (auto it = labels.begin(); it != first_labelled; ++it) *it = opening;
  for (std::size_t i = 1; i < labels.size(); ++i)
    if (!labels[i]) labels[i] = labels[i - 1];

  std::vector<Run> runs;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!runs.empty() && runs.back().label == *labels[i]) {
      runs.back().end = i + 1;
    } else {
      runs.push_back(Run{*labels[i], i, i + 1});
    }
  }

  // A short run joins the kept run before it. Short runs that come before any kept run are
  // remembered through `pending` and prepended to the first long run. Example: A 1.2 s, B 0.3 s, A
  // 1.0 s gives one A run over all the words, because B extends the first A and the second A then
  // merges into it.
  std::vector<Run> kept;
  std::optional<std::size_t> pending;
  for (const auto& run : runs) {
    const float duration = words[run.end - 1].end - words[run.first].start;
    if (duration < kShortestSpeakerRun) {
      if (!kept.empty()) {
        kept.back().end = run.end;
      } else if (!pending) {
        pending = run.first;
      }
      continue;
    }
    const std::size_t start = pending.value_or(run.first);
    pending.reset();
    if (!kept.empty() && kept.back().label == run.label) {
      kept.back().end = run.end;
    } else {
      kept.push_back(Run{run.label, start, run.end});
    }
  }
  // `pending` survives only when every run was short. Those words then take the label that best
  // overlaps their whole span.
  if (pending) {
    kept.push_back(Run{label_or_fallback(best_speaker(turns, words[*pending].start, words.back().end)), *pending,
                       words.size()});
  }

  for (const auto& run : kept) {
    std::string text;
    for (std::size_t i = run.first; i < run.end; ++i) {
      if (i > run.first) text += ' ';
      text += words[i].text;
    }
    // The id is set later by attribute_speakers, once all segments are collected.
    out.push_back(Segment{0, round_ms(words[run.first].start), round_ms(words[run.end - 1].end), trimmed(text),
                          run.label, {}});
  }
}

}  // namespace

std::optional<std::string> best_speaker(const std::vector<DiarizationTurn>& turns, float a, float b) {
  // Labels in the order of their first overlapping turn, with their totals.
  std::vector<std::pair<const std::string*, float>> totals;
  for (const auto& turn : turns) {
    const float overlap = std::min(b, turn.end) - std::max(a, turn.start);
    // The negated test also drops NaN overlaps and turns that only touch [a, b].
    if (!(overlap > 0.0f)) continue;
    auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return *t.first == turn.speaker; });
    if (it == totals.end()) {
      totals.emplace_back(&turn.speaker, overlap);
    } else {
      it->second += overlap;
    }
  }
  if (totals.empty()) return std::nullopt;
  auto best = totals.begin();
  // The comparison is strictly greater, so on equal totals the label met first in `turns` wins.
  for (auto it = totals.begin() + 1; it != totals.end(); ++it)
    if (it->second > best->second) best = it;
  return *best->first;
}

AttributedSegments attribute_speakers(const std::vector<Segment>& segments, const std::vector<DiarizationTurn>& turns) {
  AttributedSegments result;
  for (const auto& segment : segments) attribute_segment(segment, turns, result.segments);
  for (std::size_t i = 0; i < result.segments.size(); ++i) {
    result.segments[i].id = i;
    // Every segment from attribute_segment carries a label, falling back to kFallbackSpeaker, so
    // the dereference always has a value.
    result.speakers.push_back(*result.segments[i].speaker);
  }
  std::sort(result.speakers.begin(), result.speakers.end());
  result.speakers.erase(std::unique(result.speakers.begin(), result.speakers.end()), result.speakers.end());
  return result;
}

}  // namespace dorv::stt
