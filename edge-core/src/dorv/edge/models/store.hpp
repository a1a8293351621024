// The model store: the folder "models" under the application's data folder, and the rule by
// which a model file counts as present.
//
// A file is present when its size is the catalog's and its content hashes to the catalog's
// SHA-256 digest. The hash of a multi-gigabyte file is paid once: after a match the digest is
// written to a marker beside the file ("<file>.verified"), and a later check trusts a marker
// that holds the expected digest together with the right size (one metadata read, one small
// read). A marker is never trusted alone: a file whose size changed is absent whatever its
// marker says, and a marker with another digest sends the check back to hashing.
//
// Layout under "models": language-model files directly; a speech model's files in its own
// folder; diarization packs in folders named by their id; "silero_vad.onnx" directly;
// "<file>.verified" markers, "<file>.part" downloads in progress and a speech folder's
// ".model.tar.bz2" archive until it is unpacked (download.hpp).
//
// A file whose digest the build does not pin was checked, when it was downloaded, against the
// digest its host stated (or, unpacked from an archive, against its own hash once the archive
// had matched). Its marker records that digest and where it came from, on two lines:
//   "<digest>\nstated-by <metadata address>"  or  "<digest>\nunpacked-from <archive address>"
// With no pinned digest, such a marker and the right size make the file present (nothing is
// hashed); a bare marker is never enough then. Once a digest is pinned, the pin wins: the
// recorded one no longer matches, the file is hashed once against the pin and, on a match,
// the marker is replaced by the pinned digest.
//
// Nothing here deletes files, and no check reports an error: every problem reads as absent.
// Checks can hash for a long time: call them from the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/models/catalog.hpp"

namespace dorv::edge {

inline constexpr std::string_view kMarkerSuffix = ".verified";

// "models" under `data_dir`, created with its missing parents. Error: "create models dir: {}".
Result<std::filesystem::path> models_dir(const std::filesystem::path& data_dir);

// True when `path` is a regular file of `size` bytes whose content has the SHA-256 `digest`
// (compared ignoring ASCII case), trusting a matching marker. After a successful hash the
// marker is (re)written with `digest`; a marker is otherwise never touched. An empty digest
// (none pinned in this build) verifies only through a marker that recorded its source.
bool verify_model_file(const std::filesystem::path& path, std::uint64_t size, std::string_view digest);

// Writes `digest` as the marker of `path` (no line end), or with `source` ("stated-by …",
// "unpacked-from …") on a second line. Failures are ignored: a missing marker only costs a
// hash (or, unpinned, a new download) at the next check.
void write_model_marker(const std::filesystem::path& path, std::string_view digest, std::string_view source = {});

// What a marker with a recorded source holds; nothing for a bare or foreign marker.
struct RecordedDigest {
  std::string digest;
  std::string source;  // "stated-by …" or "unpacked-from …"
};
std::optional<RecordedDigest> read_recorded_digest(const std::filesystem::path& path);

// Hashes `path` (after an archive it came from matched) and marks it with that digest and
// "unpacked-from {archive_url}". False, and nothing written, when it is missing, of another
// size than `size`, or unreadable.
bool record_unpacked_file(const std::filesystem::path& path, std::uint64_t size, std::string_view archive_url);

inline constexpr std::string_view kStatedBy = "stated-by ";
inline constexpr std::string_view kUnpackedFrom = "unpacked-from ";

// The verified file of language model `id`, or nothing.
std::optional<std::filesystem::path> resolve_llm_model_path(
    const std::filesystem::path& data_dir, std::string_view id, const ModelCatalog& catalog = builtin_model_catalog());

// The folder of transcription model or diarization pack `id` when every file verifies (and,
// for a speech model, the voice-activity model too), or nothing.
std::optional<std::filesystem::path> installed_transcription_model_dir(
    const std::filesystem::path& data_dir, std::string_view id, const ModelCatalog& catalog = builtin_model_catalog());

struct DiarizationPaths {
  std::optional<std::filesystem::path> nemotron;  // the "nemotron-diarization" folder
  // "segmentation.onnx" and "embedding.onnx" of "speaker-diarization"
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> speaker;
};
// The installed diarization packs, or nothing when neither is installed.
std::optional<DiarizationPaths> resolve_diarization_paths(const std::filesystem::path& data_dir,
                                                          const ModelCatalog& catalog = builtin_model_catalog());

// The status records {"id","present","path","size"} of the two status commands, for a data
// folder already resolved. Errors: "unknown model id: {}", "create models dir: {}";
// "unknown transcription model id: {}".
Result<Json> model_status(const std::filesystem::path& data_dir, std::string_view id,
                          const ModelCatalog& catalog = builtin_model_catalog());
Result<Json> transcription_model_status(const std::filesystem::path& data_dir, std::string_view id,
                                        const ModelCatalog& catalog = builtin_model_catalog());

// A path as text for the front end: bytes that are not UTF-8 become U+FFFD.
std::string model_path_text(const std::filesystem::path& path);

}  // namespace dorv::edge
