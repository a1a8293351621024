// Letting go of a file that an atomic write replaced, off the writer's thread.
//
// Why: when a rename replaces a file, the replaced file loses its last name and the system
// frees its storage at once, inside the rename, on the caller's thread. On a file system that
// discards freed blocks as they are freed (ext4 mounted with "discard", and others), that costs
// as much as a flush of the device: a 4 KiB replacement took about 4 ms more than its two
// fsyncs, and a large one more still. Holding a reference to the replaced file across the
// rename moves the freeing to the moment the reference is dropped; this module drops such
// references on a thread of its own, so the writer returns once its own content is durable.
//
// Guarantees:
// - `keep_replaced_file` opens the current file at `target` (if any) by path only (O_PATH:
//   no read right needed, no device opened, a symbolic link is not followed); the reference
//   is closed either by `release_replaced_file` or, if that is never called, by its destructor.
// - `release_replaced_file` hands the reference to the release thread (started on first use,
//   never stopped). When references pile up faster than the thread frees them (more than
//   `kMaxPendingReleases` waiting), the caller closes its own at once instead: the storage held
//   back stays bounded.
// - `free_waiting_replaced_files` frees, on the caller's thread, every replaced file still
//   waiting for the release thread, and waits for the one the thread may be freeing then: a
//   writer that ran out of room gets back the room those files held (see atomic_write.hpp).
// - Nothing here touches the content of any file or any name in a folder: the replaced file
//   is already unreachable. A crash before the release leaves an unnamed file that the file
//   system reclaims as it does for any file deleted while open.
#pragma once

#include <cstddef>
#include <filesystem>

namespace dorv::edge {

inline constexpr std::size_t kMaxPendingReleases = 64;

// A reference to the file a write is about to replace; empty when there was none.
class ReplacedFile {
 public:
  ReplacedFile() = default;
  explicit ReplacedFile(int fd) : fd_(fd) {}
  ReplacedFile(ReplacedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ReplacedFile& operator=(ReplacedFile&&) = delete;
  ReplacedFile(const ReplacedFile&) = delete;
  ~ReplacedFile();

  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

ReplacedFile keep_replaced_file(const std::filesystem::path& target);

void release_replaced_file(ReplacedFile file);

// Frees every replaced file handed to the release thread and not freed yet; returns once they
// all are.
void free_waiting_replaced_files();

// For tests: while one lives, the release thread frees nothing, as when it gets no time to run;
// replaced files wait (up to kMaxPendingReleases) until `free_waiting_replaced_files` or the
// hold's end. Holds do not nest.
class ReleaseHoldForTesting {
 public:
  ReleaseHoldForTesting();
  ~ReleaseHoldForTesting();
  ReleaseHoldForTesting(const ReleaseHoldForTesting&) = delete;
  ReleaseHoldForTesting& operator=(const ReleaseHoldForTesting&) = delete;
};

}  // namespace dorv::edge
