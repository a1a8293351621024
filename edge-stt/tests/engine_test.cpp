// The engine loader's diarizers and the pyannote diarizer on the real sherpa-onnx library, with
// tiny graphs made by fixtures/make_pyannote_pack.py (a scripted segmentation, a "3d-speaker"
// embedding) and fixtures/make_nemotron_pack.py.
#include "dorv/stt/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/stt/diarize/pyannote.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;
const std::string kFixtures = ::dorv::build_tree::source_dir() + "/edge-stt/tests/fixtures";

void python(const std::string& args) {
  auto result = testing::run_command("/usr/bin/python3 " + args + " 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
}

// Two tones: 300 Hz for [0, split) seconds, then 3 kHz until `seconds`.
std::vector<float> two_tones(double seconds, double split, double second_hz = 3000.0) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * (t < split ? 300.0 : second_hz) * t));
  }
  return samples;
}

// How many speakers a run found, and where the first change of speaker is (-1 without one).
std::pair<std::size_t, float> speakers_and_change(const std::vector<SpeakerTurn>& turns) {
  std::set<std::uint32_t> speakers;
  float change = -1.0f;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    speakers.insert(turns[i].speaker);
    if (i > 0 && change < 0 && turns[i].speaker != turns[i - 1].speaker) change = turns[i].start;
  }
  return {speakers.size(), change};
}

class Diarizers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("dorv-diarizers");
    python(fmt::format("{}/make_pyannote_pack.py '{}'", kFixtures, (dir_->path() / "speaker").string()));
    python(fmt::format("{}/make_nemotron_pack.py '{}'", kFixtures, (dir_->path() / "nemotron").string()));
    python(fmt::format("{}/make_nemotron_pack.py '{}' --speakers 4", kFixtures, (dir_->path() / "four").string()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::pair<fs::path, fs::path> speaker(const std::string& name = "speaker") {
    return {dir_->path() / name / "segmentation.onnx", dir_->path() / name / "embedding.onnx"};
  }
  static fs::path pack(const std::string& name) { return dir_->path() / name; }

  static testing::TempDir* dir_;
  testing::LogCapture log_{{"dorv_edge_stt::diarize", "dorv_edge_stt::worker", "dorv_edge_stt::diarize::nemotron"}};
};
testing::TempDir* Diarizers::dir_ = nullptr;

TEST_F(Diarizers, NoPacksLoadNothingAndSayNothing) {
  EXPECT_FALSE(load_diarizers(std::nullopt, 2));
  EXPECT_FALSE(load_diarizers(edge::DiarizationPaths{}, 2));
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(Diarizers, BothPacksLoadBoth) {
  auto bundle = load_diarizers(edge::DiarizationPaths{pack("nemotron"), speaker()}, 2);
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(bundle->nemotron());
  EXPECT_TRUE(bundle->pyannote());
  for (const auto& line : log_.lines()) EXPECT_NE(line.level, spdlog::level::warn) << line.text;
}

TEST_F(Diarizers, ABrokenNemotronLeavesPyannoteAlone) {
  auto bundle = load_diarizers(edge::DiarizationPaths{pack("four"), speaker()}, 2);
  ASSERT_TRUE(bundle);
  EXPECT_FALSE(bundle->nemotron());
  EXPECT_TRUE(bundle->pyannote());
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0].level, spdlog::level::warn);
  EXPECT_EQ(log_.lines()[0].target, "dorv_edge_stt::diarize");
  EXPECT_EQ(log_.texts()[0],
            "diarization: nemotron failed to load (Nemotron export has 4 speaker slots, this build expects 8)");
}

TEST_F(Diarizers, BothBrokenMeansNoBundleAndOneSummary) {
  testing::TempDir broken("dorv-diarizers-broken");
  // A folder where the segmentation model should be: sherpa-onnx gives no diarizer.
  fs::create_directories(broken.path() / "segmentation.onnx");
  auto bundle = load_diarizers(
      edge::DiarizationPaths{pack("four"), std::pair{broken.path() / "segmentation.onnx", speaker().second}}, 2);
  EXPECT_FALSE(bundle);
  const std::string nemotron = "nemotron: Nemotron export has 4 speaker slots, this build expects 8";
  ASSERT_EQ(log_.texts().size(), 3u);
  EXPECT_EQ(log_.texts()[1], "diarization: pyannote failed to load (failed to load diarization models)");
  EXPECT_EQ(log_.lines()[2].target, "dorv_edge_stt::worker");
  EXPECT_EQ(log_.texts()[2],
            "transcribe: diarization unavailable (" + nemotron + "; pyannote: failed to load diarization models)");

  // A missing file is the same null create.
  auto missing = create_pyannote_diarizer(broken.path() / "nope.onnx", speaker().second, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to load diarization models");
}

TEST_F(Diarizers, PyannoteConfigurationAndClustering) {
  auto config = pyannote_config("seg", "emb", 3);
  EXPECT_STREQ(config.segmentation.pyannote.model, "seg");
  EXPECT_FLOAT_EQ(config.segmentation.pyannote.window_shift_ratio, 0.1f);
  EXPECT_EQ(config.segmentation.num_threads, 3);
  EXPECT_EQ(config.segmentation.debug, 0);
  EXPECT_STREQ(config.segmentation.provider, "cpu");
  EXPECT_STREQ(config.embedding.model, "emb");
  EXPECT_EQ(config.embedding.num_threads, 3);
  EXPECT_EQ(config.embedding.debug, 0);
  EXPECT_STREQ(config.embedding.provider, "cpu");
  EXPECT_EQ(config.clustering.num_clusters, -1);
  EXPECT_FLOAT_EQ(config.clustering.threshold, 0.5f);
  EXPECT_EQ(config.clustering.compute_confidence, 0);
  EXPECT_FLOAT_EQ(config.min_duration_on, 0.3f);
  EXPECT_FLOAT_EQ(config.min_duration_off, 0.5f);

  const std::pair<std::optional<std::int32_t>, std::int32_t> cases[] = {{3, 3}, {std::nullopt, -1}, {0, -1}, {-2, -1}};
  for (auto [wanted, clusters] : cases) {
    auto clustering = pyannote_clustering(wanted);
    EXPECT_EQ(clustering.num_clusters, clusters) << wanted.value_or(99);
    EXPECT_FLOAT_EQ(clustering.threshold, 0.8f);
    EXPECT_EQ(clustering.compute_confidence, 0);
  }
}

TEST_F(Diarizers, NegativeSpeakersBecomeZero) {
  const SherpaOnnxOfflineSpeakerDiarizationSegment segments[] = {
      {0.0f, 1.0f, 1, 0.5f}, {1.0f, 2.0f, -1, 0.5f}, {2.5f, 3.0f, 2, 0.5f}};
  EXPECT_EQ(speaker_turns(segments, 3),
            (std::vector<SpeakerTurn>{{0.0f, 1.0f, 1}, {1.0f, 2.0f, 0}, {2.5f, 3.0f, 2}}));
  EXPECT_TRUE(speaker_turns(nullptr, 3).empty());
  EXPECT_TRUE(speaker_turns(segments, 0).empty());
}

TEST_F(Diarizers, PyannoteRunsOnTheTinyGraphs) {
  auto created = create_pyannote_diarizer(speaker().first, speaker().second, 2);
  ASSERT_TRUE(created) << created.error();
  PyannoteDiarizer& diarizer = **created;
  const auto samples = two_tones(10.0, 5.0);

  // The script says one local speaker before 5 s, another after; the tones keep them apart.
  auto turns = pyannote_diarize(diarizer, samples, std::nullopt);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NEAR(turns[0].start, 0.0f, 0.1f);
  EXPECT_NEAR(turns[0].end, 5.0f, 0.2f);
  EXPECT_NEAR(turns[1].start, 5.0f, 0.2f);
  EXPECT_NEAR(turns[1].end, 10.0f, 0.2f);
  EXPECT_NE(turns[0].speaker, turns[1].speaker);
  EXPECT_LE(std::max(turns[0].speaker, turns[1].speaker), 1u);

  // Through the backend interface, as the pipeline calls it; a second run reapplies the
  // configuration and gives the same turns.
  EXPECT_EQ(static_cast<PyannoteBackend&>(diarizer).diarize(samples, 3), turns);
  EXPECT_EQ(pyannote_diarize(diarizer, samples, std::nullopt), turns);
}

// Thirty seconds make many windows, so the clustering has embeddings to group and the wanted
// number of speakers decides. Far-apart voices: two by the threshold, one when one is wanted.
// Near voices: one by the threshold, two when two are wanted. Each run applies its own number,
// so a run without one after a run with one is back to the threshold.
TEST_F(Diarizers, PyannoteWantedSpeakersDecideTheClustering) {
  auto created = create_pyannote_diarizer(speaker().first, speaker().second, 2);
  ASSERT_TRUE(created) << created.error();
  PyannoteDiarizer& diarizer = **created;
  const auto far = two_tones(30.0, 15.0, 3000.0);
  const auto near = two_tones(30.0, 15.0, 320.0);

  struct Case {
    const char* name;
    const std::vector<float>* samples;
    std::optional<std::int32_t> wanted;
    std::size_t speakers;
  };
  const Case cases[] = {
      {"far, threshold", &far, std::nullopt, 2}, {"far, one wanted", &far, 1, 1},
      {"far, threshold again", &far, std::nullopt, 2}, {"near, threshold", &near, std::nullopt, 1},
      {"near, two wanted", &near, 2, 2}, {"near, threshold again", &near, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    const auto turns = pyannote_diarize(diarizer, *c.samples, c.wanted);
    ASSERT_FALSE(turns.empty()) << c.name;
    EXPECT_NEAR(turns.front().start, 0.0f, 0.1f) << c.name;
    EXPECT_NEAR(turns.back().end, 30.0f, 0.1f) << c.name;
    const auto [speakers, change] = speakers_and_change(turns);
    EXPECT_EQ(speakers, c.speakers) << c.name;
    // Where two are found, the change is where the second voice starts (a window's shift of 1 s).
    if (c.speakers == 2) EXPECT_NEAR(change, 15.0f, 1.1f) << c.name;
  }
}

}  // namespace
}  // namespace dorv::stt
