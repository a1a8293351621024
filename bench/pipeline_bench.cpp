// The transcription pipeline beside bare loops over the same libraries.
//
//   bench_pipeline vad       planning a 60-minute speech signal (plan_chunks, L = 30 s) beside a
//                            bare loop over sherpa-onnx's VAD functions with the same windows
//                            and draining. Goal <= 1.05x.
//   bench_pipeline pipeline  run_transcription_job on a 60-minute WAV with the tiny transducer
//                            (12 chunks of <= 300 s), less its decoding, beside a direct loop:
//                            plan, then recognize_chunk and assemble_segments per chunk (no job
//                            writes, no events). Goal <= 1.05x.
//   bench_pipeline record    the per-chunk job.json rewrite over 120 chunks of 30 s (scripted
//                            recognizer, 90 words of ~1.3 tokens each per chunk): record size and
//                            time between ChunkDone events as the record grows.
// The speech is espeak-ng sentences (edge-stt/tests/fixtures/make_speech_clips.sh) 0.2 s apart
// with a 0.6 s pause every 20 s. Medians of the given number of runs (default 3).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dorv/common/wav.hpp"
#include "dorv/stt/pipeline.hpp"
#include "dorv/stt/segments.hpp"
#include "dorv/stt/sherpa_onnx_c_api.hpp"
#include "dorv/stt/vad.hpp"

namespace fs = std::filesystem;
using namespace dorv;
using namespace dorv::stt;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kSilero = DORV_SOURCE_DIR "/.deps/silero-vad/silero_vad_v5.onnx";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::vector<float> read_clip(const fs::path& path) {
  auto reader = wav::Reader::open(path);
  if (!reader) std::exit(1);
  std::vector<std::int16_t> pcm(reader->sample_count());
  (void)reader->read(pcm);
  std::vector<float> out(pcm.size());
  std::transform(pcm.begin(), pcm.end(), out.begin(), [](std::int16_t s) { return s / 32768.0f; });
  return out;
}

// `seconds` of sentences 0.2 s apart with a 0.6 s pause every 20 s.
MonoSignal speech(const fs::path& work, float seconds) {
  run_or_die("bash " DORV_SOURCE_DIR "/edge-stt/tests/fixtures/make_speech_clips.sh '" + (work / "clips").string() + "'");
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
  return MonoSignal{std::move(samples), seconds};
}

void write_wav(const fs::path& path, const std::vector<float>& samples) {
  auto writer = wav::Writer::create(path, wav::Format{1, 16000, 16});
  if (!writer || !writer->write_header()) std::exit(1);
  std::vector<std::int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(),
                 [](float s) { return static_cast<std::int16_t>(std::clamp(s * 32767.0f, -32768.0f, 32767.0f)); });
  if (!writer->write_samples(pcm) || !writer->finalize()) std::exit(1);
}

// The bare loop: the same configuration, windows and draining, straight on the C API.
std::size_t bare_vad(const MonoSignal& signal) {
  const std::string model = kSilero.string();
  const auto config = silero_vad_config(model.c_str());
  static const SherpaOnnxVoiceActivityDetector* vad = SherpaOnnxCreateVoiceActivityDetector(&config, kVadBufferSeconds);
  std::size_t spans = 0;
  auto drain = [&] {
    while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
      if (const auto* s = SherpaOnnxVoiceActivityDetectorFront(vad)) {
        spans += s->n > 0 ? 1 : 0;
        SherpaOnnxDestroySpeechSegment(s);
      }
      SherpaOnnxVoiceActivityDetectorPop(vad);
    }
  };
  SherpaOnnxVoiceActivityDetectorReset(vad);
  for (std::size_t at = 0; at + 512 <= signal.samples.size(); at += 512) {
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, signal.samples.data() + at, 512);
    drain();
  }
  SherpaOnnxVoiceActivityDetectorFlush(vad);
  drain();
  return spans;
}

int bench_vad(const fs::path& work, int runs) {
  const auto signal = speech(work, 3600.0f);
  auto vad = create_silero_vad(kSilero);
  if (!vad) return 1;
  std::vector<double> ours, bare;
  std::size_t chunks = 0, spans = 0;
  // Alternating which goes first, so neither always runs on a warmer machine.
  for (int r = 0; r < runs; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if ((turn + r) % 2 == 0) {
        chunks = plan_chunks(signal, 30.0f, **vad).size();
        ours.push_back(ms_since(start));
      } else {
        spans = bare_vad(signal);
        bare.push_back(ms_since(start));
      }
    }
  }
  std::printf("vad: 60 min, %zu chunks (%zu spans): plan_chunks %.0f ms, bare loop %.0f ms, ratio %.3f\n", chunks, spans,
              median(ours), median(bare), median(ours) / median(bare));
  return 0;
}

int bench_pipeline(const fs::path& work, int runs) {
  run_or_die("/usr/bin/python3 " DORV_SOURCE_DIR "/edge-stt/tests/fixtures/make_tiny_transducer.py '" +
             (work / "model").string() + "' offline");
  const fs::path m = work / "model";
  auto recognizer = build_recognizer(
      {m / "encoder.onnx", m / "decoder.onnx", m / "tokens.txt", m / "joiner.onnx", EngineKind::ParakeetTransducer}, {});
  auto vad = create_silero_vad(kSilero);
  if (!recognizer || !vad) return 1;
  const auto signal = speech(work, 3600.0f);
  const fs::path store = work / "transcribe";
  fs::create_directories(store / "job");
  write_wav(store / "job" / "audio.wav", signal.samples);
  std::ifstream in(store / "job" / "audio.wav", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});

  std::vector<double> ours, decode, direct;
  std::size_t chunks = 0;
  // Alternating which goes first, so neither always runs on a warmer machine.
  for (int r = 0; r < runs; ++r) {
    auto direct_run = [&]() -> bool {
      auto start = Clock::now();
      auto decoded = decode_to_mono_16k(std::as_bytes(std::span(bytes.data(), bytes.size())), "audio.wav");
      decode.push_back(ms_since(start));
      if (!decoded) return false;
      start = Clock::now();
      const auto plan = plan_chunks(*decoded, longest_chunk_seconds(recognizer->kind), **vad);
      std::size_t segments = 0;
      for (const auto& chunk : plan) {
        auto out = recognize_chunk(*recognizer, chunk.samples);
        if (!out) return false;
        segments += assemble_segments(*out, chunk.start_s, chunk.end_s).size();
      }
      direct.push_back(ms_since(start));
      chunks = plan.size();
      return segments > 0;
    };
    if (r % 2 == 1 && !direct_run()) return 1;
    Job job;
    job.id = "job";
    job.audio_file = "audio.wav";
    (void)write_job(store, job);
    auto channel = JobEventChannel::create();
    auto start = Clock::now();
    run_transcription_job(job, store, PipelineEngines{*recognizer, **vad, nullptr}, channel.sender);
    ours.push_back(ms_since(start));
    if (r % 2 == 0 && !direct_run()) return 1;
  }
  const double without_decoding = median(ours) - median(decode);
  std::printf("pipeline: 60 min, %zu chunks: run_transcription_job %.0f ms, decoding %.0f ms, less decoding %.0f ms; "
              "direct loop %.0f ms; ratio %.3f\n",
              chunks, median(ours), median(decode), without_decoding, median(direct), without_decoding / median(direct));
  return 0;
}

int bench_record(const fs::path& work) {
  auto vad = create_silero_vad(kSilero);
  if (!vad) return 1;
  const fs::path store = work / "transcribe";
  fs::create_directories(store / "job");
  write_wav(store / "job" / "audio.wav", std::vector<float>(3600 * 16000, 0.0f));
  Job job;
  job.id = "job";
  job.audio_file = "audio.wav";
  (void)write_job(store, job);

  // 90 words per 30 s chunk, most one token, every third two.
  RecognitionOutput output;
  for (int w = 0; w < 90; ++w) {
    const float t = 0.3f * static_cast<float>(w);
    output.tokens.push_back(" word" + std::to_string(w % 17));
    output.timestamps.push_back(t);
    if (w % 3 == 0) {
      output.tokens.push_back("ing");
      output.timestamps.push_back(t + 0.12f);
    }
    if (w % 12 == 11) {
      output.tokens.push_back(".");
      output.timestamps.push_back(t + 0.2f);
    }
  }
  for (const auto& token : output.tokens) output.text += token;

  PipelineOptions options;
  options.recognize = [&](const Recognizer&, std::span<const float>) -> Result<RecognitionOutput> { return output; };
  std::vector<double> gaps;
  std::vector<std::uintmax_t> sizes;
  auto last = Clock::now();
  options.before_event = [&](const JobEvent& event) {
    if (!std::holds_alternative<job_event::ChunkDone>(event.event)) return;
    gaps.push_back(ms_since(last));
    sizes.push_back(fs::file_size(store / "job" / "job.json"));
    last = Clock::now();
  };
  Recognizer recognizer;
  recognizer.language = "fr";
  recognizer.kind = EngineKind::Canary;
  auto channel = JobEventChannel::create();
  last = Clock::now();
  run_transcription_job(job, store, PipelineEngines{recognizer, **vad, nullptr}, channel.sender, options);
  std::printf("record: %zu chunks of 30 s\n  chunk  job.json bytes  ms since the previous ChunkDone\n", gaps.size());
  for (std::size_t i : {0ul, 1ul, 9ul, 29ul, 59ul, 89ul, 119ul}) {
    if (i < gaps.size()) std::printf("  %5zu  %14ju  %.2f\n", i + 1, sizes[i], gaps[i]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path work = fs::temp_directory_path() / ("dorv-bench-pipeline-" + std::to_string(::getpid()));
  fs::create_directories(work);
  int status = 2;
  if (mode == "vad") status = bench_vad(work, runs);
  else if (mode == "pipeline") status = bench_pipeline(work, runs);
  else if (mode == "record") status = bench_record(work);
  else std::fprintf(stderr, "usage: bench_pipeline vad|pipeline|record [runs]\n");
  fs::remove_all(work);
  return status;
}
