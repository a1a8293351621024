#include "dorv/stt/onnx_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;

TEST(OnnxRuntime, VersionOfTheShippedLibraryAndItsApiCeiling) {
  auto version = onnx_runtime_version();
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, "1.28.2");
  EXPECT_EQ(onnx_runtime_version(), version);  // cached
  EXPECT_TRUE(probe_onnx_runtime(kOrtApiVersion));
  auto too_new = probe_onnx_runtime(29);
  ASSERT_FALSE(too_new);
  EXPECT_EQ(too_new.error(), "ONNX Runtime 1.28.2 does not serve API version 29");
}

class OnnxSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    graph_dir_ = new testing::TempDir("dorv-ort");
    auto made = testing::run_command(std::string("/usr/bin/python3 ") + ::dorv::build_tree::source_dir() + "/edge-stt/tests/fixtures/make_add_graph.py '" +
                                      (graph_dir_->path() / "add.onnx").string() + "' 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
  }
  static void TearDownTestSuite() {
    delete graph_dir_;
    graph_dir_ = nullptr;
  }
  void SetUp() override { fs::copy_file(graph_dir_->path() / "add.onnx", dir_.path() / "add.onnx"); }

  static testing::TempDir* graph_dir_;
  testing::TempDir dir_;
};
testing::TempDir* OnnxSessions::graph_dir_ = nullptr;

TEST_F(OnnxSessions, RunsNamedInputsInOrderAndReadsFloatOutputsFlat) {
  // 0 threads would mean "all cores" to ONNX Runtime; it is raised to 1 and still runs.
  auto session = load_onnx_session(dir_.path(), "add.onnx", 0);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->output_names(), (std::vector<std::string>{"y", "n"}));

  const std::vector<float> x = {1.0f, 2.0f, 3.5f};
  const std::int64_t k = 10;
  const OnnxInput inputs[] = {OnnxInput::f32("x", x, {1, 3}), OnnxInput::i64("k", {&k, 1}, {})};
  const std::string_view wanted[] = {"y"};
  auto out = (*session)->run(inputs, wanted);
  ASSERT_TRUE(out) << out.error().reason;
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0], (std::vector<float>{11.0f, 12.0f, 13.5f}));

  // An empty tensor is a valid input.
  const OnnxInput empty[] = {OnnxInput::f32("x", {}, {1, 0}), OnnxInput::i64("k", {&k, 1}, {})};
  auto none = (*session)->run(empty, wanted);
  ASSERT_TRUE(none) << none.error().reason;
  EXPECT_TRUE((*none)[0].empty());
}

TEST_F(OnnxSessions, RunFailuresSayWhereTheyHappened) {
  auto session = load_onnx_session(dir_.path(), "add.onnx", 2);
  ASSERT_TRUE(session) << session.error();
  const std::vector<float> x = {1.0f};
  const std::int64_t k = 1;
  const OnnxInput good[] = {OnnxInput::f32("x", x, {1, 1}), OnnxInput::i64("k", {&k, 1}, {})};
  // Not even a valid input set: the missing output is found before any run.
  const OnnxInput bad[] = {OnnxInput::f32("nope", x, {1, 1})};
  const std::string_view missing[] = {"y", "embeds"};
  auto no_output = (*session)->run(bad, missing);
  ASSERT_FALSE(no_output);
  EXPECT_EQ(no_output.error().stage, OnnxRunError::Stage::MissingOutput);
  EXPECT_EQ(no_output.error().name, "embeds");

  const std::string_view y[] = {"y"};
  auto run_failed = (*session)->run(bad, y);
  ASSERT_FALSE(run_failed);
  EXPECT_EQ(run_failed.error().stage, OnnxRunError::Stage::Run);
  EXPECT_FALSE(run_failed.error().reason.empty());

  const OnnxInput wrong_count[] = {OnnxInput::f32("x", x, {1, 4}), OnnxInput::i64("k", {&k, 1}, {})};
  auto input_failed = (*session)->run(wrong_count, y);
  ASSERT_FALSE(input_failed);
  EXPECT_EQ(input_failed.error().stage, OnnxRunError::Stage::Input);
  EXPECT_EQ(input_failed.error().name, "x");

  const std::string_view n[] = {"n"};
  auto not_float = (*session)->run(good, n);
  ASSERT_FALSE(not_float);
  EXPECT_EQ(not_float.error().stage, OnnxRunError::Stage::Output);
  EXPECT_EQ(not_float.error().name, "n");
}

TEST_F(OnnxSessions, LoadFailuresNameThePathAndTheReason) {
  std::ofstream(dir_.path() / "garbage.onnx") << "this is not a graph";
  fs::create_directory(dir_.path() / "folder.onnx");
  for (const char* name : {"missing.onnx", "garbage.onnx", "folder.onnx"}) {
    auto session = load_onnx_session(dir_.path(), name, 1);
    ASSERT_FALSE(session) << name;
    const std::string prefix = "load " + (dir_.path() / name).string() + ": ";
    EXPECT_TRUE(session.error().starts_with(prefix)) << session.error();
    EXPECT_GT(session.error().size(), prefix.size()) << session.error();
  }
}

}  // namespace
}  // namespace dorv::stt
