// Audio decoding for transcription: a whole audio file, already in memory, becomes one
// signal of 32-bit float mono samples at 16 kHz (channels averaged per frame, the rate
// converted with sherpa-onnx's linear resampler).
//
// Accepted: containers WAV, FLAC, MP3, Ogg, MP4/M4A, Matroska/WebM; codecs PCM, ADPCM, FLAC,
// MP3, AAC and Vorbis. Nothing else is probed or decoded, and the container may not open
// any other file or address (playlists and concatenation lists are refused), so hostile
// bytes can only fail with an error text. A malformed packet costs only its own samples; a
// file cut short ends at its last complete packet.
//
// A stream whose rate changes between frames (joined files) is resampled stretch by stretch,
// each from its own rate, so time is never stretched. Every rate, the track's and each
// frame's, must lie within 4 kHz to 384 kHz ("unsupported source sample rate: {}"), checked
// before any sample of that rate is kept.
//
// Memory: decoded samples are averaged into one staging block at the source rate that goes
// through the resampler whenever it fills, so beside the input the peak is about the 16 kHz
// output, never a copy of all channels. A file is read as it is decoded, never held whole. The
// output buffer reserved up front follows the container's claimed duration but is bounded by
// the input's real size, so a lying header cannot make it reserve more. Blocking: call it on
// the blocking pool.
//
// FFmpeg is opened on the first decode (ffmpeg_library.hpp); when it cannot be, every decode
// fails with "load the audio decoder: {}".
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv::stt {

inline constexpr int kTranscriptionSampleRate = 16000;

struct MonoSignal {
  std::vector<float> samples;  // mono, 16 kHz
  float duration_s = 0.0f;     // samples / 16000
};

struct DecodeOptions {
  // Largest input handed to the resampler at once; its count is a 32-bit value. Any piece
  // size gives the same output.
  std::size_t resample_piece = std::size_t{1} << 16;  // small enough to stay in cache
};

// `file_name` is used only for its extension, a hint for the format probe.
Result<MonoSignal> decode_to_mono_16k(std::span<const std::byte> bytes, std::string_view file_name,
                                      const DecodeOptions& options = {});

// The same for a file, read in pieces as it is decoded. `file_name` as above. Error
// "read {path}: {reason}" when the file cannot be opened or read.
Result<MonoSignal> decode_file_to_mono_16k(const std::filesystem::path& path, std::string_view file_name,
                                           const DecodeOptions& options = {});

// Converts mono `input` at `source_rate` to 16 kHz in pieces of at most `piece` samples (the
// last one flushes). Error "unsupported source sample rate: {}" for a rate outside 4 kHz to
// 384 kHz (linear_resampler.hpp) or one the resampler refuses.
Result<std::vector<float>> resample_to_16k(std::span<const std::span<const float>> blocks,
                                           int source_rate, std::size_t piece);

}  // namespace dorv::stt
