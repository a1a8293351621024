#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/fs/replaced_file_release.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"

namespace dorv::edge {
namespace {

using dorv::testing::TempDir;

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const stdfs::path& p, std::string_view bytes, mode_t mode = 0644) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ::chmod(p.c_str(), mode);
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(AtomicWrite, TemporaryNameReplacesTheLastExtension) {
  EXPECT_EQ(atomic_write_temp_path("/d/catalog.json"), "/d/catalog.tmp");
  EXPECT_EQ(atomic_write_temp_path("/d/state"), "/d/state.tmp");
  EXPECT_EQ(atomic_write_temp_path("/d/kit.tar.gz"), "/d/kit.tar.tmp");
  EXPECT_EQ(atomic_write_temp_path("/d/.hidden"), "/d/.hidden.tmp");
}

// Each case starts from an empty folder, may prepare it, writes "doc.json" (or the case's
// own name) and checks what is on disk afterwards.
TEST(AtomicWrite, WritesReplaceTheWholeTargetWithMode0600) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(const stdfs::path& dir)> prepare;
  };
  const std::vector<Case> cases = {
      {"new target", "{\"a\":1}", [](const stdfs::path&) {}},
      {"zero bytes", "", [](const stdfs::path&) {}},
      {"existing target 0644 with longer content",
       "short",
       [](const stdfs::path& dir) { put(dir / "doc.json", std::string(100000, 'x'), 0644); }},
      {"leftover temporary file from a crashed write",
       "fresh",
       [](const stdfs::path& dir) { put(dir / "doc.tmp", "half-written junk", 0400); }},
      {"large content", std::string(3 * 1024 * 1024 + 7, 'z'), [](const stdfs::path&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.path());
    const mode_t old_umask = ::umask(0);  // a permissive umask must not widen the mode
    auto result = write_file_atomically(dir.path() / "doc.json", c.bytes);
    ::umask(old_umask);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(slurp(dir.path() / "doc.json"), c.bytes);
    EXPECT_EQ(mode_of(dir.path() / "doc.json"), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});
  }
}

// Content given in pieces lands as their concatenation, however many pieces there are (more
// than one gathered write takes) and however large.
TEST(AtomicWrite, PiecesAreWrittenInOrder) {
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back(std::string(1, static_cast<char>('a' + i % 26)));
  const std::string big(3 * 1024 * 1024 + 5, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"no pieces", {}},
      {"empty pieces among others", {"", "{\"a\":", "", "", "1}", ""}},
      {"more pieces than one gathered write takes", many},
      {"large pieces", {big, ",", big + "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put(dir.path() / "doc.json", "old content");
    const std::vector<std::string_view> views(c.pieces.begin(), c.pieces.end());
    auto result = write_file_atomically(dir.path() / "doc.json", views);
    ASSERT_TRUE(result) << result.error();
    std::string joined;
    for (const auto& piece : c.pieces) joined += piece;
    EXPECT_EQ(slurp(dir.path() / "doc.json"), joined);
    EXPECT_EQ(mode_of(dir.path() / "doc.json"), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});
  }
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Every replaced file is let go of soon after its write, also when writes come faster than the
// files are freed: no descriptor stays open and no replaced file stays held.
TEST(AtomicWrite, ReplacedFilesAreLetGoOf) {
  TempDir dir;
  const auto target = dir.path() / "doc.json";
  ASSERT_TRUE(write_file_atomically(target, std::string(64 * 1024, 'a')));
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 3 * static_cast<int>(kMaxPendingReleases); ++i) {
    ASSERT_TRUE(write_file_atomically(target, std::string(64 * 1024, static_cast<char>('a' + i % 26))));
  }
  EXPECT_LE(open_descriptors(), before + kMaxPendingReleases);
  // The release thread frees them in its own time: wait for that (the bound only ends a run gone
  // wrong).
  EXPECT_TRUE(dorv::testing::eventually([&] { return open_descriptors() <= before; }));
  EXPECT_EQ(open_descriptors(), before);

  // A child made by fork writes with a release thread of its own.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 10; ++i) {
      if (!write_file_atomically(target, "child")) ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(target), "child");
}

TEST(AtomicWrite, AStaleTemporarySymlinkIsRemovedWithoutTouchingItsTarget) {
  TempDir dir;
  put(dir.path() / "outside", "precious", 0644);
  stdfs::create_symlink(dir.path() / "outside", dir.path() / "doc.tmp");
  auto result = write_file_atomically(dir.path() / "doc.json", "new");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(slurp(dir.path() / "doc.json"), "new");
  EXPECT_EQ(slurp(dir.path() / "outside"), "precious");
  EXPECT_FALSE(stdfs::is_symlink(dir.path() / "doc.tmp"));
}

TEST(AtomicWrite, RefusalsLeaveNothingBehind) {
  TempDir dir;
  put(dir.path() / "plain", "i am a file");
  stdfs::create_directory(dir.path() / "stuck.tmp");
  put(dir.path() / "stuck.tmp" / "inside", "x");
  const auto before = names_in(dir.path());
  const std::string d = dir.path().string();
  struct Case {
    stdfs::path target;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The target would be its own temporary file.
      {dir.path() / "journal.tmp",
       "write " + d + "/journal.tmp: the name ends in .tmp, which is reserved for the temporary file of an atomic write"},
      // A folder that cannot hold the file (root ignores permission bits, so go through a file).
      {dir.path() / "plain" / "doc.json", "remove " + d + "/plain/doc.tmp: Not a directory"},
      {dir.path() / "missing" / "doc.json", "write " + d + "/missing/doc.json: No such file or directory"},
      // The stale temporary name is taken by a folder.
      {dir.path() / "stuck.json", "remove " + d + "/stuck.tmp: Is a directory"},
      {"", "atomic write requires a parent directory"},
      {"/", "atomic write requires a parent directory"},
      {dir.path() / "sub/", "atomic write requires a parent directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    auto result = write_file_atomically(c.target, "data");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_EQ(slurp(dir.path() / "plain"), "i am a file");
  }
}

// A folder the writer may not change: the write fails and nothing appears in it. Root ignores
// permission bits, so as root the attempt runs in a child that gave up its privileges.
TEST(AtomicWrite, AFolderTheProcessCannotWriteToLeavesNothingBehind) {
  TempDir dir;
  const auto folder = dir.path() / "read-only";
  stdfs::create_directory(folder);
  put(folder / "doc.json", "old", 0644);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0555);
  auto attempt = [&]() -> std::string {
    auto result = write_file_atomically(folder / "doc.json", "new");
    return result ? "ok" : result.error();
  };
  std::string error;
  if (::geteuid() != 0) {
    error = attempt();
  } else {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const std::string text = attempt();
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) error.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(error, "write " + (folder / "doc.json").string() + ": Permission denied");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"doc.json"});
  EXPECT_EQ(slurp(folder / "doc.json"), "old");
  ::chmod(folder.c_str(), 0755);
}

TEST(AtomicWrite, TheStepFormNamesTheFailingStepInTheCallersWords) {
  TempDir dir;
  const AtomicWriteSteps steps{"write q: {}", "sync q: {}", "commit q: {}"};
  ASSERT_TRUE(write_file_atomically(dir.path() / "q.json", "new", steps));
  EXPECT_EQ(slurp(dir.path() / "q.json"), "new");

  auto missing_folder = write_file_atomically(dir.path() / "none" / "q.json", "x", steps);
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "write q: No such file or directory");

  // A folder in the target's place refuses the rename.
  stdfs::create_directories(dir.path() / "taken.json" / "inside");
  auto taken = write_file_atomically(dir.path() / "taken.json", "x", steps);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().rfind("commit q: ", 0), 0u) << taken.error();
  EXPECT_FALSE(stdfs::exists(dir.path() / "taken.tmp"));  // the failed rename's copy is gone
}

// Whether `fd` and `path` are the same file (the path not followed when it is a link).
bool same_file(int fd, const stdfs::path& path) {
  struct stat by_fd {}, by_path {};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
         by_fd.st_ino == by_path.st_ino;
}

// What each flush of a write saw: which file it flushed, and what the target held then.
std::vector<std::string> flushes_of_a_write(const stdfs::path& dir, std::string_view old_content,
                                            std::string_view new_content) {
  const stdfs::path target = dir / "doc.json";
  put(target, old_content);
  std::vector<std::string> seen;
  const SyncStep watch = [&](int fd) {
    std::string what = same_file(fd, dir / "doc.tmp") ? "temporary file holding \"" + slurp(dir / "doc.tmp") + "\""
                       : same_file(fd, dir)            ? std::string("folder")
                                                       : std::string("something else");
    seen.push_back(what + ", target holding \"" + slurp(target) + "\"");
    return sync_to_device(fd);
  };
  const std::string_view pieces[] = {new_content};
  EXPECT_TRUE(write_file_atomically(target, pieces, watch));
  return seen;
}

// The order that makes a write durable: the new content reaches the device before the rename
// can expose it, and the folder (which holds the rename) after the rename. A write that never
// flushed its folder, or flushed it first, could lose the rename in a power cut.
TEST(AtomicWrite, TheDataIsFlushedBeforeTheRenameAndTheFolderAfterIt) {
  TempDir dir;
  EXPECT_EQ(flushes_of_a_write(dir.path(), "old", "new"),
            (std::vector<std::string>{R"(temporary file holding "new", target holding "old")",
                                      R"(folder, target holding "new")"}));
}

// A flush that fails names its step, and what is left on disk is what that step promises: the
// old target and no temporary file before the rename, the new target after it.
TEST(AtomicWrite, AFailedFlushNamesItsStepAndLeavesWhatItsStepPromises) {
  struct Case {
    const char* name;
    int failing;  // which flush fails: 1 the file's, 2 the folder's
    std::string error;
    std::string target_after;
  };
  TempDir dir;
  const std::string d = dir.path().string();
  const std::vector<Case> cases = {
      {"the file's flush", 1, "write " + d + "/doc.json: Input/output error", "old"},
      {"the folder's flush", 2, "sync directory " + d + ": Input/output error", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir.path() / "doc.json", "old");
    int flushes = 0;
    const SyncStep failing = [&](int fd) { return ++flushes == c.failing ? EIO : sync_to_device(fd); };
    const std::string_view pieces[] = {"new"};
    auto result = write_file_atomically(dir.path() / "doc.json", pieces, failing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(slurp(dir.path() / "doc.json"), c.target_after);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});
  }
}

TEST(AtomicWrite, ABareFileNameIsWrittenInTheCurrentFolder) {
  TempDir dir;
  const auto old_cwd = stdfs::current_path();
  stdfs::current_path(dir.path());
  auto result = write_file_atomically("doc.json", "here");
  stdfs::current_path(old_cwd);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(slurp(dir.path() / "doc.json"), "here");
}

// A writer killed at any moment leaves the target holding one complete version: the old one
// or the new one, never a mix or a truncation.
TEST(AtomicWrite, SigkillAtRandomMomentsNeverLeavesAMixedTarget) {
  TempDir dir;
  const stdfs::path target = dir.path() / "doc.json";
  const std::string version_a = "A:" + std::string(256 * 1024, 'a');
  const std::string version_b = "B:" + std::string(300 * 1024, 'b');
  ASSERT_TRUE(write_file_atomically(target, version_a));

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 15000);
  int seen_a = 0, seen_b = 0, seen_tmp = 0;
  for (int round = 0; round < 40; ++round) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(started[0]);
      for (bool first = true;; first = false) {
        if (!write_file_atomically(target, version_b)) ::_exit(3);
        if (first) {
          (void)!::write(started[1], "x", 1);
        }
        if (!write_file_atomically(target, version_a)) ::_exit(3);
      }
    }
    ::close(started[1]);
    char byte;
    ASSERT_EQ(::read(started[0], &byte, 1), 1) << "the writer failed before its first write";
    ::close(started[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with status " << status;

    const std::string content = slurp(target);
    ASSERT_TRUE(content == version_a || content == version_b)
        << "round " << round << ": target holds " << content.size() << " bytes starting "
        << content.substr(0, 2);
    (content == version_a ? seen_a : seen_b)++;
    if (stdfs::exists(dir.path() / "doc.tmp")) ++seen_tmp;
  }
  // The next write cleans up whatever the last kill left.
  ASSERT_TRUE(write_file_atomically(target, "done"));
  EXPECT_EQ(slurp(target), "done");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"doc.json"});
  RecordProperty("kills_seeing_a", seen_a);
  RecordProperty("kills_seeing_b", seen_b);
  RecordProperty("kills_leaving_tmp", seen_tmp);
}

}  // namespace
}  // namespace dorv::edge
