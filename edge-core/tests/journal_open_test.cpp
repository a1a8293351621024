// Opening journals: the registry, the root's checks and modes, the lock held by another
// process, and the repair of turns a crash left unfinished.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/snapshot.hpp"
#include "journal_test_helpers.hpp"
#include "lock_holder_helpers.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::journal {
namespace {

using dorv::testing::TempDir;
using namespace journal::testing;
namespace stdfs = std::filesystem;

constexpr std::string_view kEmpty = R"({"version":3,"entries":[],"admission_floor_ms":0,"contexts":[]})";

// Uses lstat, so a symlink reports its own mode and not its target's; the mask keeps the
// permission bits plus setuid, setgid and sticky, so a stray special bit also fails the
// comparison.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Another node: a python3 process holding an exclusive flock on the file until it is let go.
class PythonLockHolder {
 public:
  // Returns only after the child has printed "locked", so the exclusive flock is already held when
  // the constructor ends. Both pipes are opened close-on-exec; dup2 clears that flag on the copies
  // made as descriptors 0 and 1, so only those survive into python3.
  explicit PythonLockHolder(const stdfs::path& path) {
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      // Mode 'a+' creates the file if it is missing. flock blocks until the lock is free, the
      // print comes after it, and the final read of stdin blocks until end of file, which keeps
      // the lock held for as long as the parent keeps the write end open.
      const char* script =
          "import fcntl, sys\n"
          "f = open(sys.argv[1], 'a+')\n"
          "fcntl.flock(f, fcntl.LOCK_EX)\n"
          "print('locked', flush=True)\n"
          "sys.stdin.read()\n";
      ::execl("/usr/bin/python3", "python3", "-c", script, path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // This write end is the only release signal: closing it gives the script end of file, and it
    // exits.
    stdin_ = to_child[1];
    // The line may come in pieces: read up to its end.
    std::string line;
    // Reads one byte at a time until a newline. A read that returns end of file or an error stops
    // the loop, so a dead child cannot hang the constructor.
    for (char c = 0; ::read(from_child[0], &c, 1) == 1 && c != '\n';) line.push_back(c);
    EXPECT_EQ(line, "locked");
    ::close(from_child[0]);
  }
  // Closing stdin_ first matters: waiting on the child before closing would block forever inside
  // sys.stdin.read(). After waitpid the process is gone and its lock is free.
  ~PythonLockHolder() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  // -1 marks no child, for example after a failed fork, so the destructor skips waitpid.
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST(JournalOpen, FreshRootGetsAnEmptySnapshotAndTheMarker) {
  TempDir dir("journal-open");
  // Neither "profiles" nor "a" exists yet; the open creates both, and both get 0700.
  const stdfs::path root = dir.path() / "profiles" / "a";
  auto journal = journal_open(root);
  ASSERT_TRUE(journal) << journal.error();
  EXPECT_EQ(slurp(root / "state.json"), kEmpty);
  // The lock file doubles as the marker of an initialised root; its content is exactly "ACP1".
  EXPECT_EQ(slurp(root / "journal.lock"), "ACP1");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "profiles"), 0700u);
  EXPECT_EQ(mode_of(root / "state.json"), 0600u);
  EXPECT_EQ(mode_of(root / "journal.lock"), 0600u);
  EXPECT_TRUE((*journal)->has_storage());

  // The same root, however spelled, is the same journal.
  for (const std::string spelling : {root.string(), root.string() + "/", dir.path().string() + "/profiles/./a",
                                     dir.path().string() + "//profiles//a//"}) {
    // A trailing slash, "./" and doubled slashes must all resolve to the registered root. The
    // pointer comparison below proves that the registry hands back the same journal and opens no
    // second one.
    auto again = journal_open(spelling);
    ASSERT_TRUE(again) << spelling << ": " << again.error();
    EXPECT_EQ(again->get(), journal->get()) << spelling;
  }
}

TEST(JournalOpen, ExistingRootIsNarrowedTo0700) {
  TempDir dir("journal-open");
  const stdfs::path root = dir.path() / "wide";
  // The chmod after mkdir is needed because the umask may have narrowed the 0755 passed to mkdir;
  // it guarantees the root really starts wider than 0700.
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_TRUE(journal_open(root));
  EXPECT_EQ(mode_of(root), 0700u);
}

TEST(JournalOpen, RootThatIsALinkOrAFile) {
  TempDir dir("journal-open");
  stdfs::create_directory(dir.path() / "real");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The link is refused before anything is created in the directory it points to, as the check for
  // journal.lock under "real" shows.
  auto link = journal_open(dir.path() / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "acp_journal_open: the journal root must be a directory, not a symlink");
  EXPECT_FALSE(stdfs::exists(dir.path() / "real" / "journal.lock"));

  put_file(dir.path() / "file", "x");
  auto file = journal_open(dir.path() / "file");
  ASSERT_FALSE(file);
  // A regular file in the root's place reports the system text for EEXIST; a path below a file
  // reports ENOTDIR.
  EXPECT_EQ(file.error(), "acp_journal_open: File exists");

  auto below_file = journal_open(dir.path() / "file" / "sub");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error(), "acp_journal_open: Not a directory");
}

TEST(JournalOpen, MissingSnapshotOfAnInitialisedRoot) {
  TempDir dir("journal-open");
  const stdfs::path root = dir.path() / "r";
  stdfs::create_directory(root);
  // A marker with no snapshot counts as an initialised profile that lost its state, not as a fresh
  // root, so no empty snapshot is written.
  put_file(root / "journal.lock", "ACP1");
  auto journal = journal_open(root);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error(), "acp_journal_corrupt: initialized profile is missing its snapshot");

  // Nothing half-open stays registered: once storage is restored, the next open succeeds.
  put_file(root / "state.json", kEmpty);
  // The retry succeeds only if the failed open left no entry behind in the registry.
  auto retried = journal_open(root);
  ASSERT_TRUE(retried) << retried.error();
}

TEST(JournalOpen, CorruptSnapshotFailsAndReleasesTheLock) {
  TempDir dir("journal-open");
  const stdfs::path root = dir.path() / "r";
  stdfs::create_directory(root);
  // The snapshot lacks admission_floor_ms; the decode failure names the first missing field.
  put_file(root / "state.json", R"({"version":3,"entries":[]})");
  auto journal = journal_open(root);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error(), "acp_journal_corrupt: missing field `admission_floor_ms`");
  EXPECT_EQ(slurp(root / "state.json"), R"({"version":3,"entries":[]})");  // never repaired
  // The lock is free again: another holder takes it at once.
  int fd = ::open((root / "journal.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST(JournalOpen, LockHeldByAnotherProcess) {
  TempDir dir("journal-open");
  const stdfs::path root = dir.path() / "r";
  stdfs::create_directory(root);
  {
    // The holder lives in its own block, so its destructor frees the lock before the open that
    // follows the block.
    PythonLockHolder holder(root / "journal.lock");
    // The open's own lock wait, on a clock that each step moves: it gives up after the whole
    // wait, however long the machine took over it.
    lock_testing::SteppedClock clock;
    JournalOpenOptions options;
    // Passing the default lock_timing to clock.timing keeps the product's wait and step and routes
    // the pauses through the stepped clock, so the total is exactly the 500 ms wait.
    options.lock_timing = clock.timing(options.lock_timing);
    auto journal = journal_open(root, options);
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error(),
              "acp_journal_busy: another node owns this profile, or locking is unavailable: "
              "lock acquisition failed because the operation would block");
    EXPECT_EQ(clock.paused(), std::chrono::milliseconds(500));
    // No snapshot is written when the lock was never taken.
    EXPECT_FALSE(stdfs::exists(root / "state.json"));
  }
  auto after = journal_open(root);
  ASSERT_TRUE(after) << after.error();
}

TEST(JournalOpen, SameRootThroughALinkedAncestorIsBusy) {
  TempDir dir("journal-open");
  stdfs::create_directory(dir.path() / "real");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  ASSERT_TRUE(journal_open(dir.path() / "real" / "r"));
  // The alias spelling is not matched to the root already registered through "real". It reaches
  // the file lock, still held by the first open, and gives up after its 50 ms wait in 10 ms steps.
  auto other = journal_open(dir.path() / "alias" / "r",
                            {.lock_timing = {.wait = std::chrono::milliseconds(50), .step = std::chrono::milliseconds(10)}});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("acp_journal_busy: ")) << other.error();
}

TEST(JournalOpen, ThirtyTwoRootsAtMost) {
  TempDir dir("journal-open");
  std::vector<JournalHandle> open;
  for (int i = 0; i < 32; ++i) {
    auto journal = journal_open(dir.path() / fmt::format("p{}", i));
    ASSERT_TRUE(journal) << i << ": " << journal.error();
    // The handles are kept so that all 32 roots stay open while the 33rd is tried.
    open.push_back(*journal);
  }
  auto refused = journal_open(dir.path() / "p32");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "acp_record_capacity: too many profiles");
  // The capacity check runs before anything is created on disk.
  EXPECT_FALSE(stdfs::exists(dir.path() / "p32"));
  // A root already open is no new profile.
  EXPECT_TRUE(journal_open(dir.path() / "p7"));

  // A root that is gone frees its place.
  stdfs::remove_all(dir.path() / "p3");
  // Removing p3's directory frees its place, even though its handle is still held in the vector.
  auto admitted = journal_open(dir.path() / "p32");
  ASSERT_TRUE(admitted) << admitted.error();
}

TEST(JournalOpen, RestartEndsUnfinishedTurnsAsUncertain) {
  TempDir dir("journal-open");
  const stdfs::path root = dir.path() / "r";
  stdfs::create_directory(root);
  State before;
  Context context = context_of(1);
  context.dossier["briefing"] = "brief";
  before.contexts.push_back(context);
  Context live = context_of(2);
  live.dossier["instance"] = "i";
  live.dossier["briefing"] = "keep";
  before.contexts.push_back(live);
  before.entries.push_back(finished_entry(0));
  Entry queued = open_entry(1, 500);
  // Binding the queued turn to context 1 is what makes the repair note an interruption on that
  // context.
  queued.session_binding = context_continuation_value(context);
  before.entries.push_back(queued);
  Entry running = open_entry(2, 600);
  running.started = 700;
  before.entries.push_back(running);
  put_file(root / "state.json", *encode_journal_snapshot(before));
  // The marker makes the root count as initialised, so the hand-written snapshot is loaded and not
  // replaced.
  put_file(root / "journal.lock", "ACP1");

  // The repair stamps each unfinished entry's ended with the clock's reading, 9'000.
  TestClock clock(9'000);
  auto journal = journal_open(root, {.clock = clock.clock()});
  ASSERT_TRUE(journal) << journal.error();
  auto on_disk = decode_journal_snapshot(slurp(root / "state.json"));
  ASSERT_TRUE(on_disk) << on_disk.error();
  auto in_memory = (*journal)->read([](const State& s) { return s; });
  ASSERT_TRUE(in_memory) << in_memory.error();
  // The same checks run on the reread file and on the in-memory state, proving that the repair was
  // both applied and written back.
  for (const State& state : {*on_disk, *in_memory}) {
    ASSERT_EQ(state.entries.size(), 3u);
    ASSERT_EQ(state.contexts.size(), 2u);
    EXPECT_EQ(state.entries[0], before.entries[0]);
    // Entry 1 was queued (never started) and entry 2 was running (started at 700); both end the
    // same way, while the finished entry 0 is left exactly as it was.
    for (std::size_t i : {1u, 2u}) {
      const Entry& e = state.entries[i];
      EXPECT_EQ(e.ended, 9'000u);
      ASSERT_TRUE(e.terminal) << i;
      EXPECT_EQ(compact_text(*e.terminal),
                R"({"text":"","text_truncated":false,"error_reason":"acp_turn_uncertain: node restarted before recording a terminal result; work was not rerun"})");
    }
    // The queued turn was bound to its conversation: its interruption is noted there.
    ASSERT_TRUE(state.contexts[0].interruption);
    EXPECT_EQ((*state.contexts[0].interruption)["turn_id"], "t1");
    // The bound context loses its briefing. The other context keeps its own briefing, even though
    // it carries an instance.
    EXPECT_TRUE(state.contexts[0].dossier["briefing"].is_null());
    EXPECT_EQ(state.contexts[1].dossier["briefing"], "keep");
  }
}

}  // namespace
}  // namespace dorv::edge::journal
