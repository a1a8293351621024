// Long speech signals for the transcription benches: espeak-ng sentences
// (edge-stt/tests/fixtures/make_speech_clips.sh) 0.2 s apart with a 0.6 s pause every 20 s, and
// 16-bit mono 16 kHz WAV files of them. Header-only.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dorv/common/wav.hpp"
#include "dorv/stt/audio_decode.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::bench {

inline void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

inline std::vector<float> read_clip(const std::filesystem::path& path) {
  auto reader = wav::Reader::open(path);
  if (!reader) std::exit(1);
  std::vector<std::int16_t> pcm(reader->sample_count());
  (void)reader->read(pcm);
  std::vector<float> out(pcm.size());
  std::transform(pcm.begin(), pcm.end(), out.begin(), [](std::int16_t s) { return s / 32768.0f; });
  return out;
}

// `seconds` of sentences 0.2 s apart with a 0.6 s pause every 20 s (clips made under `work`).
inline stt::MonoSignal speech(const std::filesystem::path& work, float seconds) {
  run_or_die(std::string("bash ") + ::dorv::build_tree::source_dir() + "/edge-stt/tests/fixtures/make_speech_clips.sh '" + (work / "clips").string() +
             "'");
  std::vector<std::vector<float>> clips;
  for (int i = 1; i <= 6; ++i) clips.push_back(read_clip(work / "clips" / ("clip" + std::to_string(i) + ".wav")));
  const auto total = static_cast<std::size_t>(seconds * 16000.0f);
  std::vector<float> samples;
  samples.reserve(total);
  std::size_t next = 0, pause_at = 20 * 16000;
  while (samples.size() < total) {
    const auto& clip = clips[next++ % clips.size()];
    samples.insert(samples.end(), clip.begin(), clip.end());
    const std::size_t gap = samples.size() >= pause_at ? 9600 : 3200;
    if (samples.size() >= pause_at) pause_at += 20 * 16000;
    samples.resize(samples.size() + gap, 0.0f);
  }
  samples.resize(total);
  return stt::MonoSignal{std::move(samples), seconds};
}

// The samples as 16-bit PCM (what a WAV file of them holds).
inline std::vector<std::int16_t> to_pcm16(const std::vector<float>& samples) {
  std::vector<std::int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(),
                 [](float s) { return static_cast<std::int16_t>(std::clamp(s * 32767.0f, -32768.0f, 32767.0f)); });
  return pcm;
}

inline void write_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  auto writer = wav::Writer::create(path, wav::Format{1, 16000, 16});
  if (!writer || !writer->write_header()) std::exit(1);
  if (!writer->write_samples(to_pcm16(samples)) || !writer->finalize()) std::exit(1);
}

}  // namespace dorv::bench
