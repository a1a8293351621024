/*
 * Runs the Nemotron streaming diarizer over a whole signal with ONNX Runtime. `nemotron_features`
 * feeds pre-emphasised windows of the signal to the preprocessor graph and joins the log-mel
 * frames it returns. `nemotron_diarize` then walks those frames in chunks of model frames. Each
 * `nemotron_diarize_step` runs the model on the chunk's rows plus the speaker-cache and FIFO
 * embeddings held in a `StreamingState`, updates that state and appends the chunk's fine logits.
 * The state carries from step to step, so steps must run in chunk order over one signal; the final
 * logits become per-frame speaker probabilities.
 */
#include "dorv/stt/diarize/nemotron.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "dorv/common/log.hpp"

namespace dorv::stt {
namespace {

// A single logger, created on first use and reused after that.
const auto& logger() {
  static auto instance = log::logger("dorv_edge_stt::diarize::nemotron");
  return instance;
}

constexpr std::size_t kWindowLead = 256;   // samples before the centre of a window's first frame
constexpr std::size_t kWindowTail = 96;    // after the end of its last hop (256 after the centre)
constexpr float kPreEmphasis = 0.97f;

// a x b, or nullopt when it does not fit.
std::optional<std::size_t> times(std::size_t a, std::size_t b) {
  std::size_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The Input and Output stages share the last format, which names the tensor and the reason.
std::string step_error(const OnnxRunError& error) {
  switch (error.stage) {
    case OnnxRunError::Stage::Run:
      return fmt::format("diarization step run: {}", error.reason);
    case OnnxRunError::Stage::MissingOutput:
      return fmt::format("diarization step has no `{}` output", error.name);
    case OnnxRunError::Stage::Input:
    case OnnxRunError::Stage::Output:
      break;
  }
  return fmt::format("diarization step {}: {}", error.name, error.reason);
}

std::string log_mel_error(const OnnxRunError& error) {
  switch (error.stage) {
    case OnnxRunError::Stage::Input:
      return fmt::format("log-mel input: {}", error.reason);
    case OnnxRunError::Stage::Run:
      return fmt::format("log-mel graph: {}", error.reason);
    case OnnxRunError::Stage::MissingOutput:
      return "log-mel graph has no `log_mel` output";
    case OnnxRunError::Stage::Output:
      break;
  }
  return fmt::format("log-mel output: {}", error.reason);
}

}  // namespace

// Two forms keep exp from ever getting a large positive argument: for x = -100, 1/(1+exp(100))
// would overflow inside exp, while exp(-100)/(1+exp(-100)) stays a tiny positive value.
float logistic(float x) {
  if (x >= 0.0f) return 1.0f / (1.0f + std::exp(-x));
  const float e = std::exp(x);
  return e / (1.0f + e);
}

Result<std::unique_ptr<NemotronDiarizer>> load_nemotron_diarizer(const std::filesystem::path& pack_folder,
                                                                 std::int32_t threads) {
  // The runtime version is fetched first, so a failure there stops the load before the pack is
  // read.
  const std::string version = DORV_TRY(onnx_runtime_version());
  NemotronConstants constants = DORV_TRY(load_nemotron_constants(pack_folder));
  // The export's speaker count must equal kNemotronSpeakerSlots exactly; a larger or smaller
  // export is refused.
  if (constants.num_speakers != kNemotronSpeakerSlots) {
    return Err(fmt::format("Nemotron export has {} speaker slots, this build expects {}", constants.num_speakers,
                           kNemotronSpeakerSlots));
  }
  // A zero or negative thread count becomes 1.
  const std::int32_t session_threads = std::max<std::int32_t>(1, threads);
  auto preprocessor = DORV_TRY(load_onnx_session(pack_folder, kPreprocessorGraph, session_threads));
  auto model = DORV_TRY(load_onnx_session(pack_folder, kModelGraph, session_threads));
  // Each session sits in a GuardedSession, and every run below reaches it through with(), which
  // hands the session to a callback.
  auto diarizer = std::unique_ptr<NemotronDiarizer>(new NemotronDiarizer{
      std::move(constants), GuardedSession(std::move(preprocessor), "preprocessor lock poisoned"),
      GuardedSession(std::move(model), "model lock poisoned")});
  logger()->info("diarization: Nemotron 3 loaded (ONNX Runtime {}, {} threads)", version, session_threads);
  return diarizer;
}

Result<std::vector<float>> nemotron_features(NemotronDiarizer& diarizer, std::span<const float> samples) {
  const std::size_t n = samples.size();
  // One frame per full hop plus one, so an empty signal still has one frame; with hop h, n = 10h
  // samples give 11 frames.
  const std::size_t frames = n / kHopSamples + 1;
  const auto values = times(frames, kMelBins);
  if (!values) return Err("diarization input is too long");
  std::vector<float> features;
  features.reserve(*values);
  auto sample = [&](std::ptrdiff_t i) { return i < 0 || static_cast<std::size_t>(i) >= n ? 0.0f : samples[static_cast<std::size_t>(i)]; };

  auto extracted = diarizer.preprocessor.with<bool>([&](const OnnxSession& session) -> Result<bool> {
    std::vector<float> window;
    std::size_t first = 0;
    for (;;) {
      // Each window covers at most kPreprocessorWindowFrames frames, starting at `first`.
      const std::size_t last = std::min(frames, first + kPreprocessorWindowFrames);
      const std::size_t count = last - first;
      // The window reaches 256 samples before its first frame's centre and 256 after its last one's.
      const std::size_t length = count * kHopSamples + kWindowLead + kWindowTail;
      // The first window starts kWindowLead samples before sample 0, so `begin` is negative there
      // and those positions become zeros.
      const auto begin = static_cast<std::ptrdiff_t>(first * kHopSamples) - static_cast<std::ptrdiff_t>(kWindowLead);
      window.resize(length);
      for (std::size_t i = 0; i < length; ++i) {
        // Outside the signal the window is zeros; inside, the pre-emphasis of its first sample
        // uses the real sample before it, so windows join seamlessly.
        const std::ptrdiff_t at = begin + static_cast<std::ptrdiff_t>(i);
        // sample() gives 0 before index 0, so sample 0 keeps its own value after pre-emphasis.
        window[i] = at < 0 || static_cast<std::size_t>(at) >= n ? 0.0f : sample(at) - kPreEmphasis * sample(at - 1);
      }
      const std::vector<std::int64_t> shape = {1, static_cast<std::int64_t>(length)};
      const OnnxInput inputs[] = {OnnxInput::f32("preemphasized", window, shape)};
      const std::string_view outputs[] = {"log_mel"};
      auto ran = session.run(inputs, outputs);
      if (!ran) return Err(log_mel_error(ran.error()));
      const std::vector<float>& log_mel = (*ran)[0];
      // The graph may return more frames than were asked for; only the first `count` are kept.
      if (log_mel.size() < count * kMelBins) {
        return Err(fmt::format("log-mel graph returned {} frames for a {}-frame window", log_mel.size() / kMelBins,
                               count));
      }
      features.insert(features.end(), log_mel.begin(), log_mel.begin() + static_cast<std::ptrdiff_t>(count * kMelBins));
      // Stops once the next window would start at or after the last frame: with window size W and
      // W+1 frames a second, one-frame window still runs for the final frame, while with W frames
      // the loop stops after one window.
      if (first + kPreprocessorWindowFrames > frames - 1) break;
      first = last;
    }
    return true;
  });
  if (!extracted) return Err(std::move(extracted).error());
  // The last frame reaches past the signal on one side only; it is zeroed as the model expects.
  std::fill(features.end() - static_cast<std::ptrdiff_t>(kMelBins), features.end(), 0.0f);
  return features;
}

Status nemotron_diarize_step(NemotronDiarizer& diarizer, StreamingState& state, std::span<const float> features,
                             std::size_t frames, std::size_t s, std::size_t e, std::vector<float>& logits) {
  const std::size_t sub = state.subsampling_factor;
  const std::size_t S = state.num_speakers;
  const std::size_t H = state.hidden_size;
  // The last feature frame is the zeroed one, so it is counted in `rows` but left out of
  // mel_length.
  const std::size_t valid = frames - 1;

  // The chunk's rows and its right context, no left context.
  const std::size_t row_begin = s * sub;
  std::size_t ahead = 0;
  // When e plus the right context, or that sum times sub, would overflow, the rows run to the end
  // of the features.
  const bool fits = !__builtin_add_overflow(e, diarizer.constants.chunk_right_context, &ahead);
  const auto context_end = fits ? times(ahead, sub) : std::nullopt;
  const std::size_t row_end = std::min(context_end.value_or(frames), frames);
  // With sub 8, s 2, e 4, right context 1 and 50 frames, rows run 16 to 40 (24 rows) and
  // mel_length is 24; with 30 frames they run 16 to 30 (14 rows) and mel_length is 13.
  const std::size_t rows = row_end > row_begin ? row_end - row_begin : 0;
  const std::int64_t mel_length =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(std::min(valid, row_end)) - static_cast<std::int64_t>(row_begin));

  // Context: the speaker cache, then the FIFO.
  const std::size_t sc = state.cache_rows();
  const std::size_t fr = state.fifo_rows();
  const std::size_t context = sc + fr;
  std::vector<float> context_embeddings;
  context_embeddings.reserve(context * H);
  context_embeddings.insert(context_embeddings.end(), state.cache_embeddings.begin(), state.cache_embeddings.end());
  context_embeddings.insert(context_embeddings.end(), state.fifo_embeddings.begin(), state.fifo_embeddings.end());
  const std::int64_t context_length = static_cast<std::int64_t>(context);

  const std::vector<std::int64_t> mel_shape = {1, static_cast<std::int64_t>(rows), static_cast<std::int64_t>(kMelBins)};
  const std::vector<std::int64_t> context_shape = {1, context_length, static_cast<std::int64_t>(H)};
  // The two scalar inputs are one-element spans with an empty shape.
  const OnnxInput inputs[] = {
      OnnxInput::f32("chunk_mel", features.subspan(row_begin * kMelBins, rows * kMelBins), mel_shape),
      OnnxInput::i64("chunk_mel_length", std::span(&mel_length, 1), {}),
      OnnxInput::f32("context_embeds", context_embeddings, context_shape),
      OnnxInput::i64("context_length", std::span(&context_length, 1), {}),
  };
  const std::string_view outputs[] = {"logits", "embeds"};
  auto ran = diarizer.model.with<std::vector<std::vector<float>>>(
      [&](const OnnxSession& session) -> Result<std::vector<std::vector<float>>> {
        auto out = session.run(inputs, outputs);
        if (!out) return Err(step_error(out.error()));
        return std::move(*out);
      });
  if (!ran) return Err(std::move(ran).error());
  const std::vector<float>& fine = (*ran)[0];
  const std::vector<float>& embeds = (*ran)[1];

  // Model-frame probabilities: the mean of the logistic over each frame's fine rows.
  const std::size_t fine_rows = fine.size() / S;
  const std::size_t model_rows = fine_rows / sub;
  if (model_rows < context) {
    // The update needs the model's view of every context frame; without it it would read past P.
    return Err(fmt::format("diarization step logits: {} rows for a context of {}", model_rows, context));
  }
  std::vector<float> probabilities(model_rows * S);
  for (std::size_t j = 0; j < model_rows; ++j) {
    for (std::size_t k = 0; k < S; ++k) {
      float sum = 0.0f;
      for (std::size_t r = 0; r < sub; ++r) sum += logistic(fine[(j * sub + r) * S + k]);
      probabilities[j * S + k] = sum / static_cast<float>(sub);
    }
  }

  // Only the chunk's embeddings, rows `context` to context+chunk, enter the state; if the model
  // returns fewer rows, that span shrinks or is empty.
  const std::size_t chunk = e - s;
  const std::size_t embed_rows = embeds.size() / H;
  const std::size_t new_end = std::min(embed_rows, context + chunk);
  const std::span<const float> new_embeddings =
      new_end > context ? std::span<const float>(embeds).subspan(context * H, (new_end - context) * H)
                        : std::span<const float>();
  // Gets the cache and FIFO sizes as they were when this step's context was built.
  update_streaming_state(state, new_embeddings, probabilities, sc, fr);

  // Only the chunk's fine rows are appended, so logits grow by at most chunk*sub rows per step and
  // context rows are never output.
  const std::size_t fine_begin = context * sub;
  const std::size_t fine_end = std::min((context + chunk) * sub, fine_rows);
  if (fine_end > fine_begin) {
    logits.insert(logits.end(), fine.begin() + static_cast<std::ptrdiff_t>(fine_begin * S),
                  fine.begin() + static_cast<std::ptrdiff_t>(fine_end * S));
  }
  return {};
}

Result<SpeakerActivity> nemotron_diarize(NemotronDiarizer& diarizer, std::span<const float> samples) {
  const NemotronConstants& c = diarizer.constants;
  std::vector<float> features = DORV_TRY(nemotron_features(diarizer, samples));
  const std::size_t frames = features.size() / kMelBins;
  // Rounds up: 100 frames with subsampling 8 give 13 model frames.
  const std::size_t model_frames = frames / c.subsampling_factor + (frames % c.subsampling_factor != 0 ? 1 : 0);
  // Checks that frames*num_speakers fits before it is used in the reserve and the resize below.
  if (!times(frames, c.num_speakers)) return Err("diarization input is too long");

  StreamingState state = make_streaming_state(c);
  std::vector<float> logits;
  logits.reserve(frames * c.num_speakers);
  if (model_frames > 0) {
    // With 13 model frames and chunk_length 6, the steps cover 0-6, 6-12 and 12-13.
    for (std::size_t s = 0;;) {
      const std::size_t e = std::min(s + c.chunk_length, model_frames);
      DORV_TRY(nemotron_diarize_step(diarizer, state, features, frames, s, e, logits));
      // The break uses s + chunk_length, so the chunk that reaches model_frames ends the loop.
      if (s + c.chunk_length >= model_frames) break;
      s = e;
    }
  }
  SpeakerActivity activity;
  activity.speakers = c.num_speakers;
  // The last chunk can cover more fine rows than there are frames; the excess is cut to one row
  // per frame.
  logits.resize(std::min(logits.size(), frames * c.num_speakers));
  // Logits become probabilities only here, so every stored value lies in 0..1 for its speaker
  // column.
  for (float& x : logits) x = logistic(x);
  activity.values = std::move(logits);
  return activity;
}

}  // namespace dorv::stt
