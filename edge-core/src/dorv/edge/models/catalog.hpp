// The models the edge can run, fixed when the program is built: ten language models for the
// local llama-server, six speech-to-text models, two speaker-diarization packs and the
// voice-activity model. For each: its name, its files with their sizes, where each is
// downloaded from and the SHA-256 digest that pins its content.
//
// Names, files and sizes are compiled in here. The values a deployment decides (the host
// names of the model hub, of the release downloads and of the release host's API, the accounts
// of individually uploaded repositories and every digest) come from the data table
// config/model_sources.tsv, compiled in as well. A value that table does not know stays
// empty: an empty url is never requested.
//
// A download whose digest the table does not pin can still be verified: both hosts state the
// SHA-256 of what they store (the hub in the headers of its answer to a HEAD request on the
// download address, the release host in its API's asset list). Each entry records where that
// statement is read (`StatedDigestSource`); the download asks for it before fetching a byte
// (stated_digest.hpp). An entry with neither a pin nor such a source cannot be downloaded.
//
// The program uses `builtin_model_catalog()`. Tests build a small `ModelCatalog` of their own
// (files on a loopback host) and pass it explicitly; nothing at run time (no environment
// variable, no file) changes the built-in one.
//
// Lookups compare whole ids byte for byte, case-sensitive, in catalog order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/models/engine_kind.hpp"

namespace dorv::edge {

// Where the host states the SHA-256 and size of a download, for entries the table pins no
// digest for.
struct StatedDigestSource {
  enum class Kind : std::uint8_t {
    None,        // nowhere: without a pin the download is refused
    HubHead,     // the hub's answer to HEAD on the download address (stated_digest.hpp)
    ReleaseApi,  // the release's asset list in the release host's API
  };
  Kind kind = Kind::None;
  std::string url;    // HubHead: the download address; ReleaseApi: the release's API address
  std::string asset;  // ReleaseApi: the asset's name in that list
};

// One file of a model: its name inside the owning folder, where it comes from, its pinned
// digest (64 lower-case hex digits, or empty when this build has none) and its size in bytes.
// For a model that comes as an archive, url is the archive's and digest and size are those
// of the unpacked file.
struct ModelFile {
  std::string name;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  StatedDigestSource stated;  // None for a file unpacked from an archive
};

// The compressed archive that some speech models are downloaded as.
struct ModelArchive {
  std::string name;  // the published asset's name, for messages
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  StatedDigestSource stated;
};

struct LlmModel {
  std::string id;
  std::string label;
  std::string file;  // inside the models folder
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  StatedDigestSource stated;
};

struct SttModel {
  std::string id;
  std::string label;
  std::string folder;  // the model's own folder inside the models folder
  std::string encoder;
  std::string decoder;
  std::string tokens;
  std::optional<std::string> joiner;
  std::vector<ModelFile> files;  // every file that must be present and verified
  std::optional<ModelArchive> archive;
  EngineKind kind = EngineKind::ParakeetTransducer;
};

// A speaker-diarization pack; its id is also its folder's name.
struct DiarizationPack {
  std::string id;
  std::vector<ModelFile> files;
};

struct ModelCatalog {
  std::vector<LlmModel> llm_models;
  std::vector<SttModel> stt_models;
  std::vector<DiarizationPack> diarization_packs;
  ModelFile vad;  // "silero_vad.onnx", kept directly in the models folder
};

inline constexpr std::string_view kVadFileName = "silero_vad.onnx";
inline constexpr std::uint64_t kVadFileSize = 643854;

// The catalog compiled into the program.
const ModelCatalog& builtin_model_catalog();

// The deployment table: host names, accounts by repository, digests by entry key (see
// config/model_sources.tsv). Values the table marks unknown are absent.
struct ModelDeployment {
  std::string hub_host;
  std::string release_host;
  std::string release_api_host;  // where the release host's API answers
  std::vector<std::pair<std::string, std::string>> accounts;  // repository -> account
  std::vector<std::pair<std::string, std::string>> digests;   // entry key -> digest
};
// Reads the table's text. Errors name the line: "model sources line {n}: {problem}".
Result<ModelDeployment> parse_model_deployment(std::string_view text);
// The table compiled into this build.
std::string_view builtin_model_deployment_text();
// The built-in names, files and sizes with `deployment`'s locations and digests.
ModelCatalog build_model_catalog(const ModelDeployment& deployment);

// "unknown model id: {id}" when no language model has exactly that id.
Result<const LlmModel*> find_llm_model(std::string_view id,
                                       const ModelCatalog& catalog = builtin_model_catalog());
const SttModel* find_stt_model(std::string_view id,
                               const ModelCatalog& catalog = builtin_model_catalog());

// What makes up a speech-to-text model or a diarization pack on disk.
struct TranscriptionModelFiles {
  std::string folder;
  std::vector<ModelFile> files;
  bool needs_vad = false;
};
// A speech-to-text model (its folder, its files, needs the voice-activity model), or
// "nemotron-diarization" / "speaker-diarization" (the pack, without it); nothing otherwise.
std::optional<TranscriptionModelFiles> transcription_model_files(
    std::string_view id, const ModelCatalog& catalog = builtin_model_catalog());

// The bytes a transcription model occupies when installed: its files (unpacked, for an
// archive) plus the voice-activity model where needed; 0 for an unknown id.
std::uint64_t transcription_model_download_size(std::string_view id,
                                                const ModelCatalog& catalog = builtin_model_catalog());

// The answers of `model_catalog` and `transcription_model_catalog`: one {"id","label","size"}
// per model in catalog order (diarization packs are not listed).
Json model_catalog_json(const ModelCatalog& catalog = builtin_model_catalog());
Json transcription_model_catalog_json(const ModelCatalog& catalog = builtin_model_catalog());

}  // namespace dorv::edge
