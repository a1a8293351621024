// Process-group primitives against real children (groups, zombies, a zombie leader with a live
// thread) and against synthetic /proc texts; and probe children ended with their groups.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "acp_test_helpers.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/probe_child.hpp"
#include "dorv/edge/acp/process_group.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::acp {
namespace {

std::string stat_text(std::string_view name, char state, std::string_view group, std::string_view threads) {
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads ...
  return fmt::format("4242 ({}) {} 1 {} 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 {} 0 12345 1000 100\n", name, state,
                     group, threads);
}

TEST(AcpProcessGroup, StatTextsAreReadAfterTheLastParenthesis) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<ProcessStat> expected;
  };
  const std::vector<Case> cases = {
      {"plain", stat_text("sleep", 'S', "4242", "1"), ProcessStat{'S', 4242, 1}},
      {"name with spaces and parentheses", stat_text("a) Z 1 99 (b", 'R', "77", "3"), ProcessStat{'R', 77, 3}},
      {"zombie, one thread", stat_text("x", 'Z', "5", "1"), ProcessStat{'Z', 5, 1}},
      {"zombie, two threads", stat_text("x", 'Z', "5", "2"), ProcessStat{'Z', 5, 2}},
      {"dead, one thread", stat_text("x", 'X', "5", "1"), ProcessStat{'X', 5, 1}},
      {"dead, two threads", stat_text("x", 'X', "5", "2"), ProcessStat{'X', 5, 2}},
      {"tabs and line feeds between fields", "1 (x)\tS\n1  77\f4 0 -1 0 0 0 0 0 0 0 0 0 20 0\r3 0", ProcessStat{'S', 77, 3}},
      {"only the name's last parenthesis counts", "9 (a) S 1 2) R 1 88 88 0 -1 0 0 0 0 0 0 0 0 0 20 0 5 0 0", ProcessStat{'R', 88, 5}},
      {"plus sign", stat_text("x", 'S', "+5", "+1"), ProcessStat{'S', 5, 1}},
      {"no parenthesis", "4242 sleep S 1 4242", std::nullopt},
      {"fields missing", "4242 (x) S 1 4242 4242 0", std::nullopt},
      {"state of two bytes", stat_text("x", 'S', "1", "1").replace(9, 1, "SS"), std::nullopt},
      {"group not a number", stat_text("x", 'S', "g1", "1"), std::nullopt},
      {"threads past 32 bits", stat_text("x", 'S', "1", "4294967296"), std::nullopt},
      {"negative group", stat_text("x", 'S', "-1", "1"), std::nullopt},
      {"empty", "", std::nullopt},
      {"nothing after the name", "4242 (x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_process_stat(c.text);
    if (!c.expected) {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error(), "ACP cleanup invalid process stat") << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->state, c.expected->state) << c.name;
    EXPECT_EQ(parsed->group, c.expected->group) << c.name;
    EXPECT_EQ(parsed->threads, c.expected->threads) << c.name;
  }
  EXPECT_TRUE(stat_counts_as_live({'S', 1, 1}));
  EXPECT_TRUE(stat_counts_as_live({'D', 1, 1}));
  EXPECT_FALSE(stat_counts_as_live({'Z', 1, 1}));
  EXPECT_FALSE(stat_counts_as_live({'X', 1, 1}));
  EXPECT_TRUE(stat_counts_as_live({'Z', 1, 2}));
  EXPECT_TRUE(stat_counts_as_live({'X', 1, 3}));
}

TEST(AcpProcessGroup, GroupsThatAreNotAnAgentsAreNeverSignalled) {
  for (pid_t group : {0, 1, -1, -4242, ::getpgrp()}) {
    auto sent = signal_process_group(group, SIGKILL);
    ASSERT_FALSE(sent) << group;
    EXPECT_EQ(sent.error(),
              fmt::format("ACP cleanup signal 9 to group {}: refused, not an agent's process group", group));
  }
  EXPECT_EQ(*signal_process_group(2'000'000'000, 0), GroupSignal::NoSuchGroup);
  EXPECT_EQ(*kill_process_group_scan(2'000'000'000), false);
}

Child spawn_group(const std::string& script) {
  ChildCommand command{.program = "/usr/bin/python3", .args = {"-c", script}};
  auto child = spawn_child(command);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

bool wait_until(const std::function<bool()>& done) { return ::dorv::testing::eventually(done); }

TEST(AcpProcessGroup, TheScanCountsLiveMembersZombiesAndZombieLeadersWithThreads) {
  // A leader and a grandchild: live.
  Child busy = spawn_group("import os, time\nif os.fork() == 0: time.sleep(60)\nelse: time.sleep(60)");
  EXPECT_EQ(*kill_process_group_scan(busy.pid()), true);
  busy.kill_and_reap();
  ASSERT_TRUE(wait_until([&] { return !*kill_process_group_scan(busy.pid()); }));

  // The only member is an unreaped zombie with one thread: no live member.
  Child zombie = spawn_group("pass");
  ASSERT_TRUE(wait_until([&] { return zombie.peek_exit().has_value(); }));
  EXPECT_EQ(*kill_process_group_scan(zombie.pid()), false);
  zombie.wait();

  // The leader's main thread ended while another thread runs: state Z with 2 threads, live.
  Child leader = spawn_group(
      "import ctypes, threading, time\n"
      "threading.Thread(target=time.sleep, args=(60,)).start()\n"
      "ctypes.CDLL(None).syscall(60, 0)\n");
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in("/proc/" + std::to_string(leader.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto stat = parse_process_stat(text);
    return stat && stat->state == 'Z';
  }));
  EXPECT_EQ(*kill_process_group_scan(leader.pid()), true);
  leader.kill_and_reap();
  for (pid_t group : {busy.pid(), zombie.pid(), leader.pid()}) EXPECT_TRUE(testing::wait_group_vanished(group)) << group;
}

TEST(AcpProcessGroup, TheScanStopsAtItsLimitsAndSaysWhatItCouldNotSee) {
  Child member = spawn_group("import time\ntime.sleep(60)");
  const pid_t group = member.pid();
  dorv::testing::TempDir root("dorv-fake-proc");

  // An empty table while the group exists: members it could not see.
  GroupScanLimits limits{.proc_root = root.path()};
  EXPECT_EQ(kill_process_group_scan(group, limits).error(),
            fmt::format("ACP cleanup could not inspect members of group {}", group));

  // The member's own entry with a synthetic stat: a zombie of one thread is no live member.
  auto entry = root.path() / std::to_string(group);
  std::filesystem::create_directory(entry);
  std::ofstream(entry / "stat") << stat_text("fake", 'Z', std::to_string(group), "1");
  EXPECT_EQ(*kill_process_group_scan(group, limits), false);
  std::ofstream(entry / "stat") << stat_text("fake", 'Z', std::to_string(group), "2");
  EXPECT_EQ(*kill_process_group_scan(group, limits), true);
  // A stat of 4,097 bytes is refused.
  std::ofstream(entry / "stat", std::ios::trunc) << std::string(4097, 'x');
  EXPECT_EQ(kill_process_group_scan(group, limits).error(), "ACP cleanup process stat limit exceeded");

  // The entry budget counts every entry taken ("." and ".." as well): six entries pass a
  // budget of six and end the scan at a budget of five.
  std::filesystem::remove_all(entry);
  for (int i = 0; i < 4; ++i) std::filesystem::create_directory(root.path() / ("x" + std::to_string(i)));
  limits.max_entries = 6;
  EXPECT_EQ(kill_process_group_scan(group, limits).error(),
            fmt::format("ACP cleanup could not inspect members of group {}", group));
  limits.max_entries = 5;
  EXPECT_EQ(kill_process_group_scan(group, limits).error(), "ACP cleanup process inspection limit exceeded");
  // A spent time budget ends the scan the same way.
  limits.max_entries = 65'536;
  limits.budget = std::chrono::milliseconds(0);
  EXPECT_EQ(kill_process_group_scan(group, limits).error(), "ACP cleanup process inspection limit exceeded");
  // A root that cannot be opened.
  limits.proc_root = root.path() / "missing";
  EXPECT_EQ(kill_process_group_scan(group, limits).error(), "ACP cleanup /proc: No such file or directory");
  member.kill_and_reap();
  EXPECT_EQ(*kill_process_group_scan(group), false) << "a group with no process is answered without a scan";
  EXPECT_TRUE(testing::wait_group_vanished(group));
}

TEST(AcpProbeChild, EndingAProbeTakesItsWholeGroupEvenWhatIgnoresSigterm) {
  testing::ignore_sigpipe();
  // The program leaves a grandchild that ignores SIGTERM and exits at once itself.
  auto probe = spawn_probe_child(ChildCommand{
      .program = "/usr/bin/python3",
      .args = {"-c", "import os, signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                     "if os.fork() == 0: time.sleep(60)\n"}});
  ASSERT_TRUE(probe) << probe.error();
  const pid_t group = probe->pid();
  auto waited = rt::block_on(wait_probe_child(*probe, testing::kHangBound));
  ASSERT_EQ(waited.kind, ProbeWait::Kind::Exited);
  EXPECT_TRUE(waited.status.success());
  // The leader is still unreaped, so the group id is still ours to signal.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(group)));
  EXPECT_EQ(*kill_process_group_scan(group), true);

  rt::block_on(end_probe_child(std::move(*probe)));
  EXPECT_TRUE(testing::wait_group_vanished(group));
}

rt::Task<void> probe_waiting_for_a_silent_child(ProbeChild probe, std::promise<void>* waiting) {
  // Told once the wait is under way; then abandoned by the test.
  auto wait = wait_probe_child(probe, std::chrono::hours(1));
  waiting->set_value();
  co_await std::move(wait);
}

TEST(AcpProbeChild, AnAbandonedProbeKillsAndReapsItsSilentChild) {
  auto probe = spawn_probe_child(ChildCommand{.program = "/usr/bin/python3", .args = {"-c", "import time\ntime.sleep(60)"}});
  ASSERT_TRUE(probe) << probe.error();
  const pid_t group = probe->pid();
  std::promise<void> waiting;
  auto started = waiting.get_future();
  boost::asio::cancellation_signal abandon;
  auto strand = boost::asio::make_strand(rt::io());
  auto done = boost::asio::co_spawn(strand, probe_waiting_for_a_silent_child(std::move(*probe), &waiting),
                                    boost::asio::bind_cancellation_slot(abandon.slot(), boost::asio::use_future));
  started.wait();
  boost::asio::post(strand, [&] { abandon.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_ANY_THROW(done.get()) << "the probe ended by being abandoned, not by its wait";
  // The group got SIGKILL at once and the child is reaped in the background: no zombie.
  EXPECT_TRUE(testing::wait_group_vanished(group));
}

TEST(AcpProbeChild, ALeaderThatIgnoresSigtermIsKilledAfterTheStopGrace) {
  auto probe = spawn_probe_child(ChildCommand{
      .program = "/usr/bin/python3",
      .args = {"-c", "import signal, sys, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                     "sys.stdout.write('ready\\n'); sys.stdout.flush()\ntime.sleep(60)\n"}});
  ASSERT_TRUE(probe) << probe.error();
  const pid_t group = probe->pid();
  // Its handler is in place once it speaks.
  char ready[6] = {};
  ASSERT_EQ(::read(probe->child().stdout_pipe().get(), ready, sizeof ready), 6);
  rt::block_on(end_probe_child(std::move(*probe), std::chrono::milliseconds(0), std::chrono::milliseconds(20)));
  EXPECT_TRUE(testing::wait_group_vanished(group));
}

TEST(AcpProbeChild, WaitsEndWithTheExitTheLimitOrWithoutADeadline) {
  auto probe = spawn_probe_child(ChildCommand{.program = "/usr/bin/python3", .args = {"-c", "import sys\nsys.stdin.read()\nsys.exit(3)"}});
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(rt::block_on(wait_probe_child(*probe, std::chrono::milliseconds(1))).kind, ProbeWait::Kind::TimedOut);
  probe->child().stdin_pipe().reset();
  // A limit whose deadline overflows the clock waits without one.
  auto waited = rt::block_on(wait_probe_child(*probe, std::chrono::nanoseconds::max()));
  ASSERT_EQ(waited.kind, ProbeWait::Kind::Exited);
  EXPECT_EQ(waited.status.code(), 3);
  EXPECT_FALSE(probe->child().reaped()) << "a probe wait never reaps";
  const pid_t group = probe->pid();
  rt::block_on(end_probe_child(std::move(*probe)));
  EXPECT_TRUE(testing::wait_group_vanished(group));
}

TEST(AcpProbeChild, ThePipesReplaceWhatTheCallerSetForTheStandardStreams) {
  dorv::testing::TempDir dir("dorv-probe-streams");
  UniqueFd file(::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  auto probe = spawn_probe_child(ChildCommand{.program = "/usr/bin/python3",
                                              .args = {"-c", "print('to the probe', flush=True)"},
                                              .extra_fds = {{file.get(), 1}}});
  ASSERT_TRUE(probe) << probe.error();
  // Everything the program wrote, up to its end of output.
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = ::read(probe->child().stdout_pipe().get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  EXPECT_EQ(text, "to the probe\n");
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "out"), 0u);
  const pid_t group = probe->pid();
  rt::block_on(end_probe_child(std::move(*probe)));
  EXPECT_TRUE(testing::wait_group_vanished(group));
}

TEST(AcpProbeChild, ASpawnFailureLeavesNothingRunning) {
  auto probe = spawn_probe_child(ChildCommand{.program = "dorv-no-such-probe-program", .search_path = "/nonexistent"});
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "dorv-no-such-probe-program: No such file or directory");
}

}  // namespace
}  // namespace dorv::edge::acp
