#include "dorv/edge/fs/atomic_write.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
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

std::string write_error(const stdfs::path& target, int error_number) {
  return fmt::format("write {}: {}", target.string(), sys_error_text(error_number));
}

}  // namespace

int sync_to_device(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target) {
  stdfs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

namespace {

enum class Step { Remove, Write, Sync, Rename, SyncFolder };

struct StepFailure {
  Step step;
  int error_number;
};

// Writes the temporary file, flushes it and renames it over the target; on success `replaced`
// holds the file the rename replaced (see replaced_file_release.hpp). A failure removes the
// temporary file it created: on a full disk a partial copy would keep holding the room that
// the next write needs.
std::optional<StepFailure> put_in_place(const stdfs::path& target, const stdfs::path& tmp,
                                        std::span<const std::string_view> pieces, const SyncStep& sync,
                                        std::optional<ReplacedFile>& replaced) {
  {
    // O_EXCL also refuses to follow a symbolic link planted at the temporary name; a file found
    // there is not ours, so nothing is removed when the create fails.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return StepFailure{Step::Write, errno};
    std::optional<StepFailure> failed;
    // The umask may have narrowed the create mode; the file must be exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) {
      failed = StepFailure{Step::Write, errno};
    } else if (int e = write_all(fd.get(), pieces)) {
      failed = StepFailure{Step::Write, e};
    } else if (int e = sync(fd.get())) {
      failed = StepFailure{Step::Sync, e};
    }
    if (failed) {
      ::unlink(tmp.c_str());
      return failed;
    }
  }

  // Held across the rename, the replaced file is freed later and elsewhere (see the header).
  ReplacedFile kept = keep_replaced_file(target);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return StepFailure{Step::Rename, e};
  }
  replaced.emplace(std::move(kept));
  return std::nullopt;
}

// The disk (or the writer's quota) had no room left.
bool out_of_room(const StepFailure& failure) {
  return failure.error_number == ENOSPC || failure.error_number == EDQUOT;
}

// The one implementation; `fail` words the error of a step from its cause.
template <class Fail>
Status write_atomically(const stdfs::path& target, std::span<const std::string_view> pieces, const SyncStep& sync,
                        const Fail& fail) {
  const stdfs::path tmp = atomic_write_temp_path(target);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Err(fail(Step::Remove, errno));

  std::optional<ReplacedFile> replaced;
  auto failed = put_in_place(target, tmp, pieces, sync, replaced);
  // Files replaced by earlier writes may still hold their room while they wait for the release
  // thread: back to back, a write needs room for the target, its new copy and those. Freed
  // here and now, they give the room back, and the write is tried once more. (Tried also when
  // none was waiting any more: the thread may have freed the last one while this write failed.)
  if (failed && out_of_room(*failed)) {
    free_waiting_replaced_files();
    failed = put_in_place(target, tmp, pieces, sync, replaced);
  }
  if (failed) return Err(fail(failed->step, failed->error_number));

  // A bare file name lives in the current folder.
  stdfs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Err(fail(Step::SyncFolder, errno));
  if (int e = sync(dir.get())) return Err(fail(Step::SyncFolder, e));
  release_replaced_file(std::move(*replaced));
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
                             std::span<const std::string_view> pieces, const SyncStep& sync) {
  DORV_TRY(check_target(target));
  return write_atomically(target, pieces, sync, [&](Step step, int error_number) {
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
  return write_atomically(target, std::span<const std::string_view>(&bytes, 1), SyncStep(sync_to_device),
                          [&](Step step, int error_number) {
    std::string_view text = step == Step::Sync                                     ? steps.sync
                            : step == Step::Rename || step == Step::SyncFolder ? steps.commit
                                                                                   : steps.write;
    return fmt::format(fmt::runtime(text), sys_error_text(error_number));
  });
}

}  // namespace dorv::edge
