// The keeper ends the children's groups when the program is killed outright: a stand-in
// program (tests/hosts/keeper_host.cpp) starts children that ignore the polite signals and
// start a grandchild of their own, and is then killed with SIGKILL. Each child runs under a
// reaper of its own, which ends what the child started once the child has gone, and ends the
// child too when the keeper is killed.
#include <dorv/common/child_keeper.hpp>
#include <dorv/common/child_process.hpp>
#include <dorv/common/testing/log_capture.hpp>
#include <dorv/common/testing/scoped.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Whether `done` comes true, looked at every 10 ms. Not a speed check: the keeper and the
// reapers act at once (a reaper gives helpers 3 s after SIGTERM); the bound only ends a test
// that would otherwise hang, however loaded the machine.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool gone_eventually(pid_t pid) {
  return eventually([pid] { return !process_exists(pid); });
}

pid_t read_pid_file(const std::filesystem::path& file) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream(file) >> pid;  // 0 until the shell has written it whole
    return pid > 0;
  });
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
      for (pid_t pid : {first, grandchildren[0]}) EXPECT_TRUE(gone_eventually(pid)) << pid << " outlived its keeper";
      for (pid_t pid : {second, grandchildren[1]}) ASSERT_TRUE(process_exists(pid)) << pid;
    } else {
      for (pid_t pid : {first, second, grandchildren[0], grandchildren[1]}) ASSERT_TRUE(process_exists(pid)) << pid;
    }

    // Only the program itself, not its group.
    ::kill(started->pid(), SIGKILL);
    EXPECT_EQ(started->wait().signal(), SIGKILL);
    for (pid_t pid : {first, second, grandchildren[0], grandchildren[1]}) {
      EXPECT_TRUE(gone_eventually(pid)) << pid << " outlived the program";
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
    EXPECT_TRUE(eventually([pid] { return ::kill(pid, 0) != 0; })) << pid << " was left a zombie";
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
  eventually([&] {
    std::ifstream status("/proc/" + std::to_string(*keeper) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigIgn:")) ignored = std::stoul(line.substr(7), nullptr, 16);
    }
    return (ignored & wanted) == wanted;
  });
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

// Whether every process marked with `marker` goes; those left are killed, for the tests after.
bool none_marked_eventually(const std::string& marker) {
  if (eventually([&] { return marked_processes(marker).empty(); })) return true;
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
      eventually([&] { return marked_processes(helpers, true).size() >= 2; });
      ASSERT_EQ(marked_processes(helpers, true).size(), 2u);
      EXPECT_EQ(child->kill_and_reap().signal(), SIGKILL);
    } else {
      EXPECT_EQ(child->wait().code(), 7);
    }
    EXPECT_TRUE(none_marked_eventually(marker)) << "a helper outlived its child";
  }
}

// Reads `fd` until `want` bytes have come, or with `want` 0 until its end of file, which comes
// once every holder of the write end has gone. False when that did not come (the bound only
// ends a test that would otherwise hang).
bool read_until(int fd, std::size_t want) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::size_t got = 0;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return want == 0;
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) got += static_cast<std::size_t>(n);
    if (want > 0 && got >= want) return true;
  }
  return false;
}

// A helper that forks as fast as it can, each copy ending once it has forked the next (its pid
// changes all the time, and it ignores SIGTERM): it still ends with its child. Each copy holds
// the write end of a pipe and writes a byte to it, so that the chain is seen running although
// no look at the process table is quick enough to catch one copy, and the pipe's end of file,
// which comes only once no copy is left, says that the chain has ended.
TEST(ChildKeeper, AHelperThatForksFasterThanItIsSignalledStillEnds) {
  auto beats = make_pipe();
  ASSERT_TRUE(beats) << beats.error();
  ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {"-c",
                  "import os, signal, time\n"
                  "if os.fork() == 0:\n"
                  "    os.setsid()\n"
                  "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                  "    while True:\n"
                  "        os.write(3, b'x')\n"
                  "        if os.fork() != 0:\n"
                  "            os._exit(0)\n"
                  "os.close(3)\n"
                  "time.sleep(60)\n"};
  command.extra_fds = {{beats->write.get(), 3}};
  auto child = spawn_child(command);
  beats->write.reset();  // the chain's copies hold the only write ends
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(read_until(beats->read.get(), 64)) << "the chain never ran";
  EXPECT_EQ(child->kill_and_reap().signal(), SIGKILL);
  EXPECT_TRUE(read_until(beats->read.get(), 0)) << "the forking helper outlived its child";
}

// The children of `pid`, from the kernel's lists (one per thread); none once it has gone.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator task(tasks, ec), end; !ec && task != end; task.increment(ec)) {
    std::ifstream list(task->path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// Our children that are keepers (any thread of ours may have started one).
std::vector<pid_t> our_keepers() {
  std::vector<pid_t> keepers;
  for (pid_t pid : children_of(::getpid())) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "dorv-keeper") keepers.push_back(pid);
  }
  return keepers;
}

// A live keeper of ours other than `old`, or 0.
pid_t keeper_other_than(pid_t old) {
  for (pid_t pid : our_keepers()) {
    if (pid != old && process_exists(pid)) return pid;
  }
  return 0;
}

// The keeper's end is noticed at once: a new keeper runs before anything is asked of it.
TEST(ChildKeeper, AKilledKeeperIsReplacedAtOnce) {
  auto keeper = keeper_pid();
  ASSERT_TRUE(keeper);
  ::kill(*keeper, SIGKILL);
  pid_t replacement = 0;
  eventually([&] { return (replacement = keeper_other_than(*keeper)) != 0; });
  ASSERT_GT(replacement, 0) << "no new keeper";
  EXPECT_EQ(keeper_pid(), replacement);
}

// Whether `pid`'s environment holds `entry` (an entry that begins with it, with `prefix`).
bool environment_holds(pid_t pid, const std::string& entry, bool prefix = false) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  std::istringstream entries(text);
  for (std::string one; std::getline(entries, one, '\0');) {
    if (prefix ? one.starts_with(entry) : one == entry) return true;
  }
  return false;
}

// Every live process with an environment entry that begins with `prefix`: what a start made
// carries its MARK, whatever its command line (a child the program never learned of included).
std::vector<pid_t> processes_with_entry(const std::string& prefix) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator entry("/proc", ec), end; !ec && entry != end; entry.increment(ec)) {
    // `rest` points into the name, so the name must outlive the check below.
    const std::string name = entry->path().filename().string();
    char* rest = nullptr;
    const long pid = std::strtol(name.c_str(), &rest, 10);
    if (pid <= 0 || *rest != '\0') continue;
    if (environment_holds(static_cast<pid_t>(pid), prefix, true) && process_exists(static_cast<pid_t>(pid))) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  return found;
}

// Whether a child that `keeper` started (below one of its reapers) has `entry` in its environment.
bool keeper_started(pid_t keeper, const std::string& entry) {
  for (pid_t reaper : children_of(keeper)) {
    for (pid_t child : children_of(reaper)) {
      if (environment_holds(child, entry)) return true;
    }
  }
  return false;
}

// Kills a keeper and waits until it is dead (a zombie until our thread reaps it): its socket is
// closed by then, so the request in flight fails, unless the keeper had answered it.
void kill_keeper(pid_t keeper) {
  ::kill(keeper, SIGKILL);
  gone_eventually(keeper);
}

// A hook for one scope: the program's own is back at its end, however the scope ends.
class ScopedExchangeHook {
 public:
  explicit ScopedExchangeHook(KeeperExchangeHook hook) : previous_(set_keeper_exchange_hook(std::move(hook))) {}
  ~ScopedExchangeHook() { set_keeper_exchange_hook(std::move(previous_)); }
  ScopedExchangeHook(const ScopedExchangeHook&) = delete;
  ScopedExchangeHook& operator=(const ScopedExchangeHook&) = delete;

 private:
  KeeperExchangeHook previous_;
};

// How many captured lines say that the keeper `pid` ended.
std::size_t end_lines(const testing::LogCapture& log, pid_t pid) {
  const std::string says = "child keeper " + std::to_string(pid) + " ended";
  const auto texts = log.texts();
  return static_cast<std::size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& text) { return text.starts_with(says); }));
}

// A pidfd of `pid` (closed with it), to wait for its end without mistaking a new process that
// got its number for it.
UniqueFd pidfd_of(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool ends_eventually(const UniqueFd& pidfd) {
  pollfd ended{pidfd.get(), POLLIN, 0};
  return pidfd && ::poll(&ended, 1, 60'000) == 1;  // the bound only ends a test that would hang
}

// Keepers killed in the middle of starts, at each moment of a start that matters, from the
// program's side of it (a hook in the request): every start is served (by the next keeper when
// its own died before answering), every killed keeper's end is logged once, and nothing the
// starts made outlives the keeper that started it: not a child the program never learned of,
// not a helper that left its child's group and ignores SIGTERM.
TEST(ChildKeeper, AKeeperKilledMidStartLeavesNothingBehind) {
  enum class Moment {
    Asked,       // as soon as the request is written: it may not have been read yet
    ChildRuns,   // once the start's child runs, its answer written or not
    HelperRuns,  // once the helper that the child starts out of its group runs
    Successor,   // stopped, so that it cannot answer; then its successor too, while it is told
                 // the groups to watch: the third keeper serves the start
  };
  struct Case {
    const char* name;
    Moment moment;
    int starts;
    int kills;  // per start
  };
  const Case cases[] = {{"as it gets the request", Moment::Asked, 3, 1},
                        {"once the child runs", Moment::ChildRuns, 3, 1},
                        {"once the child's helper runs", Moment::HelperRuns, 3, 1},
                        {"and its successor as it learns the groups", Moment::Successor, 1, 2}};

  const std::string marker = "dorv-midstart-mark-" + std::to_string(::getpid());
  testing::LogCapture log({"dorv_common::child_keeper"});
  std::vector<Child> children;
  // What the hook does for the start in progress (armed), touched on this thread only: the
  // hook also runs on the thread that replaces a dead keeper, and leaves that alone.
  struct Armed {
    Moment moment;
    std::string mark;
    int calls = 0;
    int kills = 0;
    std::vector<pid_t> killed;
    std::vector<UniqueFd> helpers;  // the helpers that ran when their keeper was killed
    std::string trouble;
  };
  std::optional<Armed> armed;
  const std::uint64_t ends_before = keeper_ends_seen();
  std::uint64_t killed_so_far = 0;
  const auto test_thread = std::this_thread::get_id();
  ScopedExchangeHook hook([&](pid_t keeper) {
    if (std::this_thread::get_id() != test_thread || !armed || armed->kills == 0) return;
    ++armed->calls;
    switch (armed->moment) {
      case Moment::Asked:
      case Moment::Successor:
        break;
      case Moment::ChildRuns:
        if (!eventually([&] { return keeper_started(keeper, "MARK=" + armed->mark); })) {
          armed->trouble = "the start's child never ran";
        }
        break;
      case Moment::HelperRuns: {
        const std::string helper = armed->mark + " 3600";
        if (!eventually([&] { return !marked_processes(helper, true).empty(); })) {
          armed->trouble = "the start's helper never ran";
        }
        for (pid_t pid : marked_processes(helper, true)) armed->helpers.push_back(pidfd_of(pid));
        break;
      }
    }
    kill_keeper(keeper);
    armed->killed.push_back(keeper);
    --armed->kills;
  });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.moment == Moment::Successor) {
      // Two groups to watch, so that the successor dies while it is told them, not after.
      for (int i = 0; i < 2; ++i) {
        ChildCommand command;
        command.program = "/bin/sleep";
        command.args = {"3600"};
        auto child = spawn_child(command);
        ASSERT_TRUE(child) << child.error();
        children.push_back(std::move(*child));
      }
    }
    for (int i = 0; i < c.starts; ++i) {
      SCOPED_TRACE(i);
      // The start goes to a live keeper that the program has taken on: the previous one's end
      // was dealt with (its line is there, see below).
      const auto keeper = keeper_pid();
      ASSERT_TRUE(keeper);
      dorv::testing::OnExit resume([&] { ::kill(*keeper, SIGCONT); });
      if (c.moment == Moment::Successor) ::kill(*keeper, SIGSTOP);
      const std::string mark = marker + "-" + std::to_string(static_cast<int>(c.moment)) + "-" + std::to_string(i);
      ChildCommand command;
      command.program = "/bin/sh";
      command.env = marked_env(mark);
      command.args = {"-c", escaping_helper("setsid") + " & exec sleep 3600"};
      armed = Armed{c.moment, mark, 0, c.kills, {}, {}, {}};
      auto child = spawn_child(command);
      Armed done = std::move(*armed);
      armed.reset();
      ASSERT_TRUE(child) << child.error();
      children.push_back(std::move(*child));
      EXPECT_EQ(done.trouble, "");
      ASSERT_EQ(done.killed.size(), static_cast<std::size_t>(c.kills)) << "the hook ran " << done.calls << " times";
      // A helper running when its keeper died ends with it, while the program still holds its
      // child.
      for (const UniqueFd& helper : done.helpers) {
        EXPECT_TRUE(ends_eventually(helper)) << "a helper outlived the keeper that started it";
      }
      for (pid_t pid : done.killed) {
        EXPECT_TRUE(eventually([&] { return end_lines(log, pid) > 0; })) << "the end of keeper " << pid << " went unlogged";
      }
      if (c.moment == Moment::HelperRuns) {
        EXPECT_FALSE(done.helpers.empty());
      }
      // Judged once the threads that wait for the killed keepers have dealt with their ends:
      // the request that found a keeper gone came before, so no line about it is still to come.
      killed_so_far += done.killed.size();
      EXPECT_TRUE(eventually([&] { return keeper_ends_seen() - ends_before >= killed_so_far; }))
          << "the ends of the killed keepers were never dealt with";
      for (pid_t pid : done.killed) {
        EXPECT_EQ(end_lines(log, pid), 1u) << pid;
      }
    }
  }
  children.clear();  // each killed and reaped
  const std::string entry = "MARK=" + marker + "-";  // not another test program's marks
  const bool none_left = eventually([&] { return processes_with_entry(entry).empty(); });
  for (pid_t pid : processes_with_entry(entry)) ::kill(pid, SIGKILL);  // for the tests after
  EXPECT_TRUE(none_left) << "something a start made outlived the keeper that started it";
}

// A keeper's end is logged once however it is first noticed: by the thread of ours that waits
// for it, or by a request that found it gone (a start, a look at a child's end; the keeper was
// stopped so that it could not answer, and killed in the middle of the request). Each way a
// new keeper takes its place at once.
TEST(ChildKeeper, AKeepersEndIsLoggedOnceHoweverItIsNoticed) {
  enum class Noticed { ByItsThread, ByAStart, ByALook };
  const char* const names[] = {"by the thread that waits for it", "by a start", "by a look at a child's end"};
  testing::LogCapture log({"dorv_common::child_keeper"});
  bool armed = false;  // touched on this thread only
  const auto test_thread = std::this_thread::get_id();
  ScopedExchangeHook hook([&](pid_t keeper) {
    if (std::this_thread::get_id() != test_thread || !armed) return;
    armed = false;
    kill_keeper(keeper);
  });
  std::vector<pid_t> ended;
  const std::uint64_t ends_before = keeper_ends_seen();
  for (Noticed way : {Noticed::ByItsThread, Noticed::ByAStart, Noticed::ByALook}) {
    SCOPED_TRACE(names[static_cast<int>(way)]);
    // Started before the keeper is stopped, when a look at its end is what notices.
    std::optional<Child> child;
    if (way == Noticed::ByALook) {
      ChildCommand command;
      command.program = "/bin/sh";
      command.args = {"-c", "exit 3"};
      auto started = spawn_child(command);
      ASSERT_TRUE(started) << started.error();
      child = std::move(*started);
      ASSERT_TRUE(eventually([&] { return child->peek_exit().has_value(); }));  // ended, not reaped
    }
    const auto keeper = keeper_pid();
    ASSERT_TRUE(keeper);
    ended.push_back(*keeper);
    dorv::testing::OnExit resume([&] { ::kill(*keeper, SIGCONT); });
    switch (way) {
      case Noticed::ByItsThread:
        kill_keeper(*keeper);
        break;
      case Noticed::ByAStart: {
        ::kill(*keeper, SIGSTOP);
        ChildCommand command;
        command.program = "/bin/sleep";
        command.args = {"3600"};
        armed = true;
        auto started = spawn_child(command);
        ASSERT_FALSE(armed) << "the start never reached the keeper";
        ASSERT_TRUE(started) << started.error();
        EXPECT_TRUE(process_exists(started->pid())) << "served by the new keeper";
        break;
      }
      case Noticed::ByALook:
        ::kill(*keeper, SIGSTOP);
        armed = true;
        EXPECT_TRUE(child->try_wait()) << "its keeper's end ends the child's wait";
        ASSERT_FALSE(armed) << "the look never reached the keeper";
        break;
    }
    EXPECT_TRUE(eventually([&] { return end_lines(log, *keeper) > 0; })) << "the end went unlogged";
    EXPECT_TRUE(eventually([&] { return keeper_other_than(*keeper) != 0; })) << "no new keeper";
  }
  // Judged once the threads that wait for them have dealt with every end: a request that found
  // a keeper gone came before that, so no line about these ends is still to come.
  EXPECT_TRUE(eventually([&] { return keeper_ends_seen() - ends_before >= ended.size(); }))
      << "the ends of the keepers were never dealt with";
  for (pid_t keeper : ended) EXPECT_EQ(end_lines(log, keeper), 1u) << keeper;
}

}  // namespace
}  // namespace dorv
