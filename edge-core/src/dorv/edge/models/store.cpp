/*
 * Decides whether model files under the data folder's "models" directory count as installed, and
 * writes markers that let later checks skip hashing. verify_model_file does the core check: it
 * uses stat for type and size, then accepts a marker whose trimmed text equals the pinned digest.
 * Otherwise it hashes the file and writes that digest as a new marker; with no pinned digest it
 * accepts only a two-line marker that read_recorded_digest can parse. record_unpacked_file writes
 * such two-line markers after hashing. The resolve and status functions look models up in the
 * catalog, join their names to models_dir and run verify_model_file on each file.
 */
#include "dorv/edge/models/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "dorv/common/ascii.hpp"
#include "dorv/common/read_chunks.hpp"
#include "dorv/common/sha256.hpp"
#include "dorv/edge/fs/sys_error.hpp"
#include "dorv/edge/utf8.hpp"

namespace fs = std::filesystem;

namespace dorv::edge {
namespace {

// Appends the suffix to the whole file name rather than replacing its extension, so "a.onnx" gets
// "a.onnx.verified" beside it.
fs::path marker_path(const fs::path& path) {
  fs::path marker = path;
  marker += kMarkerSuffix;
  return marker;
}

// Strips ASCII whitespace from both ends, so a bare marker followed by a line end still compares
// equal to its digest.
std::string_view trim_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A marker is 64 characters, or a digest and its source's address; anything longer is not
// one of ours and is not read whole.
constexpr std::size_t kMarkerLimit = 4096;

// Passes only exactly 64 lowercase hex characters; an uppercase letter or any other length rejects
// the marker.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The marker's text, when it can be read.
std::optional<std::string> read_marker(const fs::path& path) {
  // A marker that is missing or cannot be opened reads as nothing; every other outcome returns the
  // bytes read, even if a read error cut them short.
  int fd = ::open(marker_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Reads at most kMarkerLimit bytes into a preallocated buffer, stopping at end of file, on an
  // error other than EINTR, or once the buffer is full.
  std::string text(kMarkerLimit, '\0');
  std::size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == text.size()) break;
  }
  ::close(fd);
  // Shrinks to the bytes actually read; a text of exactly kMarkerLimit bytes may have been cut
  // short, and read_recorded_digest rejects it.
  text.resize(used);
  return text;
}

// Streams the file through SHA-256 chunk by chunk; a failure to open or read gives nothing, and
// the descriptor is closed in both cases.
std::optional<std::string> hash_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Sha256 hash;
  auto read = read_chunks(fd, path, [&hash](std::string_view chunk) { hash.update(chunk); });
  ::close(fd);
  if (!read) return std::nullopt;
  return hash.hex_digest();
}

}  // namespace

// create_directories reports no error when the folder already exists, so this is safe to call on
// every lookup.
Result<fs::path> models_dir(const fs::path& data_dir) {
  fs::path dir = data_dir / "models";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("create models dir: {}", ec.message()));
  return dir;
}

// With a source the marker becomes two lines, digest then source, with no trailing line end;
// O_TRUNC replaces any earlier marker, and a failed open or write is dropped without a report.
void write_model_marker(const fs::path& path, std::string_view digest, std::string_view source) {
  std::string text(digest);
  if (!source.empty()) text += fmt::format("\n{}", source);
  int fd = ::open(marker_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Accepts only "<64 lowercase hex>\n<source>", where the source starts with a known prefix
// followed by at least one character; one trailing line end is tolerated, any further line is not.
std::optional<RecordedDigest> read_recorded_digest(const fs::path& path) {
  auto text = read_marker(path);
  if (!text || text->size() >= kMarkerLimit) return std::nullopt;
  std::string_view rest = *text;
  auto line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view digest = rest.substr(0, line_end);
  std::string_view source = rest.substr(line_end + 1);
  if (!source.empty() && source.back() == '\n') source.remove_suffix(1);
  if (!is_lower_hex_digest(digest)) return std::nullopt;
  // For example, "stated-by " alone fails while "stated-by x" passes, because the prefix must be
  // followed by more text.
  bool known = (source.starts_with(kStatedBy) && source.size() > kStatedBy.size()) ||
               (source.starts_with(kUnpackedFrom) && source.size() > kUnpackedFrom.size());
  if (!known || source.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return RecordedDigest{std::string(digest), std::string(source)};
}

bool verify_model_file(const fs::path& path, std::uint64_t size, std::string_view digest) {
  struct stat info {};
  // A stat failure, a directory or any other non-regular file counts as absent.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<std::uint64_t>(info.st_size) != size) return false;
  // Nothing pinned: only what was checked at download time, and recorded with its source, counts.
  if (digest.empty()) return read_recorded_digest(path).has_value();
  // Fast path: a bare marker equal to the digest, ignoring case and surrounding whitespace. A
  // two-line recorded marker never matches here because its second line survives the trim, so a
  // newly pinned digest forces one hash.
  if (auto marker = read_marker(path); marker && ascii_iequals(trim_space(*marker), digest)) return true;
  auto actual = hash_file(path);
  if (!actual || !ascii_iequals(*actual, digest)) return false;
  // The pinned digest replaces whatever marker was there, so the next check takes the fast path.
  write_model_marker(path, digest);
  return true;
}

bool record_unpacked_file(const fs::path& path, std::uint64_t size, std::string_view archive_url) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<std::uint64_t>(info.st_size) != size) return false;
  // The hash is not compared with anything here; it is recorded as the file's digest, with its
  // archive as the source.
  auto digest = hash_file(path);
  if (!digest) return false;
  write_model_marker(path, *digest, fmt::format("{}{}", kUnpackedFrom, archive_url));
  return true;
}

std::optional<fs::path> resolve_llm_model_path(const fs::path& data_dir, std::string_view id,
                                               const ModelCatalog& catalog) {
  auto model = find_llm_model(id, catalog);
  if (!model) return std::nullopt;
  auto dir = models_dir(data_dir);
  if (!dir) return std::nullopt;
  // Language-model files sit directly under models, named by the catalog's file field.
  fs::path path = *dir / (*model)->file;
  if (!verify_model_file(path, (*model)->size, (*model)->sha256)) return std::nullopt;
  return path;
}

std::optional<fs::path> installed_transcription_model_dir(const fs::path& data_dir, std::string_view id,
                                                          const ModelCatalog& catalog) {
  auto files = transcription_model_files(id, catalog);
  if (!files) return std::nullopt;
  auto dir = models_dir(data_dir);
  if (!dir) return std::nullopt;
  fs::path folder = *dir / files->folder;
  // Stops at the first file that fails, so a partly installed folder reads as absent.
  for (const auto& file : files->files) {
    if (!verify_model_file(folder / file.name, file.size, file.sha256)) return std::nullopt;
  }
  // The voice-activity file lies directly under models, not inside the model's folder, and is
  // shared by every speech model that needs it.
  if (files->needs_vad && !verify_model_file(*dir / catalog.vad.name, catalog.vad.size, catalog.vad.sha256)) {
    return std::nullopt;
  }
  return folder;
}

std::optional<DiarizationPaths> resolve_diarization_paths(const fs::path& data_dir, const ModelCatalog& catalog) {
  // Each pack is checked on its own; either one alone is enough for a result.
  auto nemotron = installed_transcription_model_dir(data_dir, "nemotron-diarization", catalog);
  auto speaker = installed_transcription_model_dir(data_dir, "speaker-diarization", catalog);
  if (!nemotron && !speaker) return std::nullopt;
  DiarizationPaths paths;
  paths.nemotron = std::move(nemotron);
  // The speaker pack is handed over as the two file paths inside its folder rather than as the
  // folder itself.
  if (speaker) paths.speaker = std::make_pair(*speaker / "segmentation.onnx", *speaker / "embedding.onnx");
  return paths;
}

std::string model_path_text(const fs::path& path) { return utf8_lossy(path.native()); }

Result<Json> model_status(const fs::path& data_dir, std::string_view id, const ModelCatalog& catalog) {
  // DORV_TRY returns the catalog's or the folder's error early; an absent file is not an error,
  // only "present": false with a null path.
  const LlmModel* model = DORV_TRY(find_llm_model(id, catalog));
  fs::path dir = DORV_TRY(models_dir(data_dir));
  fs::path path = dir / model->file;
  bool present = verify_model_file(path, model->size, model->sha256);
  return Json{{"id", model->id},
              {"present", present},
              {"path", present ? Json(model_path_text(path)) : Json(nullptr)},
              {"size", model->size}};
}

Result<Json> transcription_model_status(const fs::path& data_dir, std::string_view id, const ModelCatalog& catalog) {
  // An unknown id is the only error here; a failure to create the models folder reads as not
  // present, unlike in model_status.
  if (!transcription_model_files(id, catalog)) return Err(fmt::format("unknown transcription model id: {}", id));
  auto folder = installed_transcription_model_dir(data_dir, id, catalog);
  return Json{{"id", std::string(id)},
              {"present", folder.has_value()},
              {"path", folder ? Json(model_path_text(*folder)) : Json(nullptr)},
              {"size", transcription_model_download_size(id, catalog)}};
}

}  // namespace dorv::edge
