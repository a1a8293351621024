#include "dorv/edge/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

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

// 0 on success, else the errno of the failing call.
int write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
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

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  // A path that names no file ("", "/", "dir/", "..") has nowhere to put a sibling; refuse it
  // before anything on disk is touched.
  if (!target.has_filename() || target.filename() == "." || target.filename() == "..") {
    return Err("atomic write requires a parent directory");
  }
  const stdfs::path tmp = atomic_write_temp_path(target);
  if (tmp == target) {
    return Err(fmt::format("write {}: the name ends in .tmp, which is reserved for the "
                           "temporary file of an atomic write",
                           target.string()));
  }

  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return Err(fmt::format("remove {}: {}", tmp.string(), sys_error_text(errno)));
  }

  {
    // O_EXCL also refuses to follow a symbolic link planted at the temporary name.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return Err(write_error(target, errno));
    // The umask may have narrowed the create mode; the file must be exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) return Err(write_error(target, errno));
    if (int e = write_all(fd.get(), bytes)) return Err(write_error(target, e));
    if (int e = fsync_retrying(fd.get())) return Err(write_error(target, e));
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0) return Err(write_error(target, errno));

  // A bare file name lives in the current folder.
  stdfs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    return Err(fmt::format("sync directory {}: {}", folder.string(), sys_error_text(errno)));
  }
  if (int e = fsync_retrying(dir.get())) {
    return Err(fmt::format("sync directory {}: {}", folder.string(), sys_error_text(e)));
  }
  return {};
}

}  // namespace dorv::edge
