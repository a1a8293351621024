#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "dorv/edge/journal_lock.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "lock_holder_helpers.hpp"

namespace dorv::edge {
namespace {

using dorv::testing::TempDir;

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using lock_testing::FdHolder;
using lock_testing::Holder;
using lock_testing::ProcessHolder;
using lock_testing::SteppedClock;

using HolderFactory = std::function<std::unique_ptr<Holder>(const stdfs::path&)>;
const std::vector<std::pair<const char*, HolderFactory>> kHolders = {
    {"another descriptor in this process", [](const stdfs::path& p) { return std::make_unique<FdHolder>(p); }},
    {"another process", [](const stdfs::path& p) { return std::make_unique<ProcessHolder>(p); }},
};

TEST(JournalLock, AMissingLockFileIsCreatedWith0600AndLockedAtOnce) {
  TempDir dir;
  const auto path = dir.path() / "journal.lock";
  const mode_t old_umask = ::umask(0);
  // A zero wait proves that the very first try takes it.
  auto outcome = journal_lock_acquire(path, {.wait = 0ns});
  ::umask(old_umask);
  ASSERT_TRUE(std::holds_alternative<Locked>(outcome));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// With the product's wait and step: tries at 0, 20, ..., 500 ms; the one at 500 ms finds the
// wait over and is the last, so an attempt neither gives up early nor retries past its deadline.
TEST(JournalLock, AnotherHolderKeepsItBusyForTheWholeWait) {
  for (const auto& [name, make_holder] : kHolders) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto path = dir.path() / "writer.lock";
    auto holder = make_holder(path);
    SteppedClock clock;
    auto outcome = journal_lock_acquire(path, clock.timing());
    ASSERT_TRUE(std::holds_alternative<Busy>(outcome));
    EXPECT_FALSE(std::get<Busy>(outcome).error.has_value());
    EXPECT_EQ(clock.pauses, std::vector<std::chrono::nanoseconds>(25, 20ms)) << "a step every 20 ms";
    EXPECT_EQ(clock.paused(), 500ms) << "the whole wait, and no step after it";
  }
  // A wait that is not a whole number of steps: the step that crosses the deadline is followed
  // by one last try, and no further step.
  TempDir dir;
  const auto path = dir.path() / "writer.lock";
  FdHolder holder(path);
  SteppedClock clock;
  auto outcome = journal_lock_acquire(path, clock.timing({.wait = 50ms, .step = 20ms}));
  ASSERT_TRUE(std::holds_alternative<Busy>(outcome));
  EXPECT_EQ(clock.paused(), 60ms);
}

// The holder lets go during the third step: the try right after it takes the lock.
TEST(JournalLock, AHolderReleasingWithinTheWaitLetsTheNextStepTakeIt) {
  for (const auto& [name, make_holder] : kHolders) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto path = dir.path() / "admission.lock";
    auto holder = make_holder(path);
    SteppedClock clock;
    clock.on_pause = [&](std::size_t step) {
      if (step == 3) holder->release();
    };
    auto outcome = journal_lock_acquire(path, clock.timing());
    ASSERT_TRUE(std::holds_alternative<Locked>(outcome));
    EXPECT_EQ(clock.pauses.size(), 3u) << "taken by the first try after the release";
  }
  // The same on the system's clock, with a real holder letting go from another thread while the
  // attempt sleeps (a minute's wait: a late release on a loaded machine still falls inside it).
  for (const auto& [name, make_holder] : kHolders) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto path = dir.path() / "admission.lock";
    auto holder = make_holder(path);
    std::jthread releaser([&] {
      std::this_thread::sleep_for(100ms);
      holder->release();
    });
    auto outcome = journal_lock_acquire(path, {.wait = 60s});
    releaser.join();
    EXPECT_TRUE(std::holds_alternative<Locked>(outcome));
  }
}

TEST(JournalLock, TheSameProcessTakingItTwiceIsBusyUntilTheHandleIsDropped) {
  TempDir dir;
  const auto path = dir.path() / "journal.lock";
  auto first = journal_lock_acquire(path);
  ASSERT_TRUE(std::holds_alternative<Locked>(first));
  auto second = journal_lock_acquire(path, {.wait = 60ms, .step = 20ms});
  ASSERT_TRUE(std::holds_alternative<Busy>(second));
  EXPECT_FALSE(std::get<Busy>(second).error.has_value());

  first = Busy{};  // drops the handle
  auto third = journal_lock_acquire(path, {.wait = 0ns});
  EXPECT_TRUE(std::holds_alternative<Locked>(third));
  // Moving a handle keeps the lock held.
  Locked moved = std::move(std::get<Locked>(third));
  EXPECT_TRUE(std::holds_alternative<Busy>(journal_lock_acquire(path, {.wait = 0ns})));
  EXPECT_TRUE(stdfs::exists(path)) << "the lock file is never removed";
}

TEST(JournalLock, ASymlinkIsRefusedWithoutTouchingItsTarget) {
  TempDir dir;
  // A link to an existing file: neither written nor locked.
  {
    std::ofstream(dir.path() / "target") << "content";
    ::chmod((dir.path() / "target").c_str(), 0644);
    stdfs::create_symlink(dir.path() / "target", dir.path() / "link.lock");
    auto outcome = journal_lock_acquire(dir.path() / "link.lock", {.wait = 0ns});
    ASSERT_TRUE(std::holds_alternative<OpenFailed>(outcome));
    EXPECT_EQ(std::get<OpenFailed>(outcome).error.value(), ELOOP);
    std::ifstream in(dir.path() / "target");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    int fd = ::open((dir.path() / "target").c_str(), O_RDONLY);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the link's target must not be locked";
    ::close(fd);
  }
  // A dangling link: its target is not created.
  {
    stdfs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.lock");
    auto outcome = journal_lock_acquire(dir.path() / "dangling.lock", {.wait = 0ns});
    ASSERT_TRUE(std::holds_alternative<OpenFailed>(outcome));
    EXPECT_FALSE(stdfs::exists(dir.path() / "nowhere"));
  }
}

TEST(JournalLock, AnUnopenableLockFileIsOpenFailedWithTheSystemError) {
  TempDir dir;
  auto outcome = journal_lock_acquire(dir.path() / "missing" / "journal.lock", {.wait = 0ns});
  ASSERT_TRUE(std::holds_alternative<OpenFailed>(outcome));
  EXPECT_EQ(std::get<OpenFailed>(outcome).error.value(), ENOENT);
}

}  // namespace
}  // namespace dorv::edge
