// nemotron_diarize over a long signal beside a bare loop that runs the same two sessions on the
// same precomputed tensors without any cache logic; also the median time of one cache
// compression and the peak RSS.
//
// usage: bench_nemotron PACK_DIR MINUTES   (the pack from make_nemotron_pack.py with bench sizes)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "dorv/stt/diarize/nemotron.hpp"

using namespace dorv::stt;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_nemotron PACK_DIR MINUTES\n");
    return 2;
  }
  auto loaded = load_nemotron_diarizer(argv[1], 4);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  NemotronDiarizer& d = **loaded;
  const NemotronConstants& c = d.constants;
  std::vector<float> samples(static_cast<std::size_t>(std::atof(argv[2]) * 60 * 16000));
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (float& s : samples) s = noise(rng);

  auto start = Clock::now();
  auto activity = nemotron_diarize(d, samples);
  const double full = seconds_since(start);
  if (!activity) {
    std::fprintf(stderr, "%s\n", activity.error().c_str());
    return 1;
  }

  // The anchor: the same windows and chunks, contexts of the sizes a run reaches (growing to
  // the cache plus the FIFO), no cache or FIFO bookkeeping.
  auto features = nemotron_features(d, samples).value();
  const std::size_t frames = features.size() / kMelBins;
  start = Clock::now();
  (void)nemotron_features(d, samples);
  const std::size_t model_frames = (frames + c.subsampling_factor - 1) / c.subsampling_factor;
  const std::size_t max_context = c.speaker_cache_length + c.fifo_length;
  std::vector<float> context(max_context * c.hidden_size, 0.1f);
  for (std::size_t s = 0; s < model_frames; s += c.chunk_length) {
    const std::size_t e = std::min(s + c.chunk_length, model_frames);
    const std::size_t r0 = s * c.subsampling_factor;
    const std::size_t r1 = std::min((e + c.chunk_right_context) * c.subsampling_factor, frames);
    const std::int64_t length = static_cast<std::int64_t>(std::min(frames - 1, r1) - r0);
    const std::int64_t ctx = static_cast<std::int64_t>(std::min(s, max_context));
    const std::vector<std::int64_t> mel_shape = {1, static_cast<std::int64_t>(r1 - r0), 128};
    const std::vector<std::int64_t> ctx_shape = {1, ctx, static_cast<std::int64_t>(c.hidden_size)};
    const OnnxInput inputs[] = {
        OnnxInput::f32("chunk_mel", std::span<const float>(features).subspan(r0 * 128, (r1 - r0) * 128), mel_shape),
        OnnxInput::i64("chunk_mel_length", std::span(&length, 1), {}),
        OnnxInput::f32("context_embeds", std::span<const float>(context).first(static_cast<std::size_t>(ctx) * c.hidden_size), ctx_shape),
        OnnxInput::i64("context_length", std::span(&ctx, 1), {}),
    };
    const std::string_view outputs[] = {"logits", "embeds"};
    auto ran = d.model.with<bool>([&](const OnnxSession& session) -> dorv::Result<bool> {
      if (!session.run(inputs, outputs)) return dorv::Err("run failed");
      return true;
    });
    if (!ran) return 1;
  }
  const double bare = seconds_since(start);

  // One compression of a full cache plus one update period.
  StreamingState state = make_streaming_state(c);
  const std::size_t n = c.speaker_cache_length + c.speaker_cache_update_period;
  std::vector<float> embeddings(n * c.hidden_size);
  std::vector<float> predictions(n * c.num_speakers);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (float& v : embeddings) v = unit(rng);
  for (float& v : predictions) v = unit(rng);
  std::vector<double> times;
  for (int i = 0; i < 51; ++i) {
    const auto t = Clock::now();
    auto compressed = compress_speaker_cache(embeddings, predictions, state);
    times.push_back(seconds_since(t) * 1e6);
    if (compressed.first.empty()) return 1;
  }
  std::sort(times.begin(), times.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("nemotron_diarize over %s min: %.2f s; bare session loop %.2f s; ratio %.3f; "
              "compress_speaker_cache median %.1f us; peak RSS %ld MB\n",
              argv[2], full, bare, full / bare, times[times.size() / 2], usage.ru_maxrss / 1024);
  return 0;
}
