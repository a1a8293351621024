// The Silero detector through the real sherpa-onnx library, and the chunk plan over real
// speech: espeak-ng sentences joined by silences of chosen lengths.
#include "dorv/stt/vad.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "dorv/common/testing/scoped.hpp"
#include "speech_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::stt {
namespace {

using testing::SpeechComposer;

// The detector model comes from the source tree's dependency folder.
const std::filesystem::path kSileroModel = ::dorv::build_tree::source_dir() + "/.deps/silero-vad/silero_vad_v5.onnx";

// A failed create is recorded as a test failure but still returns nullptr, so each test's
// ASSERT_TRUE(vad) is what stops it.
std::shared_ptr<SileroVad> silero() {
  auto vad = create_silero_vad(kSileroModel);
  EXPECT_TRUE(vad) << (vad ? "" : vad.error());
  return vad ? *vad : nullptr;
}

// Passes everything to the real detector and counts the windows it was fed.
class CountingDetector final : public SpeechDetector {
 public:
  explicit CountingDetector(SpeechDetector& inner) : inner_(inner) {}
  void reset() override { inner_.reset(); }
  void accept(const float* samples, std::size_t count) override {
    // One increment per accept call, so windows counts the pieces handed to the detector.
    ++windows;
    inner_.accept(samples, count);
  }
  void flush() override { inner_.flush(); }
  bool empty() override { return inner_.empty(); }
  std::optional<Segment> front() override { return inner_.front(); }
  void pop() override { inner_.pop(); }
  int windows = 0;

 private:
  SpeechDetector& inner_;
};

TEST(SileroVad, FindsTwoSentencesAroundAPause) {
  auto vad = silero();
  ASSERT_TRUE(vad);
  const auto& clips = testing::speech_clips();
  // The tests below index the clips, so the fixture must have produced all six.
  ASSERT_EQ(clips.size(), 6u);
  SpeechComposer composer;
  // A new composer starts at clip 0; with a zero gap and `until` set to its length, the signal is
  // exactly clip 0 followed by 1 s of silence, and the next call adds exactly clip 1.
  composer.speak_until(static_cast<float>(clips[0].size()) / 16000.0f, 0.0f).silence(1.0f);
  const float second_start = composer.seconds();
  composer.speak_until(second_start + static_cast<float>(clips[1].size()) / 16000.0f, 0.0f).silence(0.5f);
  const auto spans = detect_speech(composer.signal(), *vad);
  ASSERT_EQ(spans.size(), 2u);
  const float first_end = static_cast<float>(clips[0].size()) / 16000.0f;
  // Span bounds are in samples, hence the division by 16000; 0.3 s allows for the detector's
  // padding.
  EXPECT_NEAR(spans[0].start / 16000.0f, 0.0f, 0.3f);
  EXPECT_NEAR(spans[0].end / 16000.0f, first_end, 0.3f);
  EXPECT_NEAR(spans[1].start / 16000.0f, second_start, 0.3f);
  // Planning resets the detector: the same signal again gives the same spans.
  EXPECT_EQ(detect_speech(composer.signal(), *vad), spans);
}

TEST(SileroVad, ACreateThatFailsNamesTheModel) {
  dorv::testing::TempDir dir("dorv-vad");
  // A file that exists but is no model checks that a load failure gives the same message as a
  // missing file.
  std::ofstream(dir.path() / "silero_vad.onnx") << "not a model";
  for (const auto& path : {dir.path() / "missing.onnx", dir.path() / "silero_vad.onnx"}) {
    auto vad = create_silero_vad(path);
    ASSERT_FALSE(vad);
    EXPECT_EQ(vad.error(), "create Silero VAD from " + path.string());
  }
}

// Cuts of a plan, in seconds.
std::vector<float> cuts_of(const std::vector<PlannedChunk>& plan) {
  std::vector<float> cuts;
  // The cuts are the start times of every chunk except the first, which always starts at 0.
  for (std::size_t i = 1; i < plan.size(); ++i) cuts.push_back(plan[i].start_s);
  return cuts;
}

// Checks that the chunks run back to back from 0 to the signal's duration and that their sample
// counts add up to the whole signal.
void expect_covers(const std::vector<PlannedChunk>& plan, const MonoSignal& signal) {
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan.front().start_s, 0.0f);
  EXPECT_EQ(plan.back().end_s, signal.duration_s);
  std::size_t total = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    total += plan[i].samples.size();
    if (i > 0) {
      EXPECT_EQ(plan[i].start_s, plan[i - 1].end_s);
    }
  }
  EXPECT_EQ(total, signal.samples.size());
}

TEST(ChunkPlanOnSpeech, CutsFallInTheLongPauses) {
  auto vad = silero();
  ASSERT_TRUE(vad);
  // 0.6 s pauses centred on 28, 55 and 80 s; sentences 0.2 s apart everywhere else.
  SpeechComposer composer;
  // Each pause runs from centre - 0.3 to centre + 0.3, as 27.7 s to 28.3 s, and the clip rotation
  // carries on between the speaking stretches.
  for (float centre : {28.0f, 55.0f, 80.0f}) composer.speak_until(centre - 0.3f, 0.2f).silence(0.6f);
  composer.speak_until(95.0f, 0.2f);
  const auto signal = composer.signal();
  // 30 s chunk limit: each cut should land in the pause just before the limit.
  const auto plan = plan_chunks(signal, 30.0f, *vad);
  const auto cuts = cuts_of(plan);
  ASSERT_EQ(cuts.size(), 3u);
  EXPECT_NEAR(cuts[0], 28.0f, 0.15f);
  EXPECT_NEAR(cuts[1], 55.0f, 0.15f);
  EXPECT_NEAR(cuts[2], 80.0f, 0.15f);
  expect_covers(plan, signal);
}

TEST(ChunkPlanOnSpeech, ShortPausesGiveHardCuts) {
  auto vad = silero();
  ASSERT_TRUE(vad);
  const auto signal = SpeechComposer().speak_until(70.0f, 0.2f).signal();
  const auto plan = plan_chunks(signal, 30.0f, *vad);
  // With only 0.2 s gaps the cuts fall at exact multiples of the limit, leaving a last chunk of 70
  // - 60 = 10 s, which is 160000 samples.
  EXPECT_EQ(cuts_of(plan), (std::vector<float>{30.0f, 60.0f}));
  EXPECT_EQ(plan.back().samples.size(), 160'000u);
  expect_covers(plan, signal);
}

TEST(ChunkPlanOnSpeech, ASignalWithinTheLimitIsOneChunkWithoutDetection) {
  auto vad = silero();
  ASSERT_TRUE(vad);
  CountingDetector counting(*vad);
  // 25 s is within the 30 s limit, so the plan should be the signal itself and the detector is
  // never fed.
  const auto signal = SpeechComposer().speak_until(25.0f, 0.5f).signal();
  const auto plan = plan_chunks(signal, 30.0f, counting);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].end_s, 25.0f);
  EXPECT_TRUE(std::ranges::equal(plan[0].samples, signal.samples));
  EXPECT_EQ(counting.windows, 0);
}

TEST(ChunkPlanOnSpeech, ALastPartialWindowStillEndsTheLastChunk) {
  auto vad = silero();
  ASSERT_TRUE(vad);
  CountingDetector counting(*vad);
  SpeechComposer composer;
  // 40 s plus 300 samples is 640300 samples: 1250 whole 512-sample windows and 300 left over, with
  // the pause at 20 to 21 s.
  composer.speak_until(20.0f, 0.2f).silence(1.0f).speak_until(40.0f, 0.2f).pad_to(40 * 16000 + 300);
  const auto signal = composer.signal();
  const auto plan = plan_chunks(signal, 30.0f, counting);
  // Integer division: the 300 leftover samples are not passed to accept, yet the plan must still
  // reach the signal's end.
  EXPECT_EQ(counting.windows, static_cast<int>(signal.samples.size() / 512));
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_NEAR(plan[0].end_s, 20.5f, 0.15f);
  expect_covers(plan, signal);
}

}  // namespace
}  // namespace dorv::stt
