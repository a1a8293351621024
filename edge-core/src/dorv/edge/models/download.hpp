// Model downloads: fetch the catalog's files over HTTPS into the model store (store.hpp),
// hashing every byte as it is written, and publish a file under its final name only when its
// SHA-256 matches the expected digest: the one pinned in this build, else the one its host
// states (stated_digest.hpp), asked before any byte of the file is fetched. A pin always wins:
// the host is not asked then.
//
// One file goes: absent -> a part file of this call's own, "<file>.<random>.part" (created only
// once the host answered with a status below 400) -> the final name (renamed over any older
// file, only on a matching digest and size) -> marked ("<file>.verified", written last). The
// part file is flushed to the disk before the rename and the folder after it, so a marker never
// stands beside bytes that did not reach the disk. A failed or interrupted download deletes its
// part file (except when the rename itself failed); there is no resume: the next call starts
// from the first byte. Files that already verify are skipped without any request.
//
// Part files are created exclusively under a random name and locked (flock) while they are
// written, so two processes fetching one file each write their own and the one published is
// always whole. A process killed mid-download leaves its part file unlocked: every download
// call first deletes the unlocked part files anywhere in the models folder.
//
// Two speech models come as one bzip2 tar archive: it is downloaded to the model folder's
// ".model.tar.bz2", unpacked by the `tar` program (top folder stripped), deleted, and every
// unpacked file is checked. If `tar` fails, the archive and its marker stay and the next call
// unpacks them without a request.
//
// Guarantees beyond that:
// - Nothing is requested for a file without a location or without a way to learn its digest
//   (no pin, no host that states one): the whole call is refused first ("{file}: no download
//   location in this build", "{file}: no pinned SHA-256 digest in this build").
// - The hosts' statements for every missing file of a call are read before the first byte of
//   any file; a host that states no digest, a malformed one, or a size other than the
//   catalog's refuses the call then ("{file}: the host states no SHA-256 digest; pin its
//   SHA-256 in config/model_sources.tsv and rebuild to verify it", "{file}: the host states
//   {n} bytes, the catalog {m}", …). A file whose digest was stated is fetched from the
//   address whose answer stated it (the hub's commit-pinned address of a plain-git file). The
//   marker of a file verified that way records where its digest came from (store.hpp).
// - An archive's unpacked files without a pinned digest are hashed once after unpacking and
//   marked as coming from the archive, whose digest matched.
// - Calls for the same destination are serialised inside the process: a second call waits and
//   then finds the file verified, so two calls never share one part file.
// - A body longer than the catalog's size stops at size + 1 bytes (it can never verify); one
//   that ends short of it is refused for its size ("size mismatch for {file}: expected {n}
//   bytes, got {m}"), also when the host sent no length.
// - HTTPS only, redirects included (at most five); no read waits longer than the read limit,
//   and a transfer that receives fewer than `minimum_speed.bytes` in any window of
//   `minimum_speed.window` ends ("read body: fewer than {n} bytes received in {s} s").
//
// Progress goes to a sink as JSON text {"downloaded","total","done"}, from the calling thread,
// in order; after a failure no final message is sent. Everything here blocks: call it from the
// blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/common/http_client.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/models/catalog.hpp"

namespace dorv::edge {

// Receives each progress message as JSON text; it cannot fail (a lost message is ignored).
using ProgressSink = std::function<void(const std::string&)>;

// The one seam between the shipped program and its tests: which catalog, which trust roots
// and how long a read may wait. The program uses the defaults.
struct DownloadSettings {
  const ModelCatalog* catalog = nullptr;          // nullptr: builtin_model_catalog()
  std::optional<std::filesystem::path> ca_file;   // nullopt: the system's trust roots
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds read_timeout{30};
  // Below 1 KiB/s over a minute a model never arrives; a host that trickles bytes must not
  // hold a download (and its destination) forever.
  http::Request::MinimumSpeed minimum_speed{64 * 1024, std::chrono::seconds{60}};
  // What the read limit and the minimum speed are measured on.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

inline constexpr std::uint64_t kProgressStep = 8 * 1024 * 1024;
inline constexpr std::size_t kReadBufferSize = 1024 * 1024;
inline constexpr long kMaxRedirects = 5;
inline constexpr std::string_view kArchiveName = ".model.tar.bz2";
inline constexpr std::string_view kPartSuffix = ".part";

// Deletes the part files that no download holds (left by a process that was killed) in the
// models folder `models` and in each folder directly inside it; those in use stay. Failures
// are ignored.
void remove_stale_part_files(const std::filesystem::path& models);

// Sends {"downloaded","total","done"} on `sink` (if any).
void write_download_progress(const ProgressSink& sink, std::uint64_t downloaded, std::uint64_t total, bool done);

using DownloadList = std::vector<std::pair<ModelFile, std::filesystem::path>>;

// Fetches every file of `list` that does not verify yet, in order, with progress throttled to
// one message per 8 MiB and one final {"downloaded": total, "total": total, "done": true}.
// The first failure ends the list (files already published stay).
Status download_file_verified(const DownloadList& list, const ProgressSink& sink,
                              const DownloadSettings& settings = {});

// Whether a download of language model / transcription model or pack `id` can run in this
// build, and why not: `detail` is the text the download would be refused with, or says
// where the digests come from. Nothing is asked of any host.
struct DownloadReadiness {
  bool ready = false;
  std::string detail;
};
DownloadReadiness llm_download_readiness(std::string_view id, const ModelCatalog& catalog = builtin_model_catalog());
DownloadReadiness transcription_download_readiness(std::string_view id,
                                                   const ModelCatalog& catalog = builtin_model_catalog());
// {"ready": …, "detail": …}
Json download_readiness_json(const DownloadReadiness& readiness);

// The two commands' bodies for a data folder already resolved: the path of the language
// model's file, and the folder of a speech model or diarization pack.
Result<std::filesystem::path> download_model(const std::filesystem::path& data_dir, std::string_view id,
                                             const ProgressSink& sink, const DownloadSettings& settings = {});
Result<std::filesystem::path> download_transcription_model(const std::filesystem::path& data_dir,
                                                           std::string_view id, const ProgressSink& sink,
                                                           const DownloadSettings& settings = {});

}  // namespace dorv::edge
