#include "dorv/edge/fs/atomic_write.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "dorv/edge/fs/replaced_file_release.hpp"
#include "dorv/edge/fs/sys_error.hpp"

namespace dorv::edge {
namespace {

namespace stdfs = std::filesystem;

// Closes a descriptor on every path out of a step.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes every piece in order: 0 on success, else the errno of the failing call.
int write_all(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> parts;
  parts.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t next = 0;
  while (next < parts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
    ssize_t n = ::writev(fd, parts.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write continues where it stopped, possibly inside a piece.
    auto written = static_cast<std::size_t>(n);
    while (next < parts.size() && written >= parts[next].iov_len) written -= parts[next++].iov_len;
    if (written > 0) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + written;
      parts[next].iov_len -= written;
    }
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::string write_error(const stdfs::path& target, int error_number) {
  return fmt::format("write {}: {}", target.string(), sys_error_text(error_number));
}

}  // namespace

std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target) {
  stdfs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

namespace {

enum class Step { Remove, Write, Sync, Rename, SyncFolder };

// The one implementation; `fail` words the error of a step from its cause.
template <class Fail>
Status write_atomically(const stdfs::path& target, std::span<const std::string_view> pieces, const Fail& fail) {
  const stdfs::path tmp = atomic_write_temp_path(target);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Err(fail(Step::Remove, errno));

  {
    // O_EXCL also refuses to follow a symbolic link planted at the temporary name.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Err(fail(Step::Write, errno));
    // The umask may have narrowed the create mode; the file must be exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) return Err(fail(Step::Write, errno));
    if (int e = write_all(fd.get(), pieces)) return Err(fail(Step::Write, e));
    if (int e = fsync_retrying(fd.get())) return Err(fail(Step::Sync, e));
  }

  // Held across the rename, the replaced file is freed later and elsewhere (see the header).
  ReplacedFile replaced = keep_replaced_file(target);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return Err(fail(Step::Rename, errno));

  // A bare file name lives in the current folder.
  stdfs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Err(fail(Step::SyncFolder, errno));
  if (int e = fsync_retrying(dir.get())) return Err(fail(Step::SyncFolder, e));
  release_replaced_file(std::move(replaced));
  return {};
}

// A path that names no file ("", "/", "dir/", "..") has nowhere to put a sibling, and a name
// ending in ".tmp" would be its own temporary file: refused before anything on disk is touched.
Status check_target(const stdfs::path& target) {
  if (!target.has_filename() || target.filename() == "." || target.filename() == "..") {
    return Err("atomic write requires a parent directory");
  }
  if (atomic_write_temp_path(target) == target) {
    return Err(fmt::format("write {}: the name ends in .tmp, which is reserved for the "
                           "temporary file of an atomic write",
                           target.string()));
  }
  return {};
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  return write_file_atomically(target, std::span<const std::string_view>(&bytes, 1));
}

Status write_file_atomically(const std::filesystem::path& target,
                             std::span<const std::string_view> pieces) {
  DORV_TRY(check_target(target));
  return write_atomically(target, pieces, [&](Step step, int error_number) {
    switch (step) {
      case Step::Remove:
        return fmt::format("remove {}: {}", atomic_write_temp_path(target).string(),
                           sys_error_text(error_number));
      case Step::SyncFolder: {
        stdfs::path folder = target.parent_path();
        if (folder.empty()) folder = ".";
        return fmt::format("sync directory {}: {}", folder.string(), sys_error_text(error_number));
      }
      default:
        return write_error(target, error_number);
    }
  });
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const AtomicWriteSteps& steps) {
  DORV_TRY(check_target(target));
  return write_atomically(target, std::span<const std::string_view>(&bytes, 1), [&](Step step, int error_number) {
    std::string_view text = step == Step::Sync                                     ? steps.sync
                            : step == Step::Rename || step == Step::SyncFolder ? steps.commit
                                                                                   : steps.write;
    return fmt::format(fmt::runtime(text), sys_error_text(error_number));
  });
}

}  // namespace dorv::edge
