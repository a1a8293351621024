/*
 * Store helpers: paths, hashes, private folders, the admission lock and atomic JSON writes. Every
 * failure here is reported as storage_unavailable, except a busy lock, which gives admission_busy;
 * details go only to the log.
 */
#include "dorv/edge/ws/cookbook/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "dorv/common/log.hpp"
#include "dorv/common/sha256.hpp"
#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/ws/cookbook/codes.hpp"

namespace dorv::edge::ws::cookbook {
namespace {

namespace stdfs = std::filesystem;

std::unexpected<std::string> storage_unavailable() { return Err(std::string(kStorageUnavailable)); }

const std::shared_ptr<spdlog::logger>& store_log() {
  static auto log = log::logger("dorv_edge_core::ws::cookbook");
  return log;
}

}  // namespace

stdfs::path store_root(const stdfs::path& data_dir) { return data_dir / kStoreFolder; }

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex_digest();
}

std::string identity_folder_name(const Identity& expected) {
  // The hash covers the compact JSON in the fixed key order of `to_json`, so the same four strings
  // always map to the same folder, and a change in any one field gives a different folder. The 64
  // hex digits contain no path separators.
  return sha256_hex(to_compact(expected.to_json()));
}

Status ensure_private_dir(const stdfs::path& path) {
  // Each missing folder on the way is made private from the start, not fixed up afterwards.
  stdfs::path prefix;
  // Each path component is created in turn. EEXIST is accepted, so folders that already exist on
  // the way keep their current modes; only the final folder has its mode set below.
  for (const auto& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      store_log()->warn("cookbook: cannot create {}: {}", prefix.string(), std::strerror(errno));
      return storage_unavailable();
    }
  }
  // One descriptor for both the check and the mode, so a link swapped in between cannot
  // redirect the chmod.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    store_log()->warn("cookbook: {} is not a private folder: {}", path.string(), std::strerror(errno));
    return storage_unavailable();
  }
  struct stat info {};
  // The descriptor is checked with `fstat` and its mode set with `fchmod`. If either call fails,
  // the folder is reported as unusable.
  bool ok = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ok) return storage_unavailable();
  return {};
}

Result<JournalLock> cookbook_admission_lock(const stdfs::path& root, JournalLockTiming timing) {
  auto outcome = journal_lock_acquire(root / kAdmissionLockFile, timing);
  // The lock is moved out to the caller and stays held until the caller's `JournalLock` is
  // destroyed.
  if (auto* locked = std::get_if<Locked>(&outcome)) return std::move(locked->lock);
  if (std::holds_alternative<Busy>(outcome)) return Err(std::string(kAdmissionBusy));
  // Any outcome other than Locked or Busy is treated as a storage failure.
  return storage_unavailable();
}

Status write_json_file(const stdfs::path& path, const Json& value) {
  // The write error is logged in full, while the reply carries only the bare code.
  if (auto written = write_file_atomically(path, to_compact(value)); !written) {
    store_log()->warn("cookbook: {}", written.error());
    return storage_unavailable();
  }
  return {};
}

}  // namespace dorv::edge::ws::cookbook
