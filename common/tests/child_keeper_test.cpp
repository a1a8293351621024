// The keeper ends the children's groups when the program is killed outright: a stand-in
// program (tests/hosts/keeper_host.cpp) starts children that ignore the polite signals and
// start a grandchild of their own, and is then killed with SIGKILL.
#include <dorv/common/child_keeper.hpp>
#include <dorv/common/child_process.hpp>
#include <dorv/common/testing/scoped.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>
#include <thread>
#include "dorv/common/testing/build_tree.hpp"

bool library_thread_created();  // tests/hosts/library_thread.cpp

namespace dorv {
namespace {

using namespace std::chrono_literals;

// A killed process is a zombie until whoever adopted it reaps it: that counts as gone.
bool process_exists(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Not a speed check: the keeper acts at once; the bound only ends a test that would hang.
bool gone_within_seconds(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (!process_exists(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid_file(const std::filesystem::path& file) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
  pid_t pid = 0;
  for (int i = 0; i < 100 && pid == 0; ++i) {
    std::ifstream(file) >> pid;
    if (pid == 0) std::this_thread::sleep_for(10ms);
  }
  return pid;
}

std::string read_line(UniqueFd& fd) {
  std::string line;
  char c;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(ChildKeeper, AKilledProgramTakesEveryChildGroupWithIt) {
  for (bool kill_keeper_first : {false, true}) {
    SCOPED_TRACE(kill_keeper_first ? "keeper replaced between the starts" : "one keeper");
    dorv::testing::TempDir dir("dorv-keeper");
    // Ignored signals stay ignored across exec: neither the child nor its grandchild stops
    // for SIGTERM or SIGHUP, and neither reads its input.
    const std::string script = "trap '' TERM HUP INT; sleep 3600 & echo $! > " + dir.path().string() +
                               "/$$.grandchild; exec sleep 3600";
    ChildCommand host;
    host.program = (::dorv::build_tree::binary_dir() + "/" DORV_KEEPER_HOST);
    host.args = {script};
    if (kill_keeper_first) host.args.insert(host.args.begin(), "--kill-keeper");
    host.stdout_mode = Stdio::Pipe;
    host.stderr_mode = Stdio::Inherit;
    auto started = spawn_child(host);
    ASSERT_TRUE(started) << started.error();
    std::istringstream line(read_line(started->stdout_pipe()));
    pid_t first = 0, second = 0;
    line >> first >> second;
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    const pid_t grandchildren[2] = {read_pid_file(dir.path() / (std::to_string(first) + ".grandchild")),
                                    read_pid_file(dir.path() / (std::to_string(second) + ".grandchild"))};
    for (pid_t pid : {first, second, grandchildren[0], grandchildren[1]}) ASSERT_TRUE(process_exists(pid)) << pid;

    // Only the program itself, not its group.
    ::kill(started->pid(), SIGKILL);
    EXPECT_EQ(started->wait().signal(), SIGKILL);
    for (pid_t pid : {first, second, grandchildren[0], grandchildren[1]}) {
      EXPECT_TRUE(gone_within_seconds(pid)) << pid << " outlived the program";
    }
  }
}

// Helpers a child left behind are adopted by the keeper and reaped as soon as they end, however
// many end at once and whichever of the keeper's threads the kernel tells (libraries loaded with
// the executable may have started some).
TEST(ChildKeeper, OrphansAreReapedAsTheyEnd) {
  ASSERT_TRUE(library_thread_created());
  auto keeper = keeper_pid();
  ASSERT_TRUE(keeper);
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(*keeper) + "/task"),
                                     std::filesystem::directory_iterator{});
  ASSERT_GE(threads, 2) << "the keeper should carry the loaded library's thread";
  dorv::testing::TempDir dir("dorv-keeper-orphans");
  const auto pids = dir.path() / "pids";
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "for i in $(seq 1 24); do sleep 0.3 & echo $! >> " + pids.string() + "; done"};
  auto parent = spawn_child(command);
  ASSERT_TRUE(parent) << parent.error();
  EXPECT_TRUE(parent->wait().success());
  std::vector<pid_t> orphans;
  std::ifstream in(pids);
  for (pid_t pid; in >> pid;) orphans.push_back(pid);
  ASSERT_EQ(orphans.size(), 24u);
  for (pid_t pid : orphans) {
    // Gone, not a zombie: `kill(pid, 0)` fails only once its parent has reaped it.
    bool reaped = false;
    for (int i = 0; i < 1000 && !(reaped = ::kill(pid, 0) != 0); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reaped) << pid << " was left a zombie";
  }
}

// The signals a terminal or a session manager sends the program's group must not end the
// keeper before it has done its work.
TEST(ChildKeeper, RunsInAGroupOfItsOwnAndIgnoresTheSignalsThatEndTheProgram) {
  auto keeper = keeper_pid();
  ASSERT_TRUE(keeper);
  EXPECT_EQ(::getpgid(*keeper), *keeper);
  EXPECT_NE(::getpgid(*keeper), ::getpgid(0));
  const unsigned long wanted = (1ul << (SIGINT - 1)) | (1ul << (SIGTERM - 1)) | (1ul << (SIGHUP - 1));
  unsigned long ignored = 0;
  // The keeper installs its dispositions as its first step.
  for (int i = 0; i < 1000 && (ignored & wanted) != wanted; ++i) {
    std::ifstream status("/proc/" + std::to_string(*keeper) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigIgn:")) ignored = std::stoul(line.substr(7), nullptr, 16);
    }
    if ((ignored & wanted) != wanted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ignored & wanted, wanted);
}

}  // namespace
}  // namespace dorv
