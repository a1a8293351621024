// Atomic writes and journal updates on a small, nearly full file system: a tmpfs of 16 MiB
// mounted in a mount namespace of the test's own (a child process, so that nothing of it
// reaches the machine), with 4 MiB taken and snapshots of 4 to 6 MB written back to back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/fs/replaced_file_release.hpp"
#include "dorv/edge/journal/journal.hpp"
#include "dorv/edge/journal/open.hpp"
#include "journal_test_helpers.hpp"

namespace dorv::edge {
namespace {

namespace stdfs = std::filesystem;
using dorv::testing::TempDir;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kSkip = 77;  // the child's exit status when it could not mount its file system

bool write_text(const stdfs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// A mount namespace of this process's own, as root or, without root, inside a user namespace
// that maps the caller to root. Empty on success, else why not.
std::string enter_own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fmt::format("unshare: {}", std::strerror(errno));
    if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
      return "cannot map the user into its namespace";
    }
  }
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fmt::format("private mounts: {}", std::strerror(errno));
  }
  return {};
}

// Runs `body` in a child process with a tmpfs of `size` bytes mounted at `folder` (a folder of
// the child's own namespace: the machine never sees the mount). The child's report: empty when
// `body` found nothing wrong. Skips the test where no namespace or mount is to be had.
std::string in_small_tmpfs(const stdfs::path& folder, std::size_t size,
                           const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(report[0]);
    std::string text = enter_own_mount_namespace();
    int status = kSkip;
    if (text.empty()) {
      if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, fmt::format("size={},mode=0700", size).c_str()) != 0) {
        text = fmt::format("mount tmpfs: {}", std::strerror(errno));
      } else {
        // Nothing may leave this frame: the child would go on running the parent's tests.
        try {
          text = body();
        } catch (const std::exception& e) {
          text = fmt::format("exception: {}", e.what());
        }
        status = 0;
      }
    }
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(status);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkip) return "skip: " + text;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fmt::format("the child ended with status {}; its report: {}", status, text);
  }
  return text;
}

// The test's expectation on `in_small_tmpfs`: its report is empty, or the test is skipped.
#define RUN_IN_SMALL_TMPFS(folder, size, body)                                        \
  do {                                                                                \
    const std::string report_ = in_small_tmpfs(folder, size, body);                   \
    if (report_.starts_with("skip: ")) {                                              \
      GTEST_SKIP() << "no tmpfs of our own to fill (" << report_.substr(6) << ")";    \
    }                                                                                 \
    EXPECT_EQ(report_, "");                                                           \
  } while (false)

std::uint64_t free_bytes(const stdfs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::uint64_t size_of(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Takes room with a file of its own until `free` bytes are left.
std::string leave_free(const stdfs::path& folder, std::uint64_t free) {
  const std::uint64_t now = free_bytes(folder);
  if (now < free) return fmt::format("only {} bytes free at the start", now);
  if (!write_text(folder / "filler", std::string(now - free, 'f'))) return "cannot write the filler";
  return {};
}

// Writes of 4 to 6 MB back to back, with 12 MiB free: the target and its new copy always fit,
// a few more copies never do. While the release thread is held, each write finds the copies it
// replaced earlier still waiting to be freed; it frees them itself when it runs out of room.
// Without the hold the thread frees them as it may, and the writes race it. Either way every
// write succeeds and leaves nothing but the target.
TEST(FullDisk, WritesBackToBackSucceedWhileTheNewCopyFitsBesideTheTarget) {
  TempDir dir("full-disk");
  RUN_IN_SMALL_TMPFS(dir.path(), 16 * kMiB, [&]() -> std::string {
    const stdfs::path target = dir.path() / "state.json";
    if (auto e = leave_free(dir.path(), 12 * kMiB); !e.empty()) return e;
    std::mt19937 random(20261215);
    std::uniform_int_distribution<std::size_t> size(4'000'000, 6'000'000);
    auto run = [&](const char* how, int writes) -> std::string {
      for (int i = 0; i < writes; ++i) {
        const std::string bytes(size(random), static_cast<char>('a' + i % 26));
        if (auto written = write_file_atomically(target, bytes); !written) {
          return fmt::format("{}: write {} of {} bytes failed: {}", how, i, bytes.size(), written.error());
        }
        if (size_of(target) != bytes.size() || stdfs::exists(dir.path() / "state.tmp")) {
          return fmt::format("{}: write {} left {} bytes and a temporary file: {}", how, i, size_of(target),
                             stdfs::exists(dir.path() / "state.tmp"));
        }
      }
      return {};
    };
    {
      ReleaseHoldForTesting hold;
      if (auto e = run("release thread held", 20); !e.empty()) return e;
    }
    return run("release thread running", 200);
  });
}

// A copy that does not fit beside the target fails with the system's reason, also after the
// replaced files waiting to be freed have been freed, and takes no room with it: no temporary
// file stays, the target keeps its content, and the next write that fits succeeds.
TEST(FullDisk, AWriteThatDoesNotFitLeavesNoTemporaryFileAndTheTargetAsItWas) {
  TempDir dir("full-disk");
  RUN_IN_SMALL_TMPFS(dir.path(), 16 * kMiB, [&]() -> std::string {
    const stdfs::path target = dir.path() / "state.json";
    if (auto e = leave_free(dir.path(), 12 * kMiB); !e.empty()) return e;
    const std::string current(6'000'000, 'c');
    ReleaseHoldForTesting hold;  // the previous copy still waits when the large one comes
    if (auto e = write_file_atomically(target, std::string(5'000'000, 'p')); !e) return "first write: " + e.error();
    if (auto e = write_file_atomically(target, current); !e) return "second write: " + e.error();
    const std::uint64_t free_before = free_bytes(dir.path());

    const auto failed = write_file_atomically(target, std::string(7'000'000, 'x'));
    if (failed) return "a copy of 7 MB was written beside one of 6 MB with 12 MiB free";
    const std::string expected = fmt::format("write {}: No space left on device", target.string());
    if (failed.error() != expected) return fmt::format("error \"{}\", expected \"{}\"", failed.error(), expected);
    if (stdfs::exists(dir.path() / "state.tmp")) return "the failed write left state.tmp behind";
    if (size_of(target) != current.size()) return "the target changed";
    // The previous copy (held back by the hold) was freed on the way: its room came back.
    if (free_bytes(dir.path()) < free_before + 5'000'000) {
      return fmt::format("{} bytes free after the failure, {} before", free_bytes(dir.path()), free_before);
    }
    if (auto e = write_file_atomically(target, std::string(5'500'000, 'n')); !e) return "the next write: " + e.error();
    return {};
  });
}

// The journal's updates on the same disk: snapshots of 4 to 6 MB, each update replacing every
// context, keep being written; one that cannot fit latches the journal as any failed write
// does, the file keeps the last written state, and no temporary file stays.
TEST(FullDisk, JournalUpdatesKeepBeingWrittenAndOneThatCannotFitLatches) {
  TempDir dir("full-disk");
  RUN_IN_SMALL_TMPFS(dir.path(), 16 * kMiB, [&]() -> std::string {
    if (auto e = leave_free(dir.path(), 12 * kMiB); !e.empty()) return e;
    auto opened = journal::journal_open(dir.path() / "profile");
    if (!opened) return "open: " + opened.error();
    journal::Journal& journal = **opened;
    const stdfs::path state_path = journal.state_path();
    auto replace_contexts = [&](std::size_t bytes) {
      return journal.update([&](journal::StateEdit& edit) {
        edit.erase_contexts([](const journal::Context&) { return true; });
        for (auto& context : journal::testing::state_of_encoded_size(bytes).contexts) {
          edit.append_context(std::move(context));
        }
      });
    };
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> size(4'000'000, 6'000'000);
    for (int i = 0; i < 60; ++i) {
      const std::size_t bytes = size(random);
      if (auto updated = replace_contexts(bytes); !updated) {
        return fmt::format("update {} to {} bytes failed: {}", i, bytes, updated.error());
      }
      if (size_of(state_path) != bytes) return fmt::format("update {}: the file holds {} bytes", i, size_of(state_path));
    }
    const std::string last = journal::testing::slurp(state_path);

    auto too_large = replace_contexts(9'000'000);
    const std::string cause = fmt::format("write {}: No space left on device", state_path.string());
    if (too_large || too_large.error() != journal::journal_failed_text(cause)) {
      return "the update that cannot fit answered " + journal::testing::error_of(too_large);
    }
    if (stdfs::exists(state_path.parent_path() / "state.tmp")) return "the failed update left state.tmp behind";
    if (journal::testing::slurp(state_path) != last) return "the file lost the last written state";
    // Latched: a later update that would fit answers the first failure and writes nothing.
    auto later = replace_contexts(4'000'000);
    if (later || later.error() != journal::journal_failed_text(cause)) {
      return "the update after the failure answered " + journal::testing::error_of(later);
    }
    return {};
  });
}

}  // namespace
}  // namespace dorv::edge
