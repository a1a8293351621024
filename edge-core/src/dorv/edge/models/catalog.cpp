/*
 * Builds the catalog of downloadable models by combining compiled-in rows (language models,
 * transcription models, diarization packs and one voice-activity file) with a deployment table
 * read from tab-separated text. `parse_model_deployment` collects host names, repository accounts
 * and pinned sha256 digests. `build_model_catalog` turns each row's `Source` into a download URL
 * and a place where the host states the digest, through `location_of`, which leaves the URL empty
 * when a host or account is unknown. `builtin_model_catalog` does this once from the compiled-in
 * table, and the lookup and JSON functions read from a built catalog.
 */
#include "dorv/edge/models/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dorv/common/log.hpp"

namespace dorv::edge {

// config/model_sources.tsv, compiled in by edge-core's build (model_sources.cpp.in).
extern const std::string_view kModelSourcesTable;

namespace {

constexpr std::string_view kLogTarget = "dorv_edge_core::models::catalog";

// ---- the compiled-in names, files and sizes ----

// Where a file is published: on the model hub (account of a known uploader, or looked up in
// the deployment table by repository) or as a sherpa-onnx release asset.
struct HubSource {
  std::string_view account;  // empty: an individual's repository, account from the table
  std::string_view repository;
  std::string_view revision;
  std::string_view remote_name;  // empty: the file's own name
};
struct ReleaseSource {
  std::string_view tag;
  std::string_view asset;
};
// Only one half is meaningful: `asset` when `release` is true, `hub` otherwise.
struct Source {
  bool release = false;
  HubSource hub;
  ReleaseSource asset;
};
// An empty `remote_name` makes `location_of` use the local file name as the remote one.
constexpr Source hub(std::string_view account, std::string_view repository, std::string_view revision,
                     std::string_view remote_name = {}) {
  return Source{false, HubSource{account, repository, revision, remote_name}, {}};
}
constexpr Source release(std::string_view tag, std::string_view asset) {
  return Source{true, {}, ReleaseSource{tag, asset}};
}

struct LlmRow {
  std::string_view id, label, file;
  std::uint64_t size;
  std::string_view account, repository;
};

// Each row is fetched from the hub at revision "main" under its own account (see
// `build_model_catalog`). `size` is the byte count reported in `model_catalog_json`.
constexpr LlmRow kLlmRows[] = {
    {"qwen3.5-4b-q4", "Qwen3.5 4B", "Qwen3.5-4B-Q4_K_M.gguf", 2740937888, "unsloth", "Qwen3.5-4B-GGUF"},
    {"gemma-4-e2b-q4", "Gemma 4 E2B", "gemma-4-E2B-it-Q4_K_M.gguf", 3106738272, "unsloth", "gemma-4-E2B-it-GGUF"},
    {"gemma-4-e4b-q4", "Gemma 4 E4B", "gemma-4-E4B-it-Q4_K_M.gguf", 4977171584, "unsloth", "gemma-4-E4B-it-GGUF"},
    {"qwen3.5-9b-q4", "Qwen3.5 9B", "Qwen3.5-9B-Q4_K_M.gguf", 5680522464, "unsloth", "Qwen3.5-9B-GGUF"},
    {"ornith-1.5-9b-q4", "Ornith 1.5 9B", "Ornith-1.5-9B-Q4_K_M.gguf", 5780090816, "ornith-ai", "Ornith-1.5-9B-GGUF"},
    {"gemma-4-12b-q4", "Gemma 4 12B", "gemma-4-12b-it-Q4_K_M.gguf", 7121861440, "unsloth", "gemma-4-12b-it-GGUF"},
    {"gemma-4-26b-a4b-q4", "Gemma 4 26B-A4B", "gemma-4-26B-A4B-it-UD-Q4_K_XL.gguf", 17010980576, "unsloth",
     "gemma-4-26B-A4B-it-GGUF"},
    {"qwen3.8-27b-q4", "Qwen3.8 27B", "Qwen3.8-27B-UD-Q4_K_XL.gguf", 17559178144, "unsloth", "Qwen3.8-27B-GGUF"},
    {"ornith-1.5-35b-q4", "Ornith 1.5 35B-A3B", "Ornith-1.5-35B-Q4_K_M.gguf", 21713463040, "ornith-ai",
     "Ornith-1.5-35B-A3B-GGUF"},
    {"qwen3.6-35b-a3b-q4", "Qwen3.6 35B-A3B", "Qwen3.6-35B-A3B-UD-Q4_K_XL.gguf", 22360456160, "unsloth",
     "Qwen3.6-35B-A3B-GGUF"},
};

struct FileRow {
  std::string_view name;
  std::uint64_t size;
};
struct ArchiveRow {
  std::string_view tag, asset;
  std::uint64_t size;
};
// Each row needs `source` or `archive`: `build_model_catalog` dereferences `source` whenever
// `archive` is absent.
struct SttRow {
  std::string_view id, label, folder;
  EngineKind kind;
  std::string_view encoder, decoder, joiner, tokens;  // joiner empty: none
  std::vector<FileRow> files;
  std::optional<Source> source;        // files downloaded one by one (each under its own name)
  std::optional<ArchiveRow> archive;   // or unpacked from this archive
};

// The release tag shared by the archived transcription models and the voice-activity file.
constexpr std::string_view kAsrTag = "asr-models";

const std::vector<SttRow>& stt_rows() {
  // A function-local static because the rows hold vectors, which cannot be constexpr; it is built
  // on first use, and that initialisation is thread-safe.
  static const std::vector<SttRow> rows = {
      {"parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6b v3 (multilingual)", "parakeet-tdt-0.6b-v3-int8",
       EngineKind::ParakeetTransducer, "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt",
       {{"encoder.int8.onnx", 652184281}, {"decoder.int8.onnx", 11845275}, {"joiner.int8.onnx", 6355277},
        {"tokens.txt", 93939}},
       hub({}, "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8", "main"), std::nullopt},
      {"canary-180m-flash", "Canary 180m flash (EN/ES/DE/FR, forces language)", "canary-180m-flash-int8",
       EngineKind::Canary, "encoder.int8.onnx", "decoder.int8.onnx", "", "tokens.txt",
       {{"encoder.int8.onnx", 132678643}, {"decoder.int8.onnx", 74437848}, {"tokens.txt", 53555}},
       hub({}, "sherpa-onnx-nemo-canary-180m-flash-en-es-de-fr-int8", "main"), std::nullopt},
      {"parakeet-tdt-0.6b-v3-fp32", "Parakeet TDT 0.6b v3 fp32 (non-quantized, for an NVIDIA GPU)",
       "parakeet-tdt-0.6b-v3-fp32", EngineKind::ParakeetTransducer, "encoder.onnx", "decoder.onnx", "joiner.onnx",
       "tokens.txt",
       {{"encoder.onnx", 41766257}, {"encoder.weights", 2435420160}, {"decoder.onnx", 47233743},
        {"joiner.onnx", 25286330}, {"tokens.txt", 93939}},
       hub({}, "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3", "main"), std::nullopt},
      {"cohere-transcribe-03-2026", "Cohere Transcribe (14 langues, forces language)",
       "cohere-transcribe-03-2026-int8", EngineKind::Cohere, "encoder.int8.onnx", "decoder.int8.onnx", "",
       "tokens.txt",
       {{"encoder.int8.onnx", 3090822}, {"encoder.int8.onnx.data", 2731503072}, {"decoder.int8.onnx", 153250705},
        {"tokens.txt", 207437}},
       std::nullopt, ArchiveRow{kAsrTag, "sherpa-onnx-cohere-transcribe-14-lang-int8-2026-04-01.tar.bz2", 1699791751}},
      {"nemotron-3.5-streaming-0.6b", "Nemotron-3.5 streaming 0.6b (40 locales, forces language)",
       "nemotron-3.5-streaming-0.6b-1120ms-int8", EngineKind::NemotronStreaming, "encoder.int8.onnx",
       "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt",
       {{"encoder.int8.onnx", 657601521}, {"decoder.int8.onnx", 14978075}, {"joiner.int8.onnx", 9504438},
        {"tokens.txt", 131440}},
       std::nullopt,
       ArchiveRow{kAsrTag, "sherpa-onnx-nemotron-3.5-asr-streaming-0.6b-1120ms-int8-2026-06-11.tar.bz2", 475276334}},
      {"nemotron-3.5-streaming-0.6b-fp32", "Nemotron-3.5 streaming 0.6b fp32 (non-quantized, for an NVIDIA GPU)",
       "nemotron-3.5-streaming-0.6b-1120ms-fp32", EngineKind::NemotronStreaming, "encoder.onnx", "decoder.onnx",
       "joiner.onnx", "tokens.txt",
       {{"encoder.onnx", 42247583}, {"encoder.data", 2454405120}, {"decoder.onnx", 59764944},
        {"joiner.onnx", 37824291}, {"tokens.txt", 131440}},
       hub({}, "sherpa-onnx-nemotron-3.5-asr-streaming-0.6b-1120ms-2026-06-11",
           "1ecc0a04c7658b6be62b97051fd21f67421392e8"),
       std::nullopt},
  };
  return rows;
}

struct PackFileRow {
  std::string_view name;
  std::uint64_t size;
  Source source;
};
struct PackRow {
  std::string_view id;
  std::vector<PackFileRow> files;
};

const std::vector<PackRow>& pack_rows() {
  // Each file carries its own `Source`, so one pack can mix hub files and release assets.
  static const std::vector<PackRow> rows = {
      {"speaker-diarization",
       {{"segmentation.onnx", 5992913, hub({}, "sherpa-onnx-pyannote-segmentation-3-0", "main", "model.onnx")},
        {"embedding.onnx", 28281164,
         release("speaker-recongition-models", "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx")}}},
      {"nemotron-diarization",
       {{"model.int8.onnx", 103726888,
         hub({}, "Nemotron-3-Diarization-ONNX", "4a911fc3ca821b76a99fffd5ce5135bd1efca540")},
        {"preprocessor_core.onnx", 135897,
         hub({}, "Nemotron-3-Diarization-ONNX", "4a911fc3ca821b76a99fffd5ce5135bd1efca540")},
        {"constants.npz", 6244, hub({}, "Nemotron-3-Diarization-ONNX", "4a911fc3ca821b76a99fffd5ce5135bd1efca540")}}},
  };
  return rows;
}

// ---- the deployment values ----

std::string lookup(const std::vector<std::pair<std::string, std::string>>& table, std::string_view key) {
  // A linear scan where the first match wins; an empty string doubles as "not found", which
  // `location_of` and the digest fields treat as unknown.
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return {};
}

// Where a file is downloaded from and where its host states its digest; an empty url when a
// value it needs is unknown in this build.
struct Location {
  std::string url;
  StatedDigestSource stated;
};

constexpr std::string_view kReleaseRepository = "k2-fsa/sherpa-onnx";

Location location_of(const Source& source, std::string_view file_name, const ModelDeployment& deployment) {
  Location location;
  if (source.release) {
    // Without a release host, the location stays empty; the API host only adds a stated-digest
    // source and never affects the URL.
    if (deployment.release_host.empty()) return location;
    location.url = fmt::format("https://{}/{}/releases/download/{}/{}", deployment.release_host, kReleaseRepository,
                               source.asset.tag, source.asset.asset);
    if (!deployment.release_api_host.empty()) {
      location.stated = StatedDigestSource{
          StatedDigestSource::Kind::ReleaseApi,
          fmt::format("https://{}/repos/{}/releases/tags/{}", deployment.release_api_host, kReleaseRepository,
                      source.asset.tag),
          std::string(source.asset.asset)};
    }
    return location;
  }
  std::string account = source.hub.account.empty() ? lookup(deployment.accounts, source.hub.repository)
                                                   : std::string(source.hub.account);
  // A missing hub host or account leaves both the URL and the stated source empty, so the file
  // cannot be downloaded in this build.
  if (deployment.hub_host.empty() || account.empty()) return location;
  std::string_view remote = source.hub.remote_name.empty() ? file_name : source.hub.remote_name;
  location.url = fmt::format("https://{}/{}/{}/resolve/{}/{}", deployment.hub_host, account, source.hub.repository,
                             source.hub.revision, remote);
  location.stated = StatedDigestSource{StatedDigestSource::Kind::HubHead, location.url, {}};
  return location;
}

bool is_digest(std::string_view text) {
  // Only lower-case hex digits are accepted, so a digest written in upper case fails parsing.
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string_view builtin_model_deployment_text() { return kModelSourcesTable; }

Result<ModelDeployment> parse_model_deployment(std::string_view text) {
  ModelDeployment deployment;
  // `number` counts every line, blank and comment lines included, so error messages name the line
  // as it appears in the text.
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // When no line feed is left, the whole remainder is consumed, which ends the loop after this
    // line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> columns;
    // The line is split at every tab, so a trailing tab yields an empty fourth column and fails
    // the three-column check.
    for (;;) {
      auto tab = line.find('\t');
      columns.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    auto fail = [number](std::string_view problem) {
      return Err(fmt::format("model sources line {}: {}", number, problem));
    };
    if (columns.size() != 3) return fail("expected three tab-separated columns");
    std::string_view kind = columns[0], key = columns[1], value = columns[2];
    // A "-" value means unknown: for a host it clears any earlier value, and for an account or
    // digest the row is skipped. Later host rows override earlier ones, while for accounts and
    // digests `lookup` keeps the first.
    bool known = value != "-";
    // This check runs before the kind is examined, so even a row of unknown kind with an empty
    // column is reported as empty.
    if (key.empty() || value.empty()) return fail("empty key or value (write \"-\" for an unknown value)");
    if (kind == "host") {
      if (key == "hub") {
        deployment.hub_host = known ? std::string(value) : std::string();
      } else if (key == "release") {
        deployment.release_host = known ? std::string(value) : std::string();
      } else if (key == "release-api") {
        deployment.release_api_host = known ? std::string(value) : std::string();
      } else {
        return fail(fmt::format("unknown host \"{}\"", key));
      }
    } else if (kind == "account") {
      if (known) deployment.accounts.emplace_back(key, value);
    } else if (kind == "sha256") {
      if (known && !is_digest(value)) return fail("a digest is 64 lower-case hexadecimal digits");
      if (known) deployment.digests.emplace_back(key, value);
    } else {
      return fail(fmt::format("unknown kind \"{}\"", kind));
    }
  }
  return deployment;
}

ModelCatalog build_model_catalog(const ModelDeployment& deployment) {
  ModelCatalog catalog;
  for (const auto& row : kLlmRows) {
    // Language-model digests are keyed by the model id alone, e.g. a pinned row "sha256, <id>,
    // <digest>".
    Location location = location_of(hub(row.account, row.repository, "main"), row.file, deployment);
    catalog.llm_models.push_back(LlmModel{std::string(row.id), std::string(row.label), std::string(row.file),
                                          std::move(location.url), lookup(deployment.digests, row.id), row.size,
                                          std::move(location.stated)});
  }
  for (const auto& row : stt_rows()) {
    SttModel model;
    model.id = row.id;
    model.label = row.label;
    model.folder = row.folder;
    model.encoder = row.encoder;
    model.decoder = row.decoder;
    model.tokens = row.tokens;
    if (!row.joiner.empty()) model.joiner = std::string(row.joiner);
    model.kind = row.kind;
    if (row.archive) {
      Location location = location_of(release(row.archive->tag, row.archive->asset), {}, deployment);
      model.archive = ModelArchive{std::string(row.archive->asset), std::move(location.url),
                                   lookup(deployment.digests, fmt::format("{}/archive", row.id)), row.archive->size,
                                   std::move(location.stated)};
    }
    for (const auto& file : row.files) {
      // An unpacked file's digest, when none is pinned, is taken from the verified archive it
      // came out of; no host states it.
      Location location = model.archive ? Location{model.archive->url, {}}
                                        : location_of(*row.source, file.name, deployment);
      model.files.push_back(ModelFile{std::string(file.name), std::move(location.url),
                                      lookup(deployment.digests, fmt::format("{}/{}", row.id, file.name)),
                                      file.size, std::move(location.stated)});
    }
    catalog.stt_models.push_back(std::move(model));
  }
  for (const auto& row : pack_rows()) {
    DiarizationPack pack{std::string(row.id), {}};
    for (const auto& file : row.files) {
      Location location = location_of(file.source, file.name, deployment);
      pack.files.push_back(ModelFile{std::string(file.name), std::move(location.url),
                                     lookup(deployment.digests, fmt::format("{}/{}", row.id, file.name)), file.size,
                                     std::move(location.stated)});
    }
    catalog.diarization_packs.push_back(std::move(pack));
  }
  // One voice-activity file serves every transcription model; its digest key is its file name,
  // with no model id prefix.
  Location vad = location_of(release(kAsrTag, kVadFileName), {}, deployment);
  catalog.vad = ModelFile{std::string(kVadFileName), std::move(vad.url), lookup(deployment.digests, kVadFileName),
                          kVadFileSize, std::move(vad.stated)};
  return catalog;
}

const ModelCatalog& builtin_model_catalog() {
  // Built once on first call; every later caller gets the same catalog, even when the table failed
  // to parse.
  static const ModelCatalog catalog = [] {
    auto deployment = parse_model_deployment(builtin_model_deployment_text());
    if (!deployment) {
      // A test keeps the shipped table readable; should it still be broken, no download is
      // possible rather than one from a half-read table.
      dorv::log::logger(kLogTarget)->error("{}", deployment.error());
      return build_model_catalog(ModelDeployment{});
    }
    return build_model_catalog(*deployment);
  }();
  return catalog;
}

// The first model with a matching id is returned; an unknown id becomes an error that names it.
Result<const LlmModel*> find_llm_model(std::string_view id, const ModelCatalog& catalog) {
  for (const auto& model : catalog.llm_models) {
    if (model.id == id) return &model;
  }
  return Err(fmt::format("unknown model id: {}", id));
}

// Returns null instead of an error, which lets `transcription_model_files` fall through to the
// diarization packs.
const SttModel* find_stt_model(std::string_view id, const ModelCatalog& catalog) {
  for (const auto& model : catalog.stt_models) {
    if (model.id == id) return &model;
  }
  return nullptr;
}

std::optional<TranscriptionModelFiles> transcription_model_files(std::string_view id, const ModelCatalog& catalog) {
  // Transcription models are searched before packs, so an id used by both resolves to the model;
  // the last field marks that the voice-activity file is also needed.
  if (const SttModel* model = find_stt_model(id, catalog)) {
    return TranscriptionModelFiles{model->folder, model->files, true};
  }
  for (const auto& pack : catalog.diarization_packs) {
    if (pack.id == id) return TranscriptionModelFiles{pack.id, pack.files, false};
  }
  return std::nullopt;
}

// For example, a transcription model whose files total S bytes reports S plus `catalog.vad.size`,
// a pack reports only its own files, and an unknown id reports 0.
std::uint64_t transcription_model_download_size(std::string_view id, const ModelCatalog& catalog) {
  auto files = transcription_model_files(id, catalog);
  if (!files) return 0;
  std::uint64_t total = 0;
  for (const auto& file : files->files) total += file.size;
  if (files->needs_vad) total += catalog.vad.size;
  return total;
}

Json model_catalog_json(const ModelCatalog& catalog) {
  // Only id, label and size are exposed; URLs and digests stay internal.
  Json out = Json::array();
  for (const auto& model : catalog.llm_models) {
    out.push_back(Json{{"id", model.id}, {"label", model.label}, {"size", model.size}});
  }
  return out;
}

Json transcription_model_catalog_json(const ModelCatalog& catalog) {
  Json out = Json::array();
  for (const auto& model : catalog.stt_models) {
    // The size here includes the voice-activity file, so it is larger than the sum of the model's
    // own files.
    out.push_back(Json{{"id", model.id},
                       {"label", model.label},
                       {"size", transcription_model_download_size(model.id, catalog)}});
  }
  return out;
}

}  // namespace dorv::edge
