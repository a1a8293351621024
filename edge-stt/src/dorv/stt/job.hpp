// The transcript records a transcription job keeps: words with their times, grouped into
// segments. The rest of the job record (chunks, status, parameters) joins them here.
//
// Times are seconds on the job's audio timeline as 32-bit floats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dorv::stt {

struct Word {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;

  bool operator==(const Word&) const = default;
};

struct Segment {
  std::uint64_t id = 0;  // position in its list
  float start = 0.0f;    // rounded to the millisecond
  float end = 0.0f;
  std::string text;
  std::optional<std::string> speaker;  // a label, once speakers are attributed
  std::vector<Word> words;             // possibly empty

  bool operator==(const Segment&) const = default;
};

}  // namespace dorv::stt
