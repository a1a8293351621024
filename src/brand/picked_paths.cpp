/*
 * Keeps a mutex-guarded set of canonical paths, admits a path only when its canonical form is in
 * that set, and opens admitted files so the bytes read are those of the file that was checked.
 * Opening goes through the gate first. The open follows no final link, compares the descriptor's
 * own path with the canonical one, and accepts only regular files. A later reopen must find the
 * same device and inode. Reading then pulls at most one byte past a cap through a buffer that
 * grows as needed.
 */
#include "brand/picked_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "dorv/common/utf8.hpp"

namespace dorv::app {

namespace fs = std::filesystem;

namespace {

// Names the path as the caller wrote it, not its canonical form, so every refusal reads like the
// gate's own.
std::string not_picked_text(std::string_view path) {
  return fmt::format("brand_upload: path not picked via brand_pick_files: {}", utf8_lossy(path));
}

}  // namespace

bool PickedPaths::add(const fs::path& canonical) {
  std::lock_guard lock(mutex_);
  // The set's insert reports false for a duplicate, so registering the same canonical path twice
  // leaves the set unchanged.
  return paths_.insert(canonical.native()).second;
}

bool PickedPaths::contains(const fs::path& canonical) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(canonical.native());
}

Result<PickedFile> pick_registry_register(PickedPaths& registry, const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  // Canonicalising fails for a path that does not exist, so only existing files are ever
  // registered.
  if (ec) return Err(fmt::format("register {}: canonicalize: {}", utf8_lossy(path.native()), ec.message()));
  registry.add(canonical);
  // The file name of "/" is empty, so the name then falls back to the whole canonical path "/".
  auto name = canonical.filename().native();
  return PickedFile{utf8_lossy(canonical.native()), utf8_lossy(name.empty() ? canonical.native() : name)};
}

Result<fs::path> picked_path_gate(const PickedPaths& registry, std::string_view path) {
  std::error_code ec;
  // Resolving links here lets any spelling of a registered file pass, while a registered path that
  // is now a link resolves elsewhere and misses the set.
  auto canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return Err(fmt::format("brand_upload: canonicalize {}: {}", utf8_lossy(path), ec.message()));
  if (!registry.contains(canonical)) {
    return Err(not_picked_text(path));
  }
  return canonical;
}

Json picked_files_json(const std::vector<PickedFile>& files) {
  Json out = Json::array();
  for (const auto& file : files) out.push_back(Json{{"path", file.path}, {"name", file.name}});
  return out;
}

std::string write_picked_files(const std::vector<PickedFile>& files) {
  return to_compact(picked_files_json(files));
}

std::expected<OpenedPickedFile, PickedOpenError> open_picked_file(const PickedPaths& registry,
                                                                   std::string_view path) {
  auto canonical = picked_path_gate(registry, path);
  if (!canonical) {
    return std::unexpected(PickedOpenError{PickedOpenError::Kind::Refused, std::move(canonical).error(), {}});
  }
  return open_admitted_file(*canonical, path);
}

std::expected<OpenedPickedFile, PickedOpenError> open_admitted_file(const fs::path& canonical, std::string_view path) {
  using Kind = PickedOpenError::Kind;
  const auto not_picked = [&] {
    return std::unexpected(PickedOpenError{Kind::Refused, not_picked_text(path), {}});
  };
  const auto failed = [&](Kind kind, std::string text) {
    return std::unexpected(PickedOpenError{kind, std::move(text), canonical});
  };
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the S_ISREG check below then
  // refuses it.
  UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // The canonical path has no link at its end; one there now was put in since the gate.
    if (errno == ELOOP) return not_picked();
    return failed(Kind::Open, std::strerror(errno));
  }
  // A directory on the way may have been swapped for a link: the descriptor names what it
  // really opened.
  std::error_code ec;
  // This link names what the kernel really opened, which differs from `canonical` when a directory
  // on the way was swapped.
  auto opened = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd.get()), ec);
  if (ec) return failed(Kind::Open, ec.message());
  if (opened != canonical) return not_picked();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(Kind::Stat, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return failed(Kind::NotRegular, "not a regular file");
  return OpenedPickedFile{canonical, std::move(fd), static_cast<std::uint64_t>(info.st_size), info.st_dev,
                          info.st_ino};
}

std::expected<OpenedPickedFile, PickedOpenError> reopen_admitted_file(const fs::path& canonical, std::string_view path,
                                                                      dev_t device, ino_t inode) {
  auto opened = open_admitted_file(canonical, path);
  // Errors pass through unchanged; only a successful open of a different file is turned into the
  // not-picked refusal.
  if (opened && (opened->device != device || opened->inode != inode)) {
    return std::unexpected(PickedOpenError{PickedOpenError::Kind::Refused, not_picked_text(path), {}});
  }
  return opened;
}

Result<std::string> read_descriptor_bounded(int fd, std::uint64_t size_hint, std::uint64_t max_bytes) {
  // One byte past the cap tells a caller "over" from "at". With max 100, reading 101 bytes means
  // too large.
  const std::uint64_t bound = max_bytes + 1;
  std::string bytes;
  std::size_t filled = 0;
  int error = 0;
  bool ended = false;
  // The size is a hint (the file may grow or shrink while read); the bound is what holds.
  auto room = static_cast<std::size_t>(std::min<std::uint64_t>(size_hint + 1, bound));
  for (;;) {
    // The new room is not zeroed first (for a large file that costs as much as the read): the
    // reads fill it and what they leave is cut off.
    bytes.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      while (filled < size) {
        ssize_t n = ::read(fd, data + filled, size - filled);
        if (n < 0) {
          if (errno == EINTR) continue;
          error = errno;
          break;
        }
        if (n == 0) {
          ended = true;
          break;
        }
        filled += static_cast<std::size_t>(n);
      }
      // Returning `filled` trims the string to the bytes actually read.
      return filled;
    });
    if (error != 0) return Err(std::strerror(error));
    if (ended || filled >= bound) return bytes;
    // Room grows as 11 → 65,558 → …, never past `bound`.
    room = static_cast<std::size_t>(std::min<std::uint64_t>(bound, room * 2 + 65'536));
  }
}

}  // namespace dorv::app
