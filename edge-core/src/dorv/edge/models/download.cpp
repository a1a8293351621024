#include "dorv/edge/models/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>

#include "dorv/common/child_process.hpp"
#include "dorv/common/http_client.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/sha256.hpp"
#include "dorv/edge/fs/sys_error.hpp"
#include "dorv/edge/models/stated_digest.hpp"
#include "dorv/edge/models/store.hpp"

namespace fs = std::filesystem;

namespace dorv::edge {
namespace {

constexpr std::string_view kLogTarget = "dorv_edge_core::models::download";

const ModelCatalog& catalog_of(const DownloadSettings& settings) {
  return settings.catalog ? *settings.catalog : builtin_model_catalog();
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

std::string text(const fs::path& path) { return model_path_text(path); }

// ---- serialising calls per destination ----

// One mutex per destination path in use; an entry lives as long as someone holds or waits.
class DestinationLocks {
 public:
  struct Held {
    std::shared_ptr<std::mutex> mutex;
    std::unique_lock<std::mutex> lock;
  };
  Held acquire(const fs::path& destination) {
    std::shared_ptr<std::mutex> mutex;
    {
      std::lock_guard guard(table_mutex_);
      std::error_code ec;
      fs::path absolute = fs::absolute(destination, ec);
      std::string key = (ec ? destination : absolute).lexically_normal().native();
      for (auto it = table_.begin(); it != table_.end();) {
        it = it->second.expired() ? table_.erase(it) : std::next(it);
      }
      mutex = table_[key].lock();
      if (!mutex) {
        mutex = std::make_shared<std::mutex>();
        table_[key] = mutex;
      }
    }
    std::unique_lock lock(*mutex);
    return Held{std::move(mutex), std::move(lock)};
  }

 private:
  std::mutex table_mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> table_;
};

DestinationLocks& destination_locks() {
  static DestinationLocks locks;
  return locks;
}

// ---- refusing what cannot be verified ----

// One download as this file sees it, whatever the catalog entry's type.
struct Entry {
  std::string_view name;
  std::string_view url;
  std::string_view sha256;
  std::uint64_t size;
  const StatedDigestSource& stated;
};
Entry entry_of(const ModelFile& file) { return {file.name, file.url, file.sha256, file.size, file.stated}; }
Entry entry_of(const ModelArchive& archive) {
  return {archive.name, archive.url, archive.sha256, archive.size, archive.stated};
}
Entry entry_of(const LlmModel& model) { return {model.file, model.url, model.sha256, model.size, model.stated}; }

// Refuses, before any request, what this build could never fetch or verify.
Status check_downloadable(const Entry& entry) {
  if (entry.url.empty()) return Err(fmt::format("{}: no download location in this build", entry.name));
  if (entry.sha256.empty() && entry.stated.kind == StatedDigestSource::Kind::None) {
    return Err(fmt::format("{}: no pinned SHA-256 digest in this build", entry.name));
  }
  return {};
}

// What a download is checked against: the pinned digest (marked bare), else the one its host
// states, asked now (marked with its source); and where its bytes come from: the address the
// statement came from, so that they are the bytes it named, else the catalog's.
struct Expected {
  std::string digest;
  std::string source;
  DigestKind kind = DigestKind::Sha256;
  std::string url;
};
Result<Expected> expected_digest(const Entry& entry, StatedDigests& hosts) {
  if (!entry.sha256.empty()) return Expected{std::string(entry.sha256), {}, DigestKind::Sha256, std::string(entry.url)};
  StatedDigest stated = DORV_TRY(hosts.ask(entry.name, entry.stated, entry.size));
  std::string url = stated.url.empty() ? std::string(entry.url) : std::move(stated.url);
  return Expected{std::move(stated.digest), std::move(stated.source), stated.kind, std::move(url)};
}

// ---- writing ----

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(sys_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fsync(fd) != 0) {
    dorv::log::logger(kLogTarget)->warn("sync folder {}: {}", text(folder), sys_error_text(errno));
  }
  ::close(fd);
}

// ---- part files ----

// "{destination}.{12 random hex digits}.part"
fs::path random_part_name(const fs::path& destination) {
  unsigned char random[6] = {};
  std::size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // the clock then tells the names apart; O_EXCL keeps them unique anyway
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof random) {
    auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& byte : random) byte = static_cast<unsigned char>(ticks >>= 8);
  }
  return with_suffix(destination,
                     fmt::format(".{}{}", hex_encode(std::string_view(reinterpret_cast<const char*>(random), sizeof random)),
                                 kPartSuffix));
}

// A part file of this call's own, created exclusively and locked for as long as it is open.
// A sweep that locked it first (and deletes it) makes this try another name.
struct OwnPart {
  int fd = -1;
  fs::path path;
};
Result<OwnPart> create_own_part(const fs::path& destination) {
  for (;;) {
    fs::path path = random_part_name(destination);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Err(fmt::format("create {}: {}", text(path), sys_error_text(errno)));
    // A file system without locks only loses the sweep's protection; the name is still ours.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    struct stat info {};
    if ((locked || errno != EWOULDBLOCK) && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return OwnPart{fd, path};
    ::close(fd);
  }
}

bool is_part_file_name(const std::string& name) {
  return name.size() > kPartSuffix.size() && name.ends_with(kPartSuffix);
}

// ---- fetching one file ----

// What one download is doing, shared by the HTTP callbacks: its own part file, the SHA-256 of
// the bytes (and their git blob id when the host named the file by it), how many arrived.
class PartFile {
 public:
  PartFile(fs::path destination, const Expected& expected, std::uint64_t expected_size,
           std::function<void(std::uint64_t)> on_chunk)
      : destination_(std::move(destination)), limit_(expected_size + 1), on_chunk_(std::move(on_chunk)) {
    buffer_.reserve(kReadBufferSize);
    if (expected.kind == DigestKind::GitBlob) {
      blob_.emplace();
      blob_->update(fmt::format("blob {}", expected_size));
      blob_->update(std::string_view("\0", 1));
    }
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The host answered; an error status ends it before any file exists.
  bool open(long status) {
    if (status >= 400) {
      error_ = fmt::format("download HTTP {}", status);
      return false;
    }
    auto part = create_own_part(destination_);
    if (!part) {
      error_ = part.error();
      return false;
    }
    fd_ = part->fd;
    part_ = std::move(part->path);
    return true;
  }

  // Body bytes, gathered into whole 1 MiB chunks; false once the transfer must stop.
  bool take(std::string_view bytes) {
    if (received_ + bytes.size() >= limit_) {
      // More than the catalog's size can never verify: keep one byte past it, then stop.
      bytes = bytes.substr(0, static_cast<std::size_t>(limit_ - received_));
      overflow_ = true;
    }
    received_ += bytes.size();
    while (!bytes.empty()) {
      std::size_t room = kReadBufferSize - buffer_.size();
      std::size_t n = std::min(room, bytes.size());
      buffer_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (buffer_.size() == kReadBufferSize && !flush()) return false;
    }
    return !overflow_;
  }

  // Writes and hashes what is gathered; false (with the error kept) when the write fails.
  bool flush() {
    if (buffer_.empty()) return true;
    if (auto written = write_all(fd_, buffer_); !written) {
      error_ = fmt::format("write {}: {}", text(part_), written.error());
      return false;
    }
    hash_.update(buffer_);
    if (blob_) blob_->update(buffer_);
    written_ += buffer_.size();
    buffer_.clear();
    if (on_chunk_) on_chunk_(written_);
    return true;
  }

  // What the written bytes hash to.
  struct Digests {
    std::string sha256;
    std::optional<std::string> blob;
  };
  // Flushes the file to the disk. It stays open, and locked, until it is published or deleted.
  Result<Digests> finish() {
    if (!flush()) return Err(error_);
    if (::fsync(fd_) != 0) return Err(fmt::format("write {}: {}", text(part_), sys_error_text(errno)));
    Digests digests{hash_.hex_digest(), std::nullopt};
    if (blob_) digests.blob = blob_->hex_digest();
    return digests;
  }

  // Closes and deletes the part file (a failed deletion is ignored).
  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!part_.empty()) ::unlink(part_.c_str());
  }

  const fs::path& part() const { return part_; }
  const std::string& error() const { return error_; }
  bool overflow() const { return overflow_; }
  std::uint64_t received() const { return received_; }

 private:
  fs::path destination_;
  fs::path part_;  // empty until created
  std::uint64_t limit_;
  std::function<void(std::uint64_t)> on_chunk_;
  int fd_ = -1;
  bool overflow_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t written_ = 0;
  std::string buffer_;
  Sha256 hash_;
  std::optional<Sha1> blob_;
  std::string error_;
};

// Fetches `expected.url` to `destination`: part file, size and digest, publish, marker.
// `on_chunk` gets the bytes of this file written so far after every chunk.
Status fetch_to(const Expected& expected, std::uint64_t size, const fs::path& destination,
                const std::function<void(std::uint64_t)>& on_chunk, const DownloadSettings& settings) {
  PartFile file(destination, expected, size, on_chunk);

  http::Request request;
  request.url = expected.url;
  request.connect_timeout = settings.connect_timeout;
  request.read_timeout = settings.read_timeout;
  request.minimum_speed = settings.minimum_speed;
  request.clock = settings.clock;
  request.max_redirects = kMaxRedirects;
  request.https_only = true;
  request.ca_file = settings.ca_file;
  request.receive_buffer = kReadBufferSize;

  auto on_head = [&file](const http::ResponseHead& head) { return file.open(head.status); };
  auto on_body = [&file](std::string_view bytes) { return file.take(bytes); };
  auto response = http::perform(request, on_head, on_body);
  if (!response && !file.error().empty()) {
    file.discard();
    return Err(file.error());
  }
  // A body cut at size + 1 bytes goes on to the digest comparison, which it fails.
  if (!response && !file.overflow()) {
    file.discard();
    return Err(response.error().stage == http::Stage::Transport
                   ? fmt::format("download transport: {}", response.error().message)
                   : fmt::format("read body: {}", response.error().message));
  }
  // A body that ended early (a host that sent no length and closed): its size says so.
  if (file.received() < size) {
    file.discard();
    return Err(fmt::format("size mismatch for {}: expected {} bytes, got {}", text(destination), size,
                           file.received()));
  }

  auto actual = file.finish();
  if (!actual) {
    file.discard();
    return Err(actual.error());
  }
  const std::string& got = expected.kind == DigestKind::GitBlob ? *actual->blob : actual->sha256;
  if (got != expected.digest) {
    file.discard();
    return Err(fmt::format("checksum mismatch for {}: expected {}, got {}", text(destination), expected.digest, got));
  }
  if (::rename(file.part().c_str(), destination.c_str()) != 0) {
    return Err(fmt::format("publish {}: {}", text(destination), sys_error_text(errno)));
  }
  sync_folder(destination.parent_path());
  // A pinned or stated SHA-256 is the marker's digest; a file checked by its git blob id is
  // marked with the SHA-256 of the same bytes, and the blob id stays in its source line.
  write_model_marker(destination, actual->sha256, expected.source);
  return {};
}

// The throttled progress rule: a message when 8 MiB more have been accounted, short of the end.
class Throttle {
 public:
  Throttle(const ProgressSink& sink, std::uint64_t total) : sink_(sink), total_(total) {}
  void at(std::uint64_t accounted) {
    if (accounted < total_ && accounted - last_ >= kProgressStep) {
      write_download_progress(sink_, accounted, total_, false);
      last_ = accounted;
    }
  }

 private:
  const ProgressSink& sink_;
  std::uint64_t total_;
  std::uint64_t last_ = 0;
};

// Unpacks `archive` into `folder`, dropping the archive's top folder.
Status run_tar(const fs::path& archive, const fs::path& folder) {
  ChildCommand command;
  command.program = "tar";
  command.args = {"xf", archive.native(), "-C", folder.native(), "--strip-components=1"};
  command.stdin_mode = Stdio::Inherit;
  command.stdout_mode = Stdio::Inherit;
  command.stderr_mode = Stdio::Inherit;
  auto child = spawn_child(command);
  if (!child) {
    // The helper's text starts with the program's name; the message names it once.
    std::string_view cause = child.error();
    if (cause.starts_with(command.program + ": ")) cause.remove_prefix(command.program.size() + 2);
    return Err(fmt::format("run tar: {}", cause));
  }
  ExitStatus status = child->wait();
  if (!status.success()) return Err(fmt::format("tar extraction failed: {}", status.describe()));
  return {};
}

Status download_list(const DownloadList& list, const ProgressSink& sink, const DownloadSettings& settings,
                     StatedDigests& hosts) {
  std::uint64_t total = 0;
  for (const auto& [file, destination] : list) {
    DORV_TRY(check_downloadable(entry_of(file)));
    total += file.size;
  }
  // Every missing file's expected digest is known before the first byte of any file: a host
  // that states nothing usable refuses the whole list up front.
  std::vector<std::optional<Expected>> expected(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& [file, destination] = list[i];
    if (!verify_model_file(destination, file.size, file.sha256)) {
      expected[i] = DORV_TRY(expected_digest(entry_of(file), hosts));
    }
  }
  Throttle throttle(sink, total);
  std::uint64_t handled = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& [file, destination] = list[i];
    auto held = destination_locks().acquire(destination);
    if (verify_model_file(destination, file.size, file.sha256)) {
      throttle.at(handled + file.size);
    } else {
      if (!expected[i]) expected[i] = DORV_TRY(expected_digest(entry_of(file), hosts));
      auto each_chunk = [&throttle, handled](std::uint64_t written) { throttle.at(handled + written); };
      DORV_TRY(fetch_to(*expected[i], file.size, destination, each_chunk, settings));
    }
    handled += file.size;
  }
  write_download_progress(sink, total, total, true);
  return {};
}

// After unpacking: a pinned file must verify; an unpinned one is hashed now and marked as
// coming from the archive, whose digest matched.
bool check_unpacked(const fs::path& path, const ModelFile& file, const ModelArchive& archive) {
  if (!file.sha256.empty()) return verify_model_file(path, file.size, file.sha256);
  return record_unpacked_file(path, file.size, archive.url);
}

Result<fs::path> download_archive_model(const SttModel& model, const fs::path& models, const fs::path& folder,
                                        const ProgressSink& sink, const DownloadSettings& settings) {
  const ModelCatalog& catalog = catalog_of(settings);
  const ModelArchive& archive = *model.archive;
  DORV_TRY(check_downloadable(entry_of(archive)));
  DORV_TRY(check_downloadable(entry_of(catalog.vad)));
  StatedDigests hosts(settings);
  fs::path vad_path = models / catalog.vad.name;

  {
    auto held = destination_locks().acquire(folder);
    bool installed = true;
    for (const auto& file : model.files) {
      if (!verify_model_file(folder / file.name, file.size, file.sha256)) {
        installed = false;
        break;
      }
    }
    if (!installed) {
      // The voice-activity model's host is asked before the archive's bytes come, so that
      // it cannot refuse only after them. (A release shares one asset list for both.)
      if (!verify_model_file(vad_path, catalog.vad.size, catalog.vad.sha256)) {
        DORV_TRY(expected_digest(entry_of(catalog.vad), hosts));
      }
      fs::path path = folder / kArchiveName;
      if (verify_model_file(path, archive.size, archive.sha256)) {
        write_download_progress(sink, archive.size, archive.size, false);
      } else {
        Expected expected = DORV_TRY(expected_digest(entry_of(archive), hosts));
        auto each_chunk = [&sink, &archive](std::uint64_t written) {
          write_download_progress(sink, written, archive.size, false);
        };
        DORV_TRY(fetch_to(expected, archive.size, path, each_chunk, settings));
      }
      DORV_TRY(run_tar(path, folder));
      ::unlink(path.c_str());
      ::unlink(with_suffix(path, kMarkerSuffix).c_str());
      for (const auto& file : model.files) {
        if (!check_unpacked(folder / file.name, file, archive)) {
          return Err(fmt::format("tarball is missing '{}' after extraction", file.name));
        }
      }
    }
    write_download_progress(sink, archive.size, archive.size, true);
  }
  DownloadList vad{{catalog.vad, vad_path}};
  DORV_TRY(download_list(vad, sink, settings, hosts));
  return folder;
}

// ---- whether a download can run in this build ----

DownloadReadiness readiness_of(const std::vector<Entry>& entries) {
  std::size_t pinned = 0;
  for (const auto& entry : entries) {
    if (auto refused = check_downloadable(entry); !refused) return DownloadReadiness{false, refused.error()};
    if (!entry.sha256.empty()) ++pinned;
  }
  if (pinned == entries.size()) return DownloadReadiness{true, "every SHA-256 digest is pinned in this build"};
  if (pinned == 0) return DownloadReadiness{true, "the host states the SHA-256 digests when the download starts"};
  return DownloadReadiness{true, "SHA-256 digests pinned in this build or stated by the host when the download starts"};
}

// The unlocked part files in `folder`, and with `nested` those of the folders directly in it.
void remove_stale_parts_in(const fs::path& folder, bool nested) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  int dir_fd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    struct stat kind {};
    const bool is_dir = entry->d_type == DT_DIR ||
                        (entry->d_type == DT_UNKNOWN && ::fstatat(dir_fd, name.c_str(), &kind, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(kind.st_mode));
    if (nested && is_dir && name != "." && name != "..") {
      remove_stale_parts_in(folder / name, false);
      continue;
    }
    if (!is_part_file_name(name)) continue;
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // Held by a download in progress: its lock stays until the file is complete or deleted.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
        dorv::log::logger(kLogTarget)->info("removed an abandoned download: {}", text(folder / name));
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

void remove_stale_part_files(const fs::path& models) { remove_stale_parts_in(models, true); }

void write_download_progress(const ProgressSink& sink, std::uint64_t downloaded, std::uint64_t total, bool done) {
  if (!sink) return;
  Json message{{"downloaded", downloaded}, {"total", total}, {"done", done}};
  sink(to_compact(message));
}

Status download_file_verified(const DownloadList& list, const ProgressSink& sink, const DownloadSettings& settings) {
  StatedDigests hosts(settings);
  return download_list(list, sink, settings, hosts);
}

Result<fs::path> download_model(const fs::path& data_dir, std::string_view id, const ProgressSink& sink,
                                const DownloadSettings& settings) {
  const LlmModel* model = DORV_TRY(find_llm_model(id, catalog_of(settings)));
  fs::path dir = DORV_TRY(models_dir(data_dir));
  DORV_TRY(check_downloadable(entry_of(*model)));
  remove_stale_part_files(dir);
  fs::path destination = dir / model->file;
  {
    auto held = destination_locks().acquire(destination);
    if (!verify_model_file(destination, model->size, model->sha256)) {
      StatedDigests hosts(settings);
      Expected expected = DORV_TRY(expected_digest(entry_of(*model), hosts));
      Throttle throttle(sink, model->size);
      auto each_chunk = [&throttle](std::uint64_t written) { throttle.at(written); };
      DORV_TRY(fetch_to(expected, model->size, destination, each_chunk, settings));
    }
  }
  write_download_progress(sink, model->size, model->size, true);
  return destination;
}

Result<fs::path> download_transcription_model(const fs::path& data_dir, std::string_view id, const ProgressSink& sink,
                                              const DownloadSettings& settings) {
  const ModelCatalog& catalog = catalog_of(settings);
  auto files = transcription_model_files(id, catalog);
  if (!files) return Err(fmt::format("unknown transcription model id: {}", id));
  fs::path models = DORV_TRY(models_dir(data_dir));
  fs::path folder = models / files->folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err(fmt::format("create {}: {}", text(folder), ec.message()));
  remove_stale_part_files(models);

  const SttModel* model = find_stt_model(id, catalog);
  if (model && model->archive) return download_archive_model(*model, models, folder, sink, settings);

  DownloadList list;
  for (const auto& file : files->files) list.emplace_back(file, folder / file.name);
  if (files->needs_vad) list.emplace_back(catalog.vad, models / catalog.vad.name);
  DORV_TRY(download_file_verified(list, sink, settings));
  return folder;
}

DownloadReadiness llm_download_readiness(std::string_view id, const ModelCatalog& catalog) {
  auto model = find_llm_model(id, catalog);
  if (!model) return DownloadReadiness{false, model.error()};
  return readiness_of({entry_of(**model)});
}

DownloadReadiness transcription_download_readiness(std::string_view id, const ModelCatalog& catalog) {
  auto files = transcription_model_files(id, catalog);
  if (!files) return DownloadReadiness{false, fmt::format("unknown transcription model id: {}", id)};
  std::vector<Entry> entries;
  const SttModel* model = find_stt_model(id, catalog);
  if (model && model->archive) {
    entries.push_back(entry_of(*model->archive));
  } else {
    for (const auto& file : files->files) entries.push_back(entry_of(file));
  }
  if (files->needs_vad) entries.push_back(entry_of(catalog.vad));
  return readiness_of(entries);
}

Json download_readiness_json(const DownloadReadiness& readiness) {
  return Json{{"ready", readiness.ready}, {"detail", readiness.detail}};
}

}  // namespace dorv::edge
