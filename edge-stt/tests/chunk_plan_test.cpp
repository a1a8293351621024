// The chunk plan over detected speech: the windows fed to the detector, cut candidates, the
// greedy cuts, chunk bounds in samples, and keeping or replacing a stored plan.
#include <gtest/gtest.h>

#include <deque>

#include "dorv/common/testing/log_capture.hpp"
#include "dorv/stt/chunk_plan.hpp"

namespace dorv::stt {
namespace {

// A detector that reports scripted segments: each becomes available once the samples fed
// reach its end (or at the flush), and it records what it was fed.
class ScriptedDetector final : public SpeechDetector {
 public:
  explicit ScriptedDetector(std::vector<Segment> script) : script_(std::move(script)) {}
  void reset() override {
    ++resets;
    fed = 0;
    ready_.clear();
    next_ = 0;
  }
  void accept(const float*, std::size_t count) override {
    ++windows;
    window_sizes.push_back(count);
    fed += count;
    release(false);
  }
  void flush() override { release(true); }
  bool empty() override { return ready_.empty(); }
  std::optional<Segment> front() override { return ready_.front(); }
  void pop() override { ready_.pop_front(); }

  int resets = 0;
  int windows = 0;
  std::int64_t fed = 0;
  std::vector<std::size_t> window_sizes;

 private:
  void release(bool all) {
    while (next_ < script_.size() && (all || script_[next_].start + script_[next_].samples <= fed))
      ready_.push_back(script_[next_++]);
  }
  std::vector<Segment> script_;
  std::deque<std::optional<Segment>> ready_;
  std::size_t next_ = 0;
};

MonoSignal signal_of(std::size_t samples) {
  MonoSignal s;
  s.samples.resize(samples);
  for (std::size_t i = 0; i < samples; ++i) s.samples[i] = static_cast<float>(i);
  s.duration_s = static_cast<float>(samples) / 16000.0f;
  return s;
}

std::int64_t at(float seconds) { return static_cast<std::int64_t>(seconds * 16000); }

TEST(ChunkPlan, DetectionFeedsWholeWindowsAndDrains) {
  // 10,000.5 windows' worth: the last partial window is not fed.
  auto signal = signal_of(512 * 10 + 300);
  ScriptedDetector detector({{-100, 612}, {600, 0}, {1000, 2000}, {5000, 900}, {4000, -5}});
  auto spans = detect_speech(signal, detector);
  EXPECT_EQ(detector.resets, 1);
  EXPECT_EQ(detector.windows, 10);
  EXPECT_EQ(detector.window_sizes, std::vector<std::size_t>(10, 512));
  // Negative starts clamp to 0, empty segments vanish, ends are capped at the signal.
  EXPECT_EQ(spans, (std::vector<SpeechSpan>{{0, 612}, {1000, 3000}, {5000, 5420}}));
}

TEST(ChunkPlan, CutsTakeTheLastPauseWithinTheLimit) {
  struct Case {
    const char* name;
    std::vector<float> candidates;
    float duration, limit;
    std::vector<float> cuts;
  } cases[] = {
      {"pauses near 28, 55 and 80", {5.0f, 12.0f, 28.0f, 41.0f, 55.0f, 80.0f}, 95, 30, {28.0f, 55.0f, 80.0f}},
      {"no pause: hard cuts", {}, 70, 30, {30, 60}},
      {"a candidate exactly at prev + L is taken", {10.0f, 30.0f, 45.0f}, 70, 30, {30, 45}},
      {"candidates at or before prev are skipped", {0.0f, 20.0f, 20.0f, 33.0f}, 70, 30, {20, 33, 63}},
      {"the signal fits: no cut", {10.0f}, 30, 30, {}},
      {"only later candidates: hard cut", {35.0f}, 70, 30, {30, 35, 65}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_cuts(c.candidates, c.duration, c.limit), c.cuts) << c.name;

  // Gaps of 0.3 s or more give their midpoints; shorter ones none.
  EXPECT_EQ(cut_candidates({{0, at(1)}, {at(1.2f), at(2)}, {at(2.5f), at(5)}, {at(6), at(7)}}),
            (std::vector<float>{2.25f, 5.5f}));
}

TEST(ChunkPlan, ChunksCoverTheSignalAndShortSignalsAreNotDetected) {
  // 70 s without pauses (one long segment): cuts at 30 and 60, a last chunk of 10 s.
  auto signal = signal_of(70 * 16000 + 100);
  ScriptedDetector talk({{0, 70 * 16000}});
  auto plan = plan_chunks(signal, 30, talk);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].start_s, 0.0f);
  EXPECT_EQ(plan[0].end_s, 30.0f);
  EXPECT_EQ(plan[1].end_s, 60.0f);
  EXPECT_EQ(plan[2].end_s, signal.duration_s);
  std::size_t total = 0;
  for (const auto& chunk : plan) total += chunk.samples.size();
  EXPECT_EQ(total, signal.samples.size());
  EXPECT_EQ(plan[1].samples.front(), static_cast<float>(30 * 16000));
  EXPECT_EQ(plan[2].samples.back(), signal.samples.back());

  // Fits the limit: one chunk, the detector untouched.
  auto short_signal = signal_of(25 * 16000);
  ScriptedDetector unused({});
  auto one = plan_chunks(short_signal, 30, unused);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].end_s, 25.0f);
  EXPECT_EQ(one[0].samples.size(), short_signal.samples.size());
  EXPECT_EQ(unused.resets + unused.windows, 0);

  // Bounds past the signal are capped; none is negative.
  auto capped = chunks_between(signal_of(1000), {0.03f, 5.0f});
  ASSERT_EQ(capped.size(), 3u);
  EXPECT_EQ(capped[0].samples.size(), 480u);
  EXPECT_EQ(capped[1].samples.size(), 520u);
  EXPECT_TRUE(capped[2].samples.empty());
}

TEST(ChunkPlan, AStoredPlanIsKeptOnlyWhenItStillMatches) {
  auto plan_of = [](std::vector<std::pair<float, float>> bounds) {
    std::vector<PlannedChunk> plan;
    for (auto [a, b] : bounds) plan.push_back(PlannedChunk{{}, a, b});
    return plan;
  };
  Job stored;
  stored.id = "ws_1";
  stored.chunks = {Chunk{0, 0.0f, 28.0f, true, {Segment{0, 1, 2, "kept", std::nullopt, {}}}},
                   Chunk{1, 28.0f, 50.0f, false, {}}};
  struct Case {
    const char* name;
    std::vector<PlannedChunk> plan;
    bool kept;
  } cases[] = {
      {"0.0005 s apart", plan_of({{0.0005f, 28.0005f}, {28.0f, 49.9995f}}), true},
      {"0.002 s apart", plan_of({{0.0f, 28.002f}, {28.002f, 50.0f}}), false},
      {"another count", plan_of({{0.0f, 28.0f}, {28.0f, 40.0f}, {40.0f, 50.0f}}), false},
  };
  for (const auto& c : cases) {
    dorv::testing::LogCapture log({"dorv_edge_stt::pipeline"});
    Job job = stored;
    reconcile_chunk_plan(job, c.plan);
    if (c.kept) {
      EXPECT_EQ(job.chunks, stored.chunks) << c.name;
      EXPECT_TRUE(log.texts().empty()) << c.name;
    } else {
      ASSERT_EQ(job.chunks.size(), c.plan.size()) << c.name;
      for (std::size_t i = 0; i < c.plan.size(); ++i) {
        EXPECT_EQ(job.chunks[i], (Chunk{i, c.plan[i].start_s, c.plan[i].end_s, false, {}})) << c.name;
      }
      EXPECT_EQ(log.texts(), (std::vector<std::string>{
                                 "transcribe: ws_1's chunk plan (2 chunks) no longer matches the split (" +
                                 std::to_string(c.plan.size()) + " chunks) — re-planning, done chunks discarded"}))
          << c.name;
    }
  }
  // A job without stored chunks gets its plan silently.
  dorv::testing::LogCapture log({"dorv_edge_stt::pipeline"});
  Job fresh;
  reconcile_chunk_plan(fresh, plan_of({{0, 10}}));
  EXPECT_EQ(fresh.chunks.size(), 1u);
  EXPECT_TRUE(log.texts().empty());
}

}  // namespace
}  // namespace dorv::stt
