// The bare side of bench_stt_commit: sherpa-onnx's offline recognizer driven straight through its
// C API (the library and declarations the program uses, nothing else of ours), over chunk
// spans handed to it, so that it does the recognition work of one transcription job without
// the runtime, the job store, the events and the link.
//
//   bench_stt_bare_recognizer WAV SPANS ENCODER DECODER JOINER TOKENS THREADS SILERO
//
// WAV: 16-bit mono 16 kHz PCM. SPANS: one "first_sample sample_count" line per chunk. It
// creates the recognizer (nemo transducer, CPU, THREADS threads, the program's settings) and
// the Silero detector once, prints "ready", then runs once per line read from standard input:
//   "plain"  read and decode the WAV file, then per span: a stream, the samples, decode, the
//            result as JSON;
//   "vad"    the same, with a pass of the Silero detector over the whole signal first (512-sample
//            windows, drained after each, then flushed), as the program's chunk planning does.
// Each run answers "<wall> <cpu> <read> <detect> <recognize> <chunks> <speech spans> <result
// JSON bytes>" (times in ms: the whole run, its CPU time over the whole process so the library's
// worker threads count, then the wall time of reading + converting, the detector pass and
// recognition).
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dorv/stt/sherpa_onnx_c_api.hpp"

namespace {

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3) +
         (static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The samples of the WAV file's "data" chunk as floats in [-1, 1).
std::vector<float> read_wav(const char* path) {
  std::string bytes;
  if (FILE* in = std::fopen(path, "rb")) {
    std::fseek(in, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(std::ftell(in)));
    std::rewind(in);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
    std::fclose(in);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) {
    std::fprintf(stderr, "%s: not a WAV file\n", path);
    std::exit(1);
  }
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::size_t size = le32(p + at + 4);
    if (std::memcmp(p + at, "data", 4) == 0) {
      const std::size_t n = std::min(size, bytes.size() - at - 8) / 2;
      std::vector<float> samples(n);
      const unsigned char* pcm = p + at + 8;
      for (std::size_t i = 0; i < n; ++i)
        samples[i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)) / 32768.0f;
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  std::fprintf(stderr, "%s: no data chunk\n", path);
  std::exit(1);
}

struct Span {
  std::size_t first = 0, count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s WAV SPANS ENCODER DECODER JOINER TOKENS THREADS SILERO\n", argv[0]);
    return 2;
  }
  std::vector<Span> spans;
  {
    std::ifstream in(argv[2]);
    Span span;
    while (in >> span.first >> span.count) spans.push_back(span);
  }

  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = 16000;
  config.feat_config.feature_dim = 80;
  config.model_config.transducer.encoder = argv[3];
  config.model_config.transducer.decoder = argv[4];
  config.model_config.transducer.joiner = argv[5];
  config.model_config.tokens = argv[6];
  config.model_config.num_threads = std::atoi(argv[7]);
  config.model_config.provider = "cpu";
  config.model_config.model_type = "nemo_transducer";
  config.lm_config.scale = 1.0f;
  config.max_active_paths = 4;
  const SherpaOnnxOfflineRecognizer* recognizer = SherpaOnnxCreateOfflineRecognizer(&config);

  SherpaOnnxVadModelConfig vad_config{};
  vad_config.silero_vad.model = argv[8];
  vad_config.silero_vad.threshold = 0.5f;
  vad_config.silero_vad.min_silence_duration = 0.1f;
  vad_config.silero_vad.min_speech_duration = 0.25f;
  vad_config.silero_vad.window_size = 512;
  vad_config.silero_vad.max_speech_duration = 30.0f;
  vad_config.sample_rate = 16000;
  vad_config.num_threads = 1;
  const SherpaOnnxVoiceActivityDetector* vad = SherpaOnnxCreateVoiceActivityDetector(&vad_config, 60.0f);
  if (!recognizer || !vad) {
    std::fprintf(stderr, "sherpa-onnx did not create the recognizer or the detector\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::string mode;
  while (std::getline(std::cin, mode)) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_ms();
    const std::vector<float> samples = read_wav(argv[1]);
    const auto read = std::chrono::steady_clock::now();

    std::size_t speech_spans = 0;
    if (mode == "vad") {
      auto drain = [&] {
        while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
          if (const SherpaOnnxSpeechSegment* s = SherpaOnnxVoiceActivityDetectorFront(vad)) {
            speech_spans += s->n > 0 ? 1 : 0;
            SherpaOnnxDestroySpeechSegment(s);
          }
          SherpaOnnxVoiceActivityDetectorPop(vad);
        }
      };
      SherpaOnnxVoiceActivityDetectorReset(vad);
      for (std::size_t at = 0; at + 512 <= samples.size(); at += 512) {
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, samples.data() + at, 512);
        drain();
      }
      SherpaOnnxVoiceActivityDetectorFlush(vad);
      drain();
    }

    const auto detected = std::chrono::steady_clock::now();
    std::size_t json_bytes = 0;
    for (const Span& span : spans) {
      const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
      SherpaOnnxAcceptWaveformOffline(stream, 16000, samples.data() + span.first, static_cast<std::int32_t>(span.count));
      SherpaOnnxDecodeOfflineStream(recognizer, stream);
      const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream);
      json_bytes += json ? std::strlen(json) : 0;
      SherpaOnnxDestroyOfflineStreamResultJson(json);
      SherpaOnnxDestroyOfflineStream(stream);
    }
    const auto end = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("%.1f %.1f %.1f %.1f %.1f %zu %zu %zu\n", ms(end - start), cpu_ms() - cpu_start, ms(read - start),
                ms(detected - read), ms(end - detected), spans.size(), speech_spans, json_bytes);
    std::fflush(stdout);
  }
  SherpaOnnxDestroyVoiceActivityDetector(vad);
  SherpaOnnxDestroyOfflineRecognizer(recognizer);
  return 0;
}
