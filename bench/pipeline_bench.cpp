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

#include "dorv/stt/pipeline.hpp"
#include "dorv/stt/segments.hpp"
#include "dorv/stt/sherpa_onnx_c_api.hpp"
#include "dorv/stt/vad.hpp"
#include "speech_signal.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace fs = std::filesystem;
using namespace dorv;
using namespace dorv::stt;
using dorv::bench::run_or_die;
using dorv::bench::speech;
using dorv::bench::write_wav;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kSilero = ::dorv::build_tree::source_dir() + "/.deps/silero-vad/silero_vad_v5.onnx";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  run_or_die(std::string("/usr/bin/python3 ") + ::dorv::build_tree::source_dir() + "/edge-stt/tests/fixtures/make_tiny_transducer.py '" +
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
