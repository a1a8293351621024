/*
 * Turns one recognition result into timed segments. Tokens are glued into words at space or U+2581
 * marks. Each word's end comes from the result's durations, or from timestamp gaps capped at half
 * a second. Words are grouped into segments that close at '.', '?' or '!'. Times move from the
 * chunk onto the job timeline when a group closes, and segment bounds are rounded to milliseconds.
 * Trimming decodes UTF-8 here, so Unicode spaces are removed as well as ASCII ones.
 */
#include "dorv/stt/segments.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace dorv::stt {

namespace {

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581, the word-boundary mark
// Cap in seconds for a computed duration, so a long pause after a word does not stretch that word
// over the silence.
constexpr float kLongestComputedDuration = 0.5f;

// Decodes the code point at `text[i]`, or returns 0 with length 1 for a stray byte (never
// whitespace, so trimming stops there).
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  length = 1;
  if (b0 < 0x80) return b0;
  // Lead bytes from 0xF0 start 4 bytes, from 0xE0 start 3 and from 0xC0 start 2. A continuation
  // byte, or a sequence cut off by the end of the text, counts as stray.
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  // The lead byte keeps 7 − n payload bits, and each continuation byte adds 6 more: E2 96 81 gives
  // 2, then 0x96, then 0x2581.
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  length = n;
  return cp;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0, length = 0;
  while (i < text.size() && is_space(code_point_at(text, i, length))) i += length;
  return text.substr(i);
}

// Empty or all-space text gives an empty view.
std::string_view trim_end(std::string_view text) {
  // Walk forward, remembering where the last non-space code point ended.
  std::size_t i = 0, keep = 0, length = 0;
  while (i < text.size()) {
    bool space = is_space(code_point_at(text, i, length));
    i += length;
    if (!space) keep = i;
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_special_token(std::string_view token) {
  // Drops "<|…" markers and whole "<…>" tokens. A token that starts with "<" but does not end with
  // ">" stays as text.
  return token.starts_with("<|") || (token.starts_with("<") && token.ends_with(">"));
}

bool closes_sentence(std::string_view word) {
  // Trailing spaces are ignored, so "done. " closes a sentence; a quote after the period does not.
  std::string_view t = trim_end(word);
  return t.ends_with('.') || t.ends_with('?') || t.ends_with('!');
}

std::vector<float> word_durations(const RecognitionOutput& output, float span) {
  if (!output.durations.empty()) return output.durations;
  const auto& ts = output.timestamps;
  std::vector<float> durations(ts.size());
  for (std::size_t i = 0; i < ts.size(); ++i) {
    float next = i + 1 < ts.size() ? ts[i + 1] : span;
    durations[i] = std::clamp(next - ts[i], 0.0f, kLongestComputedDuration);
  }
  return durations;
}

// Only the segment bounds are rounded; words keep their unrounded shifted times. Callers pass only
// non-empty groups, which front() and back() need.
Segment close_group(std::vector<Word> words, float chunk_start_s, std::uint64_t id) {
  Segment segment;
  std::string joined;
  for (auto& word : words) {
    word.start += chunk_start_s;
    word.end += chunk_start_s;
    if (&word != &words.front()) joined += ' ';
    joined += word.text;
  }
  segment.id = id;
  segment.text = std::string(trim(joined));
  segment.start = round_ms(words.front().start);
  segment.end = round_ms(words.back().end);
  segment.words = std::move(words);
  return segment;
}

}  // namespace

// For example, 2.0006 becomes 2.001.
float round_ms(float x) { return std::round(x * 1000.0f) / 1000.0f; }

std::vector<Segment> assemble_segments(const RecognitionOutput& output, float chunk_start_s,
                                       float chunk_end_s) {
  std::vector<Segment> segments;
  // Untimed means no timestamp is above zero; all-zero or missing timestamps give one segment for
  // the whole chunk.
  const bool timed = std::any_of(output.timestamps.begin(), output.timestamps.end(),
                                 [](float t) { return t > 0.0f; });
  if (!timed) {
    std::string_view text = trim(output.text);
    if (!text.empty()) {
      Segment whole;
      whole.text = std::string(text);
      whole.start = round_ms(chunk_start_s);
      whole.end = round_ms(chunk_end_s);
      segments.push_back(std::move(whole));
    }
    return segments;
  }

  const std::vector<float> durations = word_durations(output, chunk_end_s - chunk_start_s);
  std::vector<Word> words;
  for (std::size_t i = 0; i < output.tokens.size(); ++i) {
    std::string_view token = output.tokens[i];
    if (is_special_token(token)) continue;
    // A token past the end of the timestamps or the durations gets 0 for the missing value.
    const float start = i < output.timestamps.size() ? output.timestamps[i] : 0.0f;
    const float end = start + (i < durations.size() ? durations[i] : 0.0f);
    // Every leading mark is stripped, so a token made only of marks becomes an empty word.
    if (token.starts_with(' ') || token.starts_with(kWordMark)) {
      while (true) {
        if (token.starts_with(' ')) token.remove_prefix(1);
        else if (token.starts_with(kWordMark)) token.remove_prefix(kWordMark.size());
        else break;
      }
      words.push_back(Word{std::string(token), start, end});
    } else if (!words.empty()) {
      // A token with no mark extends the previous word and moves its end.
      words.back().text += token;
      words.back().end = end;
    } else {
      words.push_back(Word{std::string(token), start, end});
    }
  }

  // Example: tokens "▁Hi", ".", "▁Yes" at 0.1, 0.3, 0.6 in a chunk from 10 to 11 s get durations
  // 0.2, 0.3, 0.4. That yields segment 0 "Hi." from 10.1 to 10.6 and segment 1 "Yes" from 10.6 to
  // 11.0.
  std::vector<Word> group;
  for (auto& word : words) {
    const bool closes = closes_sentence(word.text);
    group.push_back(std::move(word));
    if (closes) {
      // The id is the count of segments so far, so ids run 0, 1, 2 within the chunk.
      segments.push_back(close_group(std::move(group), chunk_start_s, segments.size()));
      group.clear();
    }
  }
  // Words after the last sentence end still form a final segment.
  if (!group.empty()) segments.push_back(close_group(std::move(group), chunk_start_s, segments.size()));
  return segments;
}

}  // namespace dorv::stt
