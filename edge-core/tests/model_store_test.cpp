// The model store: when a file counts as present (size, marker, digest), and the status
// records of both status commands.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/models/store.hpp"
#include "model_test_helpers.hpp"

namespace dorv::edge {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Tests how the model store decides that a file is present and what the two status commands
// report. `verify_model_file` checks the size first. It then trusts a `.verified` marker beside
// the file, or hashes the bytes and writes that marker. The case table pins down when a marker is
// trusted, rewritten or left alone, including the unpinned case where only a marker recording its
// source counts. `TinyStore` builds a small catalog for `model_status`,
// `transcription_model_status` and the path resolvers. In those tests, writing the exact bytes
// under `models/` is enough to make an entry present.
const std::string kContent = "the bytes of a model file";
const std::string kDigest = sha256_hex(kContent);
const std::string kOtherDigest = sha256_hex("something else");

// Casts through unsigned char because `std::toupper` on a negative char is undefined; used to
// check that digest comparison ignores case.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Appends the suffix to the whole file name rather than replacing its extension, so `model.bin`
// gets `model.bin.verified`.
fs::path marker_of(const fs::path& path) { return fs::path(path.string() + ".verified"); }

TEST(VerifyModelFile, TableOfFixtures) {
  const std::string wrong = std::string(kContent.size(), 'x');  // right size, other bytes
  // One fixture, where `marker` is what exists before the call and `marker_after` is what must
  // exist afterwards.
  struct Case {
    const char* name;
    std::string content;                  // the file
    std::optional<std::string> marker;    // its marker, if any
    std::uint64_t size;                   // expected size
    std::string digest;                   // expected digest
    bool present;
    std::optional<std::string> marker_after;  // nullopt: no marker file afterwards
  };
  // With a pin, the file still needs its exact size. A marker that matches the pin, ignoring case
  // and surrounding whitespace, is then trusted without hashing, which is why `wrong` bytes pass.
  // Otherwise the bytes are hashed, and a match rewrites the marker to the pin exactly as given.
  // Without a pin, presence needs a two-line marker: a lower-case digest, then `stated-by` or
  // `unpacked-from` with an address.
  const std::vector<Case> cases = {
      {"good marker in upper case is trusted without hashing", wrong, upper(kDigest), kContent.size(), kDigest,
       true, upper(kDigest)},
      {"marker with a line end still matches", wrong, kDigest + "\n", kContent.size(), kDigest, true,
       kDigest + "\n"},
      {"marker with spaces around still matches", wrong, "  " + kDigest + " \r\n", kContent.size(), kDigest, true,
       "  " + kDigest + " \r\n"},
      {"no marker: hashed, then marked", kContent, std::nullopt, kContent.size(), kDigest, true, kDigest},
      {"stale marker, right bytes: rewritten", kContent, kOtherDigest, kContent.size(), kDigest, true, kDigest},
      {"stale marker, wrong bytes: absent, marker untouched", wrong, kOtherDigest, kContent.size(), kDigest, false,
       kOtherDigest},
      {"no marker, wrong bytes: absent, nothing written", wrong, std::nullopt, kContent.size(), kDigest, false,
       std::nullopt},
      {"one byte short with a good marker", kContent.substr(1), kDigest, kContent.size(), kDigest, false, kDigest},
      {"one byte long with a good marker", kContent + "!", kDigest, kContent.size(), kDigest, false, kDigest},
      {"expected digest in upper case", kContent, std::nullopt, kContent.size(), upper(kDigest), true,
       upper(kDigest)},
      {"no digest pinned: never present, even with an empty marker", kContent, "", kContent.size(), "", false, ""},
      // Nothing pinned: a marker that records where its digest came from is the only proof.
      {"no pin, digest stated by the host: present without hashing", wrong, kDigest + "\nstated-by https://hub.test/m",
       kContent.size(), "", true, kDigest + "\nstated-by https://hub.test/m"},
      {"no pin, unpacked from a verified archive", wrong, kDigest + "\nunpacked-from https://rel.test/a.tar.bz2\n",
       kContent.size(), "", true, kDigest + "\nunpacked-from https://rel.test/a.tar.bz2\n"},
      {"no pin, a bare marker is not enough", kContent, kDigest, kContent.size(), "", false, kDigest},
      {"no pin, an unknown source", kContent, kDigest + "\nfrom somewhere", kContent.size(), "", false,
       kDigest + "\nfrom somewhere"},
      {"no pin, a source without its address", kContent, kDigest + "\nstated-by ", kContent.size(), "", false,
       kDigest + "\nstated-by "},
      {"no pin, a third line", kContent, kDigest + "\nstated-by x\nmore", kContent.size(), "", false,
       kDigest + "\nstated-by x\nmore"},
      {"no pin, not a digest", kContent, upper(kDigest) + "\nstated-by x", kContent.size(), "", false,
       upper(kDigest) + "\nstated-by x"},
      {"no pin, recorded, one byte short", kContent.substr(1), kDigest + "\nstated-by x", kContent.size(), "", false,
       kDigest + "\nstated-by x"},
      // A pin always wins over what was recorded: hashed once, then the marker is the pin.
      {"pinned later, bytes match: the marker becomes the pin", kContent, kDigest + "\nstated-by x", kContent.size(),
       kDigest, true, kDigest},
      {"pinned later, bytes differ: absent, marker untouched", wrong, kDigest + "\nstated-by x", kContent.size(),
       kDigest, false, kDigest + "\nstated-by x"},
  };
  // Each case gets its own temporary folder, so a marker written by one case cannot reach the
  // next.
  for (const auto& c : cases) {
    dorv::testing::TempDir dir;
    fs::path path = dir.path() / "model.bin";
    write_bytes(path, c.content);
    if (c.marker) write_bytes(marker_of(path), *c.marker);
    // The case name is streamed into every expectation so a failure names its row.
    EXPECT_EQ(verify_model_file(path, c.size, c.digest), c.present) << c.name;
    // When no marker is expected afterwards, the check also proves that a failed verification
    // creates none.
    if (c.marker_after) {
      EXPECT_EQ(read_bytes(marker_of(path)), *c.marker_after) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(marker_of(path))) << c.name;
    }
  }
}

TEST(VerifyModelFile, MissingFileAndFolderAreAbsent) {
  dorv::testing::TempDir dir;
  // A path that does not exist is absent even with size 0.
  EXPECT_FALSE(verify_model_file(dir.path() / "missing", 0, kDigest));
  fs::create_directory(dir.path() / "folder");
  // The folder's own `st_size` is passed as the expected size, so only its being a folder can make
  // it absent.
  struct stat info {};
  ::stat((dir.path() / "folder").c_str(), &info);
  // A marker matching the pin is placed beside the folder to show that a marker alone does not
  // make a non-file present.
  write_bytes(marker_of(dir.path() / "folder"), kDigest);
  EXPECT_FALSE(verify_model_file(dir.path() / "folder", static_cast<std::uint64_t>(info.st_size), kDigest));
}

// A file that cannot be read is absent. Root reads everything, so the check runs as "nobody"
// in a child process when the tests run as root.
TEST(VerifyModelFile, UnreadableFileIsAbsent) {
  // Mode 0711 on the folder lets another user reach the file by name, while mode 0 on the file
  // denies reading it.
  dorv::testing::TempDir dir;
  fs::path path = dir.path() / "model.bin";
  write_bytes(path, kContent);
  ::chmod(dir.path().c_str(), 0711);
  ::chmod(path.c_str(), 0);
  // The check runs in a child so that dropping root there leaves the test process unchanged.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Drops to the user named in the comment above only when running as root. Otherwise the
    // current user already cannot read a mode-0 file. Exit 3 marks a failed drop.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
    ::_exit(verify_model_file(path, kContent.size(), kDigest) ? 1 : 0);
  }
  // The child's exit code carries the answer: 0 for absent, 1 for wrongly present.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported present, 3: could not drop privileges";
  // An unreadable file must not leave a marker behind.
  EXPECT_FALSE(fs::exists(marker_of(path)));
}

// A catalog of small files: one language model, one speech model, the speaker pack and the
// voice-activity model.
struct TinyStore {
  // Each string is both the content written to disk and the source of its catalog size and digest.
  std::string llm = "llm weights", encoder = "encoder", tokens = "tokens", segmentation = "seg",
              embedding = "emb", vad = "vad model";
  ModelCatalog catalog;
  TinyStore() {
    // The language model is pinned to the digest and byte count of `llm`, which is 11 bytes.
    catalog.llm_models.push_back(LlmModel{"tiny-llm", "Tiny", "tiny.gguf", "", sha256_hex(llm), llm.size()});
    SttModel stt;
    stt.id = "tiny-stt";
    stt.label = "Tiny STT";
    stt.folder = "tiny-stt-int8";
    stt.files = {file_entry("encoder.onnx", encoder), file_entry("tokens.txt", tokens)};
    catalog.stt_models.push_back(stt);
    catalog.diarization_packs.push_back(
        DiarizationPack{"speaker-diarization",
                        {file_entry("segmentation.onnx", segmentation), file_entry("embedding.onnx", embedding)}});
    catalog.vad = file_entry("silero_vad.onnx", vad);
  }
  // Writes only the speech model's two files and not the voice-activity model, so tests can add
  // that separately.
  void install_stt(const fs::path& data) {
    write_bytes(data / "models/tiny-stt-int8/encoder.onnx", encoder);
    write_bytes(data / "models/tiny-stt-int8/tokens.txt", tokens);
  }
};

// The size is reported even when the model is absent, and `path` is null.
TEST(ModelStatus, LanguageModelAbsentThenPresent) {
  TinyStore store;
  dorv::testing::TempDir data;
  auto absent = model_status(data.path(), "tiny-llm", store.catalog);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->dump(), R"({"id":"tiny-llm","present":false,"path":null,"size":11})");
  // Asking for a status creates the `models` folder as a side effect.
  EXPECT_TRUE(fs::is_directory(data.path() / "models"));

  write_bytes(data.path() / "models/tiny.gguf", store.llm);
  auto present = model_status(data.path(), "tiny-llm", store.catalog);
  EXPECT_EQ(*present, (Json{{"id", "tiny-llm"},
                            {"present", true},
                            {"path", (data.path() / "models/tiny.gguf").string()},
                            {"size", 11}}));
  EXPECT_EQ(resolve_llm_model_path(data.path(), "tiny-llm", store.catalog), data.path() / "models/tiny.gguf");
  // Ids are matched case-sensitively.
  EXPECT_EQ(model_status(data.path(), "Tiny-llm", store.catalog).error(), "unknown model id: Tiny-llm");
  // `model_status` knows only language models, so a speech model id is unknown to it.
  EXPECT_EQ(model_status(data.path(), "tiny-stt", store.catalog).error(), "unknown model id: tiny-stt");
}

// A plain file named `models` stops the folder from being created.
TEST(ModelStatus, ModelsFolderBlockedByAFile) {
  TinyStore store;
  dorv::testing::TempDir data;
  write_bytes(data.path() / "models", "not a folder");
  auto status = model_status(data.path(), "tiny-llm", store.catalog);
  ASSERT_FALSE(status);
  // Only the prefix is checked because the rest of the message comes from the filesystem error.
  EXPECT_TRUE(status.error().starts_with("create models dir: ")) << status.error();
  EXPECT_FALSE(resolve_llm_model_path(data.path(), "tiny-llm", store.catalog));
  // The transcription status still succeeds here and reports the model as absent rather than
  // returning an error.
  EXPECT_EQ(transcription_model_status(data.path(), "tiny-stt", store.catalog)->at("present"), false);
}

TEST(TranscriptionModelStatus, SpeechModelNeedsTheVoiceActivityModel) {
  TinyStore store;
  dorv::testing::TempDir data;
  store.install_stt(data.path());
  // A speech model's size includes the voice-activity model: 7 + 6 + 9 = 22 bytes.
  const std::uint64_t size = store.encoder.size() + store.tokens.size() + store.vad.size();
  auto without_vad = transcription_model_status(data.path(), "tiny-stt", store.catalog);
  // Both speech files are in place, but without the voice-activity model the entry is not present.
  EXPECT_EQ(*without_vad, (Json{{"id", "tiny-stt"}, {"present", false}, {"path", nullptr}, {"size", size}}));

  write_bytes(data.path() / "models/silero_vad.onnx", store.vad);
  auto with_vad = transcription_model_status(data.path(), "tiny-stt", store.catalog);
  EXPECT_EQ(*with_vad, (Json{{"id", "tiny-stt"},
                             {"present", true},
                             {"path", (data.path() / "models/tiny-stt-int8").string()},
                             {"size", size}}));

  // The markers now stand beside the files; a file whose size changes is absent all the same.
  EXPECT_TRUE(fs::exists(data.path() / "models/tiny-stt-int8/tokens.txt.verified"));
  // `tokens!` is 7 bytes against the pinned 6, so the size check fails despite the marker.
  write_bytes(data.path() / "models/tiny-stt-int8/tokens.txt", "tokens!");
  EXPECT_EQ(transcription_model_status(data.path(), "tiny-stt", store.catalog)->at("present"), false);
}

TEST(TranscriptionModelStatus, DiarizationPackWithoutTheVoiceActivityModel) {
  TinyStore store;
  dorv::testing::TempDir data;
  // Nothing is installed yet, so there are no paths to resolve.
  EXPECT_FALSE(resolve_diarization_paths(data.path(), store.catalog));
  write_bytes(data.path() / "models/speaker-diarization/segmentation.onnx", store.segmentation);
  write_bytes(data.path() / "models/speaker-diarization/embedding.onnx", store.embedding);
  auto status = transcription_model_status(data.path(), "speaker-diarization", store.catalog);
  // Present without `silero_vad.onnx`, and the size counts only the pack's files: 3 + 3 = 6 bytes.
  EXPECT_EQ(*status, (Json{{"id", "speaker-diarization"},
                           {"present", true},
                           {"path", (data.path() / "models/speaker-diarization").string()},
                           {"size", 6}}));
  auto paths = resolve_diarization_paths(data.path(), store.catalog);
  ASSERT_TRUE(paths);
  // The tiny catalog has no pack for this field, so it stays empty while the speaker pair
  // resolves.
  EXPECT_FALSE(paths->nemotron);
  EXPECT_EQ(paths->speaker->first, data.path() / "models/speaker-diarization/segmentation.onnx");
  EXPECT_EQ(paths->speaker->second, data.path() / "models/speaker-diarization/embedding.onnx");
}

TEST(TranscriptionModelStatus, UnknownIdsAndTheShippedSizes) {
  TinyStore store;
  dorv::testing::TempDir data;
  // Covers a language model id, a wrong-case id, an id missing from the tiny catalog, and the
  // empty string.
  for (std::string id : {"tiny-llm", "Tiny-stt", "nemotron-diarization", ""}) {
    auto status = transcription_model_status(data.path(), id, store.catalog);
    ASSERT_FALSE(status) << id;
    EXPECT_EQ(status.error(), "unknown transcription model id: " + id);
  }
  // With the shipped catalog (nothing pinned, nothing present).
  auto speaker = transcription_model_status(data.path(), "speaker-diarization");
  EXPECT_EQ(speaker->dump(), R"({"id":"speaker-diarization","present":false,"path":null,"size":34274077})");
  EXPECT_EQ(model_status(data.path(), "qwen3.5-4b-q4")->at("present"), false);
}

TEST(ModelStore, PathsThatAreNotUtf8AreShownWithReplacements) {
  // An invalid byte in a path is shown as the UTF-8 replacement character, so the path text stays
  // valid UTF-8.
  EXPECT_EQ(model_path_text(fs::path("/data/m\xff/x")), "/data/m\xEF\xBF\xBD/x");
}

}  // namespace
}  // namespace dorv::edge
