// The Nemotron streaming diarizer on tiny graphs (edge-stt/tests/fixtures/make_nemotron_pack.py)
// against the NumPy reference written apart from this code (nemotron_reference.py).
#include "dorv/stt/diarize/bundle.hpp"
#include "dorv/stt/diarize/nemotron.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <map>

#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = ::dorv::build_tree::source_dir() + "/edge-stt/tests/fixtures";

std::string python(const std::string& args) {
  auto ran = testing::run_command("/usr/bin/python3 " + args + " 2>&1");
  EXPECT_EQ(ran.status, 0) << args << "\n" << ran.output;
  return ran.output;
}

// A float32 .npy written by NumPy, read with our own reader.
std::vector<float> read_floats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto array = read_npy_array("x", std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(array) << path << ": " << array.error();
  return array ? std::get<NpyArray::F32>(array->values) : std::vector<float>{};
}

class Nemotron : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("dorv-nemotron");
    const std::map<std::string, std::string> packs = {
        {"base", ""},
        {"few_rows", "--variant few_rows"},
        {"no_log_mel", "--variant no_log_mel"},
        {"no_embeds", "--variant no_embeds"},
        {"short_logits", "--variant short_logits"},
        {"double_logits", "--variant double_logits"},
        {"rank2", "--variant rank2"},
        {"four_slots", "--speakers 4"},
    };
    for (const auto& [name, args] : packs) {
      python(fmt::format("{}/make_nemotron_pack.py '{}' {}", kFixtures, (dir_->path() / name).string(), args));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path pack(const std::string& name) { return dir_->path() / name; }

  static std::unique_ptr<NemotronDiarizer> load(const std::string& name) {
    auto diarizer = load_nemotron_diarizer(pack(name), 2);
    EXPECT_TRUE(diarizer) << diarizer.error();
    return diarizer ? std::move(*diarizer) : nullptr;
  }

  // A seeded random signal of `seconds`, written by NumPy and read back.
  std::vector<float> signal(double seconds, const std::string& name = "signal.npy") {
    const fs::path path = work_.path() / name;
    python(fmt::format("-c \"import numpy as np; np.save('{}', (np.random.default_rng(3).standard_normal({}) * 0.3)"
                       ".astype(np.float32))\"",
                       path.string(), static_cast<long>(seconds * 16000)));
    return read_floats(path);
  }

  std::vector<float> reference(const std::string& pack_name, const std::string& signal_name = "signal.npy") {
    const fs::path out = work_.path() / "reference.npy";
    python(fmt::format("{}/nemotron_reference.py '{}' '{}' '{}'", kFixtures, pack(pack_name).string(),
                       (work_.path() / signal_name).string(), out.string()));
    return read_floats(out);
  }

  static testing::TempDir* dir_;
  testing::TempDir work_{"dorv-nemotron-run"};
};
testing::TempDir* Nemotron::dir_ = nullptr;

void expect_close(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!(std::fabs(got[i] - want[i]) <= 1e-5f)) {
      if (++bad <= 5) ADD_FAILURE() << "value " << i << " (row " << i / 8 << "): " << got[i] << " vs " << want[i];
    }
  }
  EXPECT_EQ(bad, 0u);
}

TEST_F(Nemotron, LongSignalMatchesTheReference) {
  // 150 s: T = 15001, three preprocessor windows, many FIFO pops and compressions.
  auto diarizer = load("base");
  ASSERT_TRUE(diarizer);
  const auto samples = signal(150);
  ASSERT_EQ(samples.size(), 2'400'000u);
  auto activity = nemotron_diarize(*diarizer, samples);
  ASSERT_TRUE(activity) << activity.error();
  EXPECT_EQ(activity->speakers, 8u);
  EXPECT_EQ(activity->rows(), 15001u);
  expect_close(activity->values, reference("base"));
}

TEST_F(Nemotron, ShortAndEmptySignals) {
  auto diarizer = load("base");
  ASSERT_TRUE(diarizer);
  const auto second = signal(1);
  auto one = nemotron_diarize(*diarizer, second);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->rows(), 101u);
  expect_close(one->values, reference("base"));

  auto features = nemotron_features(*diarizer, second);
  ASSERT_TRUE(features);
  ASSERT_EQ(features->size(), 101u * 128);
  for (std::size_t i = 100 * 128; i < features->size(); ++i) ASSERT_EQ((*features)[i], 0.0f);

  const auto nothing = signal(0, "empty.npy");
  auto empty = nemotron_diarize(*diarizer, nothing);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->rows(), 1u);
  expect_close(empty->values, reference("base", "empty.npy"));
}

TEST_F(Nemotron, ThePipelineBackendRunsTheLoadedDiarizer) {
  const auto samples = signal(12);
  auto direct = load("base");
  ASSERT_TRUE(direct);
  auto expected = nemotron_diarize(*direct, samples);
  ASSERT_TRUE(expected) << expected.error();
  auto backend = nemotron_backend(std::shared_ptr<NemotronDiarizer>(load("base")));
  auto got = backend->diarize(samples);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->speakers, 8u);
  EXPECT_EQ(got->values, expected->values);
  // Its failures are the diarizer's texts.
  auto failing = nemotron_backend(std::shared_ptr<NemotronDiarizer>(load("no_embeds")));
  auto failed = failing->diarize(samples);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "diarization step has no `embeds` output");
}

TEST_F(Nemotron, EveryFailureTextForReal) {
  const auto samples = signal(10);
  struct Case {
    std::string pack;
    std::string error;  // a prefix when it ends with ": "
  };
  const std::vector<Case> cases = {
      {"few_rows", "log-mel graph returned 1000 frames for a 1001-frame window"},
      {"no_log_mel", "log-mel graph has no `log_mel` output"},
      {"no_embeds", "diarization step has no `embeds` output"},
      {"double_logits", "diarization step logits: the output is not a 32-bit float tensor"},
      {"short_logits", "diarization step logits: 8 rows for a context of 12"},
      {"rank2", "diarization step run: "},
  };
  for (const auto& c : cases) {
    auto diarizer = load(c.pack);
    ASSERT_TRUE(diarizer) << c.pack;
    auto result = nemotron_diarize(*diarizer, samples);
    ASSERT_FALSE(result) << c.pack;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(result.error().starts_with(c.error) && result.error().size() > c.error.size()) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error) << c.pack;
    }
  }
}

TEST_F(Nemotron, ALockBrokenByAnExceptionStaysBroken) {
  const auto samples = signal(1);
  auto throwing = [](const OnnxSession&) -> Result<bool> { throw std::runtime_error("holder failed"); };
  auto diarizer = load("base");
  ASSERT_TRUE(diarizer);
  EXPECT_THROW((void)diarizer->model.with<bool>(throwing), std::runtime_error);
  auto model = nemotron_diarize(*diarizer, samples);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), "model lock poisoned");
  EXPECT_THROW((void)diarizer->preprocessor.with<bool>(throwing), std::runtime_error);
  for (int i = 0; i < 2; ++i) {
    auto pre = nemotron_diarize(*diarizer, samples);
    ASSERT_FALSE(pre);
    EXPECT_EQ(pre.error(), "preprocessor lock poisoned");
  }
}

TEST_F(Nemotron, Loading) {
  testing::LogCapture log({"dorv_edge_stt::diarize::nemotron"});
  auto loaded = load_nemotron_diarizer(pack("base"), 0);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(log.texts(), std::vector<std::string>{"diarization: Nemotron 3 loaded (ONNX Runtime 1.28.2, 1 threads)"});
  EXPECT_EQ((*loaded)->constants.hidden_size, 16u);

  auto four = load_nemotron_diarizer(pack("four_slots"), 1);
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error(), "Nemotron export has 4 speaker slots, this build expects 8");

  testing::TempDir broken("dorv-nemotron-broken");
  for (const char* file : {"constants.npz", "preprocessor_core.onnx"}) fs::copy_file(pack("base") / file, broken.path() / file);
  auto missing = load_nemotron_diarizer(broken.path(), 1);
  ASSERT_FALSE(missing);
  const std::string prefix = "load " + (broken.path() / "model.int8.onnx").string() + ": ";
  EXPECT_TRUE(missing.error().starts_with(prefix)) << missing.error();
  std::ofstream(broken.path() / "model.int8.onnx") << "not a graph";
  auto malformed = load_nemotron_diarizer(broken.path(), 1);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().starts_with(prefix)) << malformed.error();
}

}  // namespace
}  // namespace dorv::stt
