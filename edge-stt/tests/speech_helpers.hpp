// Test signals of real speech: espeak-ng sentences (fixtures/make_speech_clips.sh) joined by
// silences of chosen lengths, and WAV files of them.
#pragma once

#include <filesystem>
#include <vector>

#include "dorv/stt/audio_decode.hpp"

namespace dorv::stt::testing {

// The six sentence clips as 16 kHz samples, made once per test program.
const std::vector<std::vector<float>>& speech_clips();

// A signal built piece by piece.
class SpeechComposer {
 public:
  // Appends `seconds` of silence.
  SpeechComposer& silence(float seconds);
  // Appends clips in turn, `gap` seconds apart, until the signal reaches `until` seconds (the
  // last clip is cut there).
  SpeechComposer& speak_until(float until, float gap);
  // Appends zero samples up to exactly `count` samples (never shortens).
  SpeechComposer& pad_to(std::size_t count);
  float seconds() const;
  MonoSignal signal() const;

 private:
  std::vector<float> samples_;
  std::size_t next_clip_ = 0;
};

// Writes 16-bit mono 16 kHz PCM.
void write_wav16k(const std::filesystem::path& path, const std::vector<float>& samples);
// Writes 16-bit mono PCM at `rate`.
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int rate);

// For the listening model of fixtures/make_tiny_transducer.py ("tones"): a 1 kHz tone is
// heard as "low", a 3 kHz one as "high".
inline constexpr float kLowTone = 1000.0f;
inline constexpr float kHighTone = 3000.0f;
struct Tone {
  float start_s;
  float hz;
  float seconds = 0.3f;
};
// `seconds` of silence at `rate` with the tones in it (amplitude 0.5).
std::vector<float> tones_signal(int rate, float seconds, const std::vector<Tone>& tones);
// 16-bit little-endian PCM of `samples`, as a live session appends it.
std::string pcm16(const std::vector<float>& samples);
// Writes the listening model's files (encoder.onnx, decoder.onnx, joiner.onnx, tokens.txt).
void make_tones_model(const std::filesystem::path& dir);

}  // namespace dorv::stt::testing
