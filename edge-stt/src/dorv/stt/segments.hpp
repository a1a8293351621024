// Words and segments from one recognized chunk: sub-word tokens become words, words become
// sentence-like segments, and times move from the chunk onto the job's timeline.
//
// Pure computation on 32-bit floats; no errors.
#pragma once

#include <vector>

#include "dorv/stt/job.hpp"
#include "dorv/stt/recognizer.hpp"

namespace dorv::stt {

// round(x × 1000) / 1000 in 32-bit floats, halves away from zero.
float round_ms(float x);

// The chunk's segments in time order, ids from 0. `chunk_start_s`/`chunk_end_s` place the
// chunk on the job's timeline.
std::vector<Segment> assemble_segments(const RecognitionOutput& output, float chunk_start_s,
                                       float chunk_end_s);

}  // namespace dorv::stt
