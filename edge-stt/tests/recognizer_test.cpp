// The recognizer on the real sherpa-onnx library, with tiny scripted NeMo transducers made by
// fixtures/make_tiny_transducer.py: "▁Hel", "lo", "▁world", "." at encoder frames 0, 2, 5, 9
// (80 ms apart).
#include "dorv/stt/recognizer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/stt/segments.hpp"
#include "dorv/stt/sherpa_onnx_c_api.hpp"
#include "speech_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;

RecognizerModelFiles files_in(const fs::path& dir, EngineKind kind) {
  return {dir / "encoder.onnx", dir / "decoder.onnx", dir / "tokens.txt", dir / "joiner.onnx", kind};
}

class TinyTransducers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new dorv::testing::TempDir("dorv-stt-models");
    stt::testing::make_tones_model(dir_->path() / "tones");
    for (const char* kind : {"offline", "streaming"}) {
      auto result = dorv::testing::run_command(std::string("/usr/bin/python3 ") + ::dorv::build_tree::source_dir() + "/edge-stt/tests/fixtures/make_tiny_transducer.py '" +
                                         (dir_->path() / kind).string() + "' " + kind + " 2>&1");
      ASSERT_EQ(result.status, 0) << result.output;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static RecognizerModelFiles offline() { return files_in(dir_->path() / "offline", EngineKind::ParakeetTransducer); }
  static RecognizerModelFiles streaming() { return files_in(dir_->path() / "streaming", EngineKind::NemotronStreaming); }
  static RecognizerModelFiles tones() { return files_in(dir_->path() / "tones", EngineKind::ParakeetTransducer); }

  static dorv::testing::TempDir* dir_;
};
dorv::testing::TempDir* TinyTransducers::dir_ = nullptr;

const std::vector<float> kOneSecond(16000, 0.0f);
constexpr const char* kTokens = "<unk> 0\na 1\n<blk> 2\n";

void expect_hello_world(const RecognitionOutput& out) {
  EXPECT_EQ(out.text, "Hello world.");
  EXPECT_EQ(out.tokens, (std::vector<std::string>{" Hel", "lo", " world", "."}));
  ASSERT_EQ(out.timestamps.size(), 4u);
  const float expected[] = {0.0f, 0.16f, 0.4f, 0.72f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out.timestamps[i], expected[i], 1e-5) << i;
}

TEST_F(TinyTransducers, BothKindsRecognizeTheScriptedSentence) {
  for (const auto& files : {offline(), streaming()}) {
    SCOPED_TRACE(edge::engine_kind_name(files.kind));
    auto recognizer = build_recognizer(files, {});
    ASSERT_TRUE(recognizer) << recognizer.error();
    EXPECT_EQ(recognizer->language, "auto");
    EXPECT_EQ(recognizer->native->streaming(), is_streaming(files.kind));
    auto out = recognize_chunk(*recognizer, kOneSecond);
    ASSERT_TRUE(out) << out.error();
    expect_hello_world(*out);
    // The streaming result has no durations; the offline one of a transducer that is not a
    // TDT model has none either.
    EXPECT_TRUE(out->durations.empty()) << out->durations.size();

    auto segments = assemble_segments(*out, 60.0f, 61.0f);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].text, "Hello world.");
    EXPECT_FLOAT_EQ(segments[0].start, 60.0f);
    ASSERT_EQ(segments[0].words.size(), 2u);
    EXPECT_EQ(segments[0].words[0].text, "Hello");
    EXPECT_EQ(segments[0].words[1].text, "world.");

    // A fresh stream per chunk: the same chunk again gives the same result.
    auto again = recognize_chunk(*recognizer, kOneSecond);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *out);
  }
}

// The listening model hears the chunk itself: silence gives nothing, each tone its token at
// the 40 ms frame where it starts.
TEST_F(TinyTransducers, TheListeningModelHearsTheChunk) {
  using stt::testing::kHighTone;
  using stt::testing::kLowTone;
  auto recognizer = build_recognizer(tones(), {});
  ASSERT_TRUE(recognizer) << recognizer.error();

  auto quiet = recognize_chunk(*recognizer, std::vector<float>(48000, 0.0f));
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(quiet->text, "");
  EXPECT_TRUE(quiet->tokens.empty());

  const auto samples = stt::testing::tones_signal(16000, 3.0f, {{0.54f, kLowTone}, {1.22f, kHighTone}, {2.02f, kLowTone}});
  auto heard = recognize_chunk(*recognizer, samples);
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(heard->text, "low high low");
  EXPECT_EQ(heard->tokens, (std::vector<std::string>{" low", " high", " low"}));
  ASSERT_EQ(heard->timestamps.size(), 3u);
  const float starts[] = {0.54f, 1.22f, 2.02f};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(heard->timestamps[i], starts[i], 0.04f) << i;

}

TEST_F(TinyTransducers, AnEmptyChunkStillFeedsTheStreamingTail) {
  auto offline_recognizer = build_recognizer(offline(), {.threads = 0});
  ASSERT_TRUE(offline_recognizer) << offline_recognizer.error();
  auto empty = recognize_chunk(*offline_recognizer, {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->text, "");
  EXPECT_TRUE(empty->tokens.empty());

  // The streaming kind hears 1.6 s of silence after every chunk: enough frames for the
  // script, so even an empty chunk decodes.
  auto streaming_recognizer = build_recognizer(streaming(), {.threads = -3});
  ASSERT_TRUE(streaming_recognizer) << streaming_recognizer.error();
  auto tail_only = recognize_chunk(*streaming_recognizer, {});
  ASSERT_TRUE(tail_only) << tail_only.error();
  expect_hello_world(*tail_only);
}

TEST_F(TinyTransducers, StreamingCopiesKeepTheirOwnLanguageAndShareOneNativeRecognizer) {
  auto base = build_recognizer(streaming(), {.language = "de"});
  ASSERT_TRUE(base) << base.error();
  auto french = base->with_language("fr");
  ASSERT_TRUE(french);
  EXPECT_EQ(french->native.get(), base->native.get());
  EXPECT_FALSE(base->with_language(std::string("f\0r", 3)));

  auto language_of_stream = [](const Recognizer& recognizer) {
    std::string seen;
    RecognizeHooks hooks{[&](const SherpaOnnxOnlineStream* stream) {
      seen = SherpaOnnxOnlineStreamGetOption(stream, "language");
    }};
    auto out = recognize_chunk(recognizer, kOneSecond, hooks);
    EXPECT_TRUE(out);
    return seen;
  };
  EXPECT_EQ(language_of_stream(*base), "de");
  EXPECT_EQ(language_of_stream(*french), "fr");
  EXPECT_EQ(language_of_stream(*base), "de");

  std::weak_ptr<const NativeRecognizer> native = base->native;
  *base = Recognizer{};
  EXPECT_FALSE(native.expired());  // the French copy still holds it
  *french = Recognizer{};
  EXPECT_TRUE(native.expired());
}

TEST(Recognizer, AMissingFileFailsBeforeTheLibraryIsCalled) {
  dorv::testing::TempDir dir;
  // Random bytes would make the library fail differently: getting the missing-file text
  // shows the library never saw them.
  for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx"})
    std::ofstream(dir.path() / name) << "not a model";
  // A token table the library can read (a bad one would end the process inside it).
  std::ofstream(dir.path() / "tokens.txt") << kTokens;
  for (const char* missing : {"joiner.onnx", "encoder.onnx", "decoder.onnx", "tokens.txt"}) {
    fs::rename(dir.path() / missing, dir.path() / "moved");
    for (auto kind : {EngineKind::ParakeetTransducer, EngineKind::NemotronStreaming}) {
      auto result = build_recognizer(files_in(dir.path(), kind), {});
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), kMissingModelFiles) << missing;
    }
    fs::rename(dir.path() / "moved", dir.path() / missing);
  }
  // Canary has no joiner to check: the missing joiner does not matter, the library is reached.
  fs::remove(dir.path() / "joiner.onnx");
  auto canary = files_in(dir.path(), EngineKind::Canary);
  canary.joiner.reset();
  auto result = build_recognizer(canary, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kOfflineCreateFailed);
}

TEST(Recognizer, FilesThatAreNotModelsGiveTheNullCreateTexts) {
  dorv::testing::TempDir dir;
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  for (const char* name : {"decoder.onnx", "joiner.onnx", "encoder.onnx"})
    std::ofstream(dir.path() / name, std::ios::binary) << noise;
  std::ofstream(dir.path() / "tokens.txt") << kTokens;
  fs::create_directory(dir.path() / "folder");
  for (const char* encoder : {"encoder.onnx", "folder"}) {
    for (auto kind : {EngineKind::ParakeetTransducer, EngineKind::Canary, EngineKind::Cohere,
                      EngineKind::NemotronStreaming}) {
      auto files = files_in(dir.path(), kind);
      files.encoder = dir.path() / encoder;
      if (kind == EngineKind::Canary || kind == EngineKind::Cohere) files.joiner.reset();
      auto result = build_recognizer(files, {.language = "es"});
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), is_streaming(kind) ? kOnlineCreateFailed : kOfflineCreateFailed)
          << encoder << " " << edge::engine_kind_name(kind);
    }
  }
}

TEST(Recognizer, ALanguageWithNulIsRefused) {
  dorv::testing::TempDir dir;
  for (const char* name : {"encoder.onnx", "decoder.onnx", "tokens.txt"}) std::ofstream(dir.path() / name) << "x";
  auto files = files_in(dir.path(), EngineKind::Canary);
  files.joiner.reset();
  auto result = build_recognizer(files, {.language = std::string("e\0n", 3)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kLanguageHasNul);
}

TEST(Recognizer, KindTable) {
  struct Case {
    EngineKind kind;
    std::string_view language;
    float longest;
  } cases[] = {
      {EngineKind::ParakeetTransducer, "auto", 300.0f},
      {EngineKind::Canary, "fr", 30.0f},
      {EngineKind::Cohere, "fr", 30.0f},
      {EngineKind::NemotronStreaming, "auto", 300.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_language(c.kind), c.language);
    EXPECT_EQ(longest_chunk_seconds(c.kind), c.longest);
  }
}

}  // namespace
}  // namespace dorv::stt

namespace dorv::stt {
namespace {

// Why only verified model files may reach the library: a valid graph without sherpa-onnx's
// metadata ends the process inside the create call, where nothing can catch it.
TEST_F(TinyTransducers, AGraphWithoutSherpaMetadataEndsTheProcess) {
  auto files = offline();
  files.encoder = files.decoder;  // a valid graph, no metadata
  EXPECT_EXIT(
      {
        (void)build_recognizer(files, {});
        std::_Exit(0);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

}  // namespace
}  // namespace dorv::stt
