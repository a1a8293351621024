// The keeper ends the children's groups when the program is killed outright: a stand-in
// program (tests/hosts/keeper_host.cpp) starts children that ignore the polite signals and
// start a grandchild of their own, and is then killed with SIGKILL. Each child runs under a
// reaper of its own, which ends what the child started once the child has gone, and ends the
// child too when the keeper is killed.
#include <dorv/common/child_keeper.hpp>
#include <dorv/common/child_process.hpp>
#include <dorv/common/testing/scoped.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <random>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>
#include <thread>
#include "dorv/common/testing/build_tree.hpp"

extern char** environ;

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
    SCOPED_TRACE(kill_keeper_first ? "keeper killed between the starts" : "one keeper");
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
    if (kill_keeper_first) {
      // The keeper's end took the first child and its grandchild with it, the program running on.
      for (pid_t pid : {first, grandchildren[0]}) EXPECT_TRUE(gone_within_seconds(pid)) << pid << " outlived its keeper";
      for (pid_t pid : {second, grandchildren[1]}) ASSERT_TRUE(process_exists(pid)) << pid;
    } else {
      for (pid_t pid : {first, second, grandchildren[0], grandchildren[1]}) ASSERT_TRUE(process_exists(pid)) << pid;
    }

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


// Every process whose command line holds `marker` (begins with it, with `at_start`).
std::vector<pid_t> marked_processes(const std::string& marker, bool at_start = false) {
  std::vector<pid_t> found;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      // Read plainly: a stream throws when the process goes while it reads.
      std::string text;
      int fd = ::open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      ::close(fd);
      if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
      std::replace(text.begin(), text.end(), '\0', ' ');
      const auto at = text.find(marker);
      if (at != std::string::npos && (!at_start || at == 0) && process_exists(static_cast<pid_t>(pid))) {
        found.push_back(static_cast<pid_t>(pid));
      }
    }
    ::closedir(proc);
  }
  return found;
}

// Not a speed check: the reaper's grace is 3 s; the bound only ends a test that would hang.
bool none_marked_within_seconds(const std::string& marker) {
  for (int i = 0; i < 1000; ++i) {
    if (marked_processes(marker).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  for (pid_t pid : marked_processes(marker)) ::kill(pid, SIGKILL);
  return false;
}

// A shell command starting a helper that leaves the child's group as `how` says ("setsid" or
// "setpgid"), ignores SIGTERM and sleeps, with the marker of `marked_env` on its command line
// (not on the shell's).
std::string escaping_helper(const std::string& how) {
  return "python3 -c 'import os, signal, sys; os." + std::string(how == "setsid" ? "setsid()" : "setpgid(0, 0)") +
         "; signal.signal(signal.SIGTERM, signal.SIG_IGN); os.execvp(\"sleep\", [sys.argv[1], \"3600\"])' "
         "\"$MARK\"";
}

// Our environment and MARK=`marker`.
std::vector<std::string> marked_env(const std::string& marker) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  env.push_back("MARK=" + marker);
  return env;
}

// Once a child has gone, on its own or killed, what it started goes too, even helpers that
// left its group and ignore SIGTERM; the program still learns the child's own status.
TEST(ChildKeeper, AChildsHelpersEndWithTheChild) {
  struct Case {
    const char* name;
    bool killed;  // else it exits with status 7 on its own
  };
  for (const Case& c : {Case{"exits", false}, Case{"killed", true}}) {
    SCOPED_TRACE(c.name);
    const std::string marker = "dorv-helper-mark-" + std::to_string(::getpid()) + "-" + c.name;
    ChildCommand command;
    command.program = "/bin/sh";
    command.env = marked_env(marker);
    command.args = {"-c", escaping_helper("setsid") + " & " + escaping_helper("setpgid") +
                              " & while [ $(pgrep -c -f \"^$MARK 3600\") -lt 2 ]; do sleep 0.01; done; " +
                              (c.killed ? "exec sleep 3600" : "exit 7")};
    auto child = spawn_child(command);
    ASSERT_TRUE(child) << child.error();
    if (c.killed) {
      const std::string helpers = marker + " 3600";
      for (int i = 0; i < 1000 && marked_processes(helpers, true).size() < 2; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(marked_processes(helpers, true).size(), 2u);
      EXPECT_EQ(child->kill_and_reap().signal(), SIGKILL);
    } else {
      EXPECT_EQ(child->wait().code(), 7);
    }
    EXPECT_TRUE(none_marked_within_seconds(marker)) << "a helper outlived its child";
  }
}

// Whether `file` still grows: it has changed size within a second, looked at until `limit`.
bool still_growing(const std::filesystem::path& file, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1s);
    const auto now = std::filesystem::file_size(file, ec);
    if (now == size) return false;
    size = now;
  }
  return true;
}

// A helper that forks as fast as it can, each copy ending once it has forked the next (its pid
// changes all the time, and it ignores SIGTERM): it still ends with its child. Each copy adds
// a byte to a file, so that the chain is seen running although no look at the process table
// is quick enough to catch one copy.
TEST(ChildKeeper, AHelperThatForksFasterThanItIsSignalledStillEnds) {
  dorv::testing::TempDir dir("dorv-forker");
  const auto beats = dir.path() / "beats";
  ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {"-c",
                  "import os, signal, sys, time\n"
                  "beats = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND)\n"
                  "if os.fork() == 0:\n"
                  "    os.setsid()\n"
                  "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                  "    while True:\n"
                  "        os.write(beats, b'x')\n"
                  "        if os.fork() != 0:\n"
                  "            os._exit(0)\n"
                  "time.sleep(60)\n",
                  beats.string()};
  auto child = spawn_child(command);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(still_growing(beats, 10s)) << "the chain never ran";
  EXPECT_EQ(child->kill_and_reap().signal(), SIGKILL);
  // The reaper's grace is 3 s; the bound only ends a test that would otherwise hang.
  EXPECT_FALSE(still_growing(beats, 15s)) << "the forking helper outlived its child";
}

// Our children that are keepers (any thread of ours may have started one).
std::vector<pid_t> our_keepers() {
  std::vector<pid_t> keepers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(entry.path() / "children");
    for (pid_t pid; list >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "dorv-keeper") keepers.push_back(pid);
    }
  }
  return keepers;
}

// The keeper's end is noticed at once: a new keeper runs before anything is asked of it.
TEST(ChildKeeper, AKilledKeeperIsReplacedAtOnce) {
  auto keeper = keeper_pid();
  ASSERT_TRUE(keeper);
  ::kill(*keeper, SIGKILL);
  pid_t replacement = 0;
  for (int i = 0; i < 1000 && replacement == 0; ++i) {
    for (pid_t pid : our_keepers()) {
      if (pid != *keeper && process_exists(pid)) replacement = pid;
    }
    if (replacement == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(replacement, 0) << "no new keeper";
  EXPECT_EQ(keeper_pid(), replacement);
}

// The keeper killed again and again while children are being started: every start succeeds
// (on the next keeper when its own died), and nothing the starts made outlives its Child.
TEST(ChildKeeper, AKeeperKilledMidStartLeavesNothingBehind) {
  const std::string marker = "dorv-midstart-mark-" + std::to_string(::getpid());
  std::atomic<bool> starting{true};
  std::atomic<int> kills{0};
  // A keeper is killed once it has run for 50 ms, at a random moment: in the middle of a start
  // or between two. (Killed during its own start, again and again, no keeper could ever serve.)
  std::thread killer([&] {
    std::mt19937 random(12345);
    std::map<pid_t, std::chrono::steady_clock::time_point> first_seen;
    while (starting.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      for (pid_t pid : our_keepers()) {
        auto [seen, fresh] = first_seen.emplace(pid, std::chrono::steady_clock::now());
        if (std::chrono::steady_clock::now() - seen->second > 50ms && ::kill(pid, SIGKILL) == 0) ++kills;
      }
    }
  });
  std::vector<Child> children;
  std::vector<std::string> failures;
  for (int i = 0; i < 40; ++i) {
    ChildCommand command;
    command.program = "/bin/sh";
    command.env = marked_env(marker);
    command.args = {"-c", escaping_helper("setsid") + " & exec sleep 3600"};
    auto child = spawn_child(command);
    if (child) {
      children.push_back(std::move(*child));
    } else {
      failures.push_back(child.error());
    }
    std::this_thread::sleep_for(2ms);
  }
  starting.store(false);
  killer.join();
  EXPECT_GT(kills.load(), 1);
  EXPECT_TRUE(failures.empty()) << failures.front();
  children.clear();  // each killed and reaped
  EXPECT_TRUE(none_marked_within_seconds(marker)) << "a helper outlived the keeper that started it";
}

}  // namespace
}  // namespace dorv
