// The compiled-in model catalog: what the front end lists, the download sizes recomputed from
// the file tables, exact-case lookups, and the deployment table under config/.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dorv/edge/models/catalog.hpp"

namespace dorv::edge {
namespace {

// The ten language models appear in catalog order, each with an id, a label and a size.
TEST(ModelCatalog, LanguageModelsInCatalogOrder) {
  Json list = model_catalog_json();
  ASSERT_EQ(list.size(), 10u);
  // `dump()` compares the exact key order and formatting, so an extra or reordered field fails the
  // test.
  EXPECT_EQ(list.front().dump(), R"({"id":"qwen3.5-4b-q4","label":"Qwen3.5 4B","size":2740937888})");
  EXPECT_EQ(list.back().dump(), R"({"id":"qwen3.6-35b-a3b-q4","label":"Qwen3.6 35B-A3B","size":22360456160})");
  std::set<std::string> ids;
  for (const auto& entry : list) ids.insert(entry["id"].get<std::string>());
  // Ten distinct ids: a duplicate would shrink the set below the list's size.
  EXPECT_EQ(ids.size(), 10u);
}

TEST(ModelCatalog, TranscriptionSizesAreTheFilesPlusTheVoiceActivityModel) {
  // The published sizes, and the sums recomputed from the file tables below.
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"parakeet-tdt-0.6b-v3", 671122626},  {"canary-180m-flash", 207813900},
      {"parakeet-tdt-0.6b-v3-fp32", 2550444283}, {"cohere-transcribe-03-2026", 2888695890},
      {"nemotron-3.5-streaming-0.6b", 682859328}, {"nemotron-3.5-streaming-0.6b-fp32", 2595017232},
      {"speaker-diarization", 34274077},    {"nemotron-diarization", 103869029},
  };
  for (const auto& [id, size] : expected) {
    auto files = transcription_model_files(id);
    ASSERT_TRUE(files) << id;
    // A model with `needs_vad` also downloads the voice activity model, whose 643854 bytes match
    // `catalog.vad.size`; a diarization pack adds nothing.
    std::uint64_t sum = files->needs_vad ? 643854 : 0;
    for (const auto& file : files->files) sum += file.size;
    EXPECT_EQ(sum, size) << id;
    // The size function must agree with the sum recomputed here; an unknown id gives 0 rather than
    // an error.
    EXPECT_EQ(transcription_model_download_size(id), size) << id;
  }
  EXPECT_EQ(transcription_model_download_size("unknown"), 0u);

  Json list = transcription_model_catalog_json();
  // The six listed ids are the first six entries of `expected`, in the same order, so index `i`
  // lines up; the two diarization packs sit at the end and are skipped.
  ASSERT_EQ(list.size(), 6u);  // the diarization packs are not listed
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["id"], expected[i].first);
    EXPECT_EQ(list[i]["size"], expected[i].second);
  }
  EXPECT_EQ(list[3].dump(),
            R"j({"id":"cohere-transcribe-03-2026","label":"Cohere Transcribe (14 langues, forces language)","size":2888695890})j");
  // The archive's own size is a separate field, not the listed size, which sums the unpacked files
  // plus the voice activity model.
  EXPECT_EQ(find_stt_model("cohere-transcribe-03-2026")->archive->size, 1699791751u);
}

TEST(ModelCatalog, LookupsCompareWholeIdsExactly) {
  EXPECT_EQ(find_llm_model("qwen3.5-4b-q4").value()->file, "Qwen3.5-4B-Q4_K_M.gguf");
  // Each id differs from a real one by case, surrounding space, truncation or emptiness, or is a
  // speech model's id: no case folding, trimming or prefix match is applied, and the language and
  // speech tables are kept apart.
  for (std::string id : {"Qwen3.5-4b-q4", "qwen3.5-4b-q4 ", " qwen3.5-4b-q4", "qwen3.5-4b", "", "parakeet-tdt-0.6b-v3"}) {
    auto found = find_llm_model(id);
    ASSERT_FALSE(found) << id;
    // The id is quoted as given, so the empty id yields "unknown model id: " with nothing after
    // it.
    EXPECT_EQ(found.error(), "unknown model id: " + id);
  }
  EXPECT_NE(find_stt_model("canary-180m-flash"), nullptr);
  for (std::string id : {"Canary-180m-flash", "canary-180m-flash\n", "qwen3.5-4b-q4", "speaker-diarization"}) {
    // `find_stt_model` signals a miss with a null pointer; diarization packs are not found through
    // it.
    EXPECT_EQ(find_stt_model(id), nullptr) << id;
  }
  EXPECT_FALSE(transcription_model_files("qwen3.5-4b-q4"));
  // `transcription_model_files` finds diarization packs as well, still with exact case only.
  EXPECT_FALSE(transcription_model_files("Speaker-diarization"));
  auto pack = transcription_model_files("speaker-diarization");
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->folder, "speaker-diarization");
  EXPECT_FALSE(pack->needs_vad);
  auto stt = transcription_model_files("parakeet-tdt-0.6b-v3");
  // A model's folder need not equal its id.
  EXPECT_EQ(stt->folder, "parakeet-tdt-0.6b-v3-int8");
  EXPECT_TRUE(stt->needs_vad);
}

TEST(ModelCatalog, SpeechModelsRecordTheirEngineAndFiles) {
  const auto& catalog = builtin_model_catalog();
  ASSERT_EQ(catalog.stt_models.size(), 6u);
  const SttModel* canary = find_stt_model("canary-180m-flash");
  EXPECT_EQ(canary->kind, EngineKind::Canary);
  // The joiner is optional: this one has none, while the streaming model names its own.
  EXPECT_FALSE(canary->joiner);
  EXPECT_EQ(find_stt_model("cohere-transcribe-03-2026")->kind, EngineKind::Cohere);
  const SttModel* nemotron = find_stt_model("nemotron-3.5-streaming-0.6b-fp32");
  EXPECT_EQ(nemotron->kind, EngineKind::NemotronStreaming);
  EXPECT_EQ(nemotron->folder, "nemotron-3.5-streaming-0.6b-1120ms-fp32");
  EXPECT_EQ(nemotron->joiner, "joiner.onnx");
  // Without an archive, the model's files are fetched one by one.
  EXPECT_FALSE(nemotron->archive);
  EXPECT_EQ(catalog.vad.name, "silero_vad.onnx");
  EXPECT_EQ(catalog.vad.size, 643854u);
}

// The shipped table with every unknown value filled in: every one of its 43 digest keys must
// land on a catalog entry, and the URLs take the published shapes.
TEST(ModelCatalog, DeploymentTableCoversEveryDownload) {
  std::string text(builtin_model_deployment_text());
  std::string filled;
  int digests = 0, fake = 0;
  // The deployment text has one record per line, with tab-separated kind, key and value, and "-"
  // marking an unknown value.
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    // A final line without a line feed gets `npos`: `substr` runs to the end and `at` jumps to the
    // size, ending the loop.
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.starts_with("sha256\t")) {
      ++digests;
      if (line.ends_with("\t-")) {
        char digest[65];
        // Each unknown digest becomes a distinct fake, so the first is 63 zeros followed by "1";
        // dropping the trailing "-" keeps the tab before the 64 digits, and the buffer's 65th byte
        // holds the terminator.
        std::snprintf(digest, sizeof digest, "%064x", ++fake);
        line = line.substr(0, line.size() - 1) + digest;
      }
    } else if (line.starts_with("account\t") && line.ends_with("\t-")) {
      // Unknown accounts get a placeholder name so the URLs built from them can still be formed.
      line = line.substr(0, line.size() - 1) + "someone";
    }
    filled += line + "\n";
  }
  // Counts every digest line, whether it was filled in or already set.
  EXPECT_EQ(digests, 43);
  auto deployment = parse_model_deployment(filled);
  ASSERT_TRUE(deployment) << deployment.error();
  ModelCatalog catalog = build_model_catalog(*deployment);
  std::set<std::string> used;
  // Every digest goes into one set. Forty-three distinct values at the end show each key reached
  // an entry; an unused key, or two entries sharing one, lowers the count.
  auto check = [&used](const std::string& what, const std::string& url, const std::string& digest) {
    EXPECT_EQ(digest.size(), 64u) << what;
    EXPECT_TRUE(url.starts_with("https://")) << what;
    used.insert(digest);
  };
  // Digests sit in language models, speech model files and archives, diarization pack files, and
  // the voice activity model.
  for (const auto& m : catalog.llm_models) check(m.id, m.url, m.sha256);
  for (const auto& m : catalog.stt_models) {
    for (const auto& f : m.files) check(m.id + "/" + f.name, f.url, f.sha256);
    if (m.archive) check(m.id + "/archive", m.archive->url, m.archive->sha256);
  }
  for (const auto& p : catalog.diarization_packs) {
    for (const auto& f : p.files) check(p.id + "/" + f.name, f.url, f.sha256);
  }
  check("vad", catalog.vad.url, catalog.vad.sha256);
  EXPECT_EQ(used.size(), 43u);

  EXPECT_EQ(catalog.llm_models[0].url,
            "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf");
  EXPECT_EQ(catalog.llm_models[4].url,
            "https://huggingface.co/ornith-ai/Ornith-1.5-9B-GGUF/resolve/main/Ornith-1.5-9B-Q4_K_M.gguf");
  const SttModel* cohere = find_stt_model("cohere-transcribe-03-2026", catalog);
  EXPECT_EQ(cohere->archive->url,
            "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
            "sherpa-onnx-cohere-transcribe-14-lang-int8-2026-04-01.tar.bz2");
  // An unpacked file records the archive's URL as its own.
  EXPECT_EQ(cohere->files[1].url, cohere->archive->url);
  EXPECT_EQ(find_stt_model("nemotron-3.5-streaming-0.6b-fp32", catalog)->files[1].url,
            "https://huggingface.co/csukuangfj/sherpa-onnx-nemotron-3.5-asr-streaming-0.6b-1120ms-2026-06-11/resolve/"
            "1ecc0a04c7658b6be62b97051fd21f67421392e8/encoder.data");
  const auto& speaker = catalog.diarization_packs[0].files;
  EXPECT_EQ(speaker[0].url, "https://huggingface.co/csukuangfj/sherpa-onnx-pyannote-segmentation-3-0/resolve/main/model.onnx");
  EXPECT_EQ(speaker[1].url,
            "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
            "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx");
  EXPECT_EQ(catalog.vad.url, "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx");
}

// This build pins no digest; it knows the hosts, the release host's API and the uploaders'
// accounts, so every download has a location and a host that states its digest.
TEST(ModelCatalog, ShippedBuildKnowsWhereEveryDigestIsStated) {
  auto deployment = parse_model_deployment(builtin_model_deployment_text());
  ASSERT_TRUE(deployment) << deployment.error();
  EXPECT_EQ(deployment->hub_host, "huggingface.co");
  EXPECT_EQ(deployment->release_host, "github.com");
  EXPECT_EQ(deployment->release_api_host, "api.github.com");
  const auto& catalog = builtin_model_catalog();
  for (const auto& m : catalog.llm_models) {
    // The shipped build pins no digest: every language model leaves `sha256` empty and points to
    // its own download URL as the place its digest is stated.
    EXPECT_TRUE(m.sha256.empty()) << m.id;
    EXPECT_EQ(m.stated.kind, StatedDigestSource::Kind::HubHead) << m.id;
    EXPECT_EQ(m.stated.url, m.url) << m.id;
  }
  EXPECT_EQ(catalog.llm_models[0].url, "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf");
  EXPECT_EQ(find_stt_model("canary-180m-flash")->files[0].url,
            "https://huggingface.co/csukuangfj/sherpa-onnx-nemo-canary-180m-flash-en-es-de-fr-int8/resolve/main/"
            "encoder.int8.onnx");
  const SttModel* cohere = find_stt_model("cohere-transcribe-03-2026");
  // A release asset's digest is stated by the release API: the tag's API URL plus the asset's
  // name.
  EXPECT_EQ(cohere->archive->stated.kind, StatedDigestSource::Kind::ReleaseApi);
  EXPECT_EQ(cohere->archive->stated.url, "https://api.github.com/repos/k2-fsa/sherpa-onnx/releases/tags/asr-models");
  EXPECT_EQ(cohere->archive->stated.asset, "sherpa-onnx-cohere-transcribe-14-lang-int8-2026-04-01.tar.bz2");
  // Unpacked files are checked against the archive, not against a host's word.
  EXPECT_EQ(cohere->files[0].stated.kind, StatedDigestSource::Kind::None);
  EXPECT_EQ(catalog.vad.stated.url, "https://api.github.com/repos/k2-fsa/sherpa-onnx/releases/tags/asr-models");
  // The path is pinned to a revision rather than a branch.
  EXPECT_EQ(catalog.diarization_packs[1].files[0].url,
            "https://huggingface.co/joosthel/Nemotron-3-Diarization-ONNX/resolve/"
            "4a911fc3ca821b76a99fffd5ce5135bd1efca540/model.int8.onnx");
  // An unknown API host leaves release assets without a stated digest.
  auto without_api = parse_model_deployment("host\trelease\tgithub.com\nhost\trelease-api\t-\n");
  ASSERT_TRUE(without_api);
  // A "-" release API host leaves even the voice activity model, a release asset, with kind None.
  EXPECT_EQ(build_model_catalog(*without_api).vad.stated.kind, StatedDigestSource::Kind::None);
}

TEST(ModelCatalog, DeploymentTableErrorsNameTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"host\thub\n", "model sources line 1: expected three tab-separated columns"},
      {"# c\nhost\tmirror\tx\n", "model sources line 2: unknown host \"mirror\""},
      {"sha256\tqwen3.5-4b-q4\tABC\n", "model sources line 1: a digest is 64 lower-case hexadecimal digits"},
      {"sha256\tqwen3.5-4b-q4\t\n", "model sources line 1: empty key or value (write \"-\" for an unknown value)"},
      {"\nurl\tx\ty\n", "model sources line 2: unknown kind \"url\""},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_model_deployment(text);
    ASSERT_FALSE(parsed) << text;
    // The message must match exactly, line number included.
    EXPECT_EQ(parsed.error(), error);
  }
}

}  // namespace
}  // namespace dorv::edge
