// Retiring agents' process groups through the slot table with real children (cooperative,
// ignoring SIGTERM, with a grandchild that ignores it, already gone), shared retirements, a
// cleanup that cannot confirm, the re-check of a failed outcome, the end-of-link sweep, and the
// restart policy on a clock and a random source the test sets. After each retirement no process
// of the group is left, zombies included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "acp_test_helpers.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/edge/acp/process_group.hpp"
#include "dorv/edge/fs/read_bounded.hpp"
#include "dorv/edge/acp/restart.hpp"
#include "dorv/edge/acp/retirement.hpp"
#include "dorv/edge/acp/testing/scoped_agent_tables.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::acp {
namespace {

using namespace std::chrono_literals;

// Short stages: a child that ignores SIGTERM costs two of them.
constexpr CleanupTimings kTestTimings{.stage_limit = 600ms, .group_poll = 20ms};

// A runtime around a real child that leads its own group, started the way agents are.
std::shared_ptr<AgentRuntime> runtime_for(const std::string& id, const std::string& python, std::uint64_t generation = 1,
                                          std::shared_ptr<AgentCallbacks> callbacks = nullptr) {
  testing::ignore_sigpipe();
  auto runtime = std::make_shared<AgentRuntime>(id);
  runtime->generation = generation;
  runtime->cleanup_timings = kTestTimings;
  runtime->config.args = {"-c", python};
  runtime->config.cwd = "/tmp/\xff-not-utf8";
  auto started = start_agent_child(runtime, ChildCommand{.program = "/usr/bin/python3", .args = {"-c", python}},
                                   ChannelOptions{}, std::move(callbacks));
  if (!started) throw std::runtime_error(started.error());
  return runtime;
}

// A consumer slower than the tool that writes to the agent's output: each notification is
// taken only once the output holds half of what it can again, so that while the tool writes,
// the channel never finds the output empty. It holds back until released.
class SlowerThanTheTool final : public AgentCallbacks {
 public:
  // Set before anything is written to the output.
  void watch(UniqueFd output) {
    refilled_ = ::fcntl(output.get(), F_GETPIPE_SZ) / 2;
    output_ = std::move(output);
    watched_.store(output_.get());
  }
  void release() { released_.store(true); }
  void handle_notification(std::string_view, Json) override {
    notifications.fetch_add(1);
    const int output = watched_.load();
    if (output < 0) return;
    ::dorv::testing::eventually(
        [&] {
          int held = 0;
          return released_.load() || ::ioctl(output, FIONREAD, &held) != 0 || held >= refilled_;
        },
        testing::kHangBound, 1ms);
  }
  std::atomic<std::size_t> notifications{0};

 private:
  UniqueFd output_;
  int refilled_ = 0;
  std::atomic<int> watched_{-1};
  std::atomic<bool> released_{false};
};

AgentSlot stopping_slot(const std::shared_ptr<AgentRuntime>& runtime) {
  AgentSlot slot;
  slot.generation = runtime->generation;
  slot.pending_retirement = PendingRetirement{RetirementFollowUp{}, std::nullopt, runtime};
  slot.listing = slot_listing(*runtime);
  slot.status_message = std::string(kAgentStopping);
  slot.stopping = true;
  return slot;
}

void put_slot(const std::string& id, AgentSlot slot) {
  auto task = [&]() -> rt::Task<void> {
    auto guard = co_await agent_slot_table().mutex.lock();
    agent_table_insert(agent_slot_table(), id, std::move(slot));
  };
  rt::block_on(task());
}

void put_runtime(const std::string& id, std::shared_ptr<AgentRuntime> runtime) {
  auto task = [&]() -> rt::Task<void> {
    auto guard = co_await agent_runtime_table().mutex.lock();
    agent_runtime_table().entries[id] = std::move(runtime);
  };
  rt::block_on(task());
}

// What a test reads of a slot (without the runtime reference, so nothing is kept alive).
struct SlotView {
  std::uint64_t generation = 0;
  std::string status_message;
  std::string lookup_error;
  std::optional<RestartPlan> restart_plan;
  bool stopping = false;
  bool pending = false;
  std::optional<RetirementFollowUp::Kind> then;
  std::optional<std::string> cleanup_error;
  SlotListing listing;
};

std::optional<SlotView> read_slot(const std::string& id) {
  auto task = [&]() -> rt::Task<std::optional<SlotView>> {
    auto guard = co_await agent_slot_table().mutex.lock();
    auto it = agent_slot_table().entries.find(id);
    if (it == agent_slot_table().entries.end()) co_return std::nullopt;
    const AgentSlot& slot = it->second;
    SlotView view{slot.generation, slot.status_message, agent_slot_error(slot), slot.restart_plan, slot.stopping,
                  slot.pending_retirement.has_value(), std::nullopt, std::nullopt, slot.listing};
    if (slot.pending_retirement) {
      view.then = slot.pending_retirement->then.kind;
      view.cleanup_error = slot.pending_retirement->cleanup_error;
    }
    co_return view;
  };
  return rt::block_on(task());
}

bool runtime_listed(const std::string& id) {
  auto task = [&]() -> rt::Task<bool> {
    auto guard = co_await agent_runtime_table().mutex.lock();
    co_return agent_runtime_table().entries.contains(id);
  };
  return rt::block_on(task());
}

bool retire(const std::string& id, const std::shared_ptr<AgentRuntime>& runtime) {
  auto task = [&]() -> rt::Task<bool> { co_return co_await wait_group_retired(id, runtime); };
  return rt::block_on(task());
}

// Nothing of the group lives any more, and nothing of it is left as a zombie either.
void expect_group_gone(pid_t group) {
  auto live = kill_process_group_scan(group);
  ASSERT_TRUE(live) << live.error();
  EXPECT_FALSE(*live);
  EXPECT_TRUE(testing::wait_group_vanished(group)) << "group " << group << " left processes behind";
}

// Waits until a process of `group` ignores SIGTERM (its handler is in place: python may take a
// while to get there on a loaded machine).
bool wait_sigterm_ignored_in(pid_t group) {
  return ::dorv::testing::eventually([group] {
    for (pid_t member : testing::group_members(group)) {
      // Read without streams: a member that goes meanwhile fails the read, which skips it.
      UniqueFd fd(::open(fmt::format("/proc/{}/status", member).c_str(), O_RDONLY | O_CLOEXEC));
      auto text = fd ? read_small_file_capped(fd.get(), 1 << 16) : Result<std::string>(Err(std::string()));
      if (!text) continue;
      auto at = text->find("\nSigIgn:");
      if (at == std::string::npos) continue;
      if (std::stoull(text->substr(at + 8, 24), nullptr, 16) & (1ull << (SIGTERM - 1))) return true;
    }
    return false;
  });
}

// Each test starts with empty agent tables and leaves its slots and runtimes to no other test.
class AcpRetire : public ::testing::Test {
 private:
  testing::ScopedAgentTables tables_;
};
class AcpRestart : public AcpRetire {};

TEST_F(AcpRetire, EveryKindOfChildIsRetiredWithItsGroup) {
  struct Case {
    const char* name;
    std::string python;
    bool needs_sigkill;
  };
  const std::vector<Case> cases = {
      {"leaves when its input ends", "import sys\nsys.stdin.read()", false},
      {"ignores SIGTERM", "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(60)", true},
      {"grandchild ignores SIGTERM",
       "import os, signal, sys, time\n"
       "if os.fork() == 0:\n  signal.signal(signal.SIGTERM, signal.SIG_IGN)\n  time.sleep(60)\n"
       "sys.stdin.read()",
       true},
      {"already gone", "pass", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("retire-{}", &c - cases.data());
    auto runtime = runtime_for(id, c.python);
    const pid_t group = runtime->process_group;
    if (std::string_view(c.name) == "already gone") {
      ASSERT_TRUE(::dorv::testing::eventually([&] { return runtime->child->peek_exit().has_value(); }));
    }
    if (c.needs_sigkill) ASSERT_TRUE(wait_sigterm_ignored_in(group));
    put_slot(id, stopping_slot(runtime));
    dorv::testing::LogCapture log({"dorv_edge_core::acp::agent::process"});
    EXPECT_TRUE(retire(id, runtime));
    EXPECT_EQ(runtime->cleanup->current(), CleanupState::retired());
    EXPECT_FALSE(read_slot(id)) << "a stopping slot leaves once its group is gone";
    EXPECT_TRUE(runtime->connection.is_closed());
    EXPECT_TRUE(runtime->child->reaped());
    // A cooperative group may be killed too when python is slow to start on a loaded machine;
    // one that ignores SIGTERM always is, with the warning logged once.
    if (c.needs_sigkill) {
      const std::string warning = fmt::format("acp: agent '{}' group retirement not confirmed \u2014 killing it", id);
      auto lines = log.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text, warning);
      EXPECT_EQ(lines[0].level, spdlog::level::warn);
    }
    expect_group_gone(group);
  }
}

// An agent started through the library's start path is watched from its start: when it exits
// while a tool it started still holds its output (so the channel sees no end of it), its
// waiting request fails with how it ended, at once. The watch only looks: the leader stays
// unreaped, keeping its group id ours, until the retirement has sent the group its last signal.
TEST_F(AcpRetire, AnAgentThatExitsUnderItsToolFailsItsRequestAndStaysUnreapedUntilRetired) {
  auto runtime = runtime_for("exits",
                             "import os, sys, time\n"
                             "if os.fork() == 0:\n  time.sleep(60)\n  os._exit(0)\n"
                             "sys.stdin.readline()\n"
                             "os._exit(3)");
  const pid_t leader = *runtime->process_id;
  const pid_t group = runtime->process_group;
  // The agent's reaper ends the tool once the agent has exited, and with it the output; this
  // holds the output for longer, so that only the exit can end the request.
  const UniqueFd output = testing::hold_output_of(leader);
  ASSERT_TRUE(output);
  auto waiter = start_request(runtime->connection, "session/prompt", Json::object());
  ASSERT_TRUE(waiter);
  auto outcome = testing::await_within(*waiter);
  ASSERT_TRUE(outcome) << "the request still waits on a dead agent";
  ASSERT_FALSE(*outcome);
  const std::string exited = "ACP agent process exited: exit status 3";
  EXPECT_EQ(outcome->error(), exited);
  EXPECT_EQ(agent_process_end(*runtime), exited);

  auto leader_reaped = [&]() -> rt::Task<bool> {
    auto guard = co_await runtime->child_lock.lock();
    co_return runtime->child->reaped();
  };
  EXPECT_FALSE(rt::block_on(leader_reaped()));
  const auto members = testing::group_members(group);
  EXPECT_NE(std::find(members.begin(), members.end(), leader), members.end()) << "the leader was reaped";
  // The tool is not looked for: the agent's own reaper ends what the agent left behind once it
  // has exited, so the tool may already be going.

  put_slot("exits", stopping_slot(runtime));
  EXPECT_TRUE(retire("exits", runtime));
  EXPECT_TRUE(rt::block_on(leader_reaped()));
  expect_group_gone(group);
}

// What the agent's output holds when its exit is seen is taken in, and no more, while a tool
// it started still holds the output open (as does the test, so that the output never ends):
// its last line counts without a newline, and output that goes on coming after the exit does not
// hold the channel open.
TEST_F(AcpRetire, AtAnExitUnderAToolTheOutputIsTakenAsItIsThenTheChannelCloses) {
  const std::string exited = "ACP agent process exited: exit status 3";
  // The tool sleeps with the output open; the agent answers its request without a newline.
  const std::string last_line_agent =
      "import json, os, sys, time\n"
      "if os.fork() == 0:\n  time.sleep(60)\n  os._exit(0)\n"
      "request = json.loads(sys.stdin.readline())\n"
      "os.write(1, json.dumps({'jsonrpc': '2.0', 'id': request['id'], 'result': {'last': True}}).encode())\n"
      "os._exit(3)";
  {
    SCOPED_TRACE("a last line without a newline");
    auto runtime = runtime_for("last-line", last_line_agent);
    const pid_t group = runtime->process_group;
    const UniqueFd output = testing::hold_output_of(*runtime->process_id);
    ASSERT_TRUE(output);
    auto waiter = start_request(runtime->connection, "session/prompt", Json::object());
    ASSERT_TRUE(waiter);
    auto outcome = testing::await_within(*waiter, std::chrono::seconds(60));
    ASSERT_TRUE(outcome) << "the request still waits on a dead agent";
    ASSERT_TRUE(*outcome) << outcome->error();
    EXPECT_EQ(**outcome, (Json{{"last", true}}));
    ASSERT_TRUE(testing::wait_until([&] { return runtime->connection.is_closed(); }, std::chrono::seconds(60)));
    EXPECT_EQ(runtime->connection.close_reason(), exited);
    put_slot("last-line", stopping_slot(runtime));
    EXPECT_TRUE(retire("last-line", runtime));
    expect_group_gone(group);
  }
  {
    SCOPED_TRACE("output that goes on coming");
    auto consumer = std::make_shared<SlowerThanTheTool>();
    auto runtime = runtime_for("flood",
                               "import os, sys, time\n"
                               "if os.fork() == 0:\n  time.sleep(60)\n  os._exit(0)\n"
                               "sys.stdin.readline()\n"
                               "os._exit(3)",
                               1, consumer);
    const pid_t group = runtime->process_group;
    const UniqueFd output = testing::hold_output_of(*runtime->process_id);
    ASSERT_TRUE(output);
    UniqueFd watched(::fcntl(output.get(), F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(watched) << std::strerror(errno);
    consumer->watch(std::move(watched));
    // The tool is a process of its own that was handed the output and writes notifications to
    // it without end. One inside the agent's tree would be ended by the agent's reaper soon
    // after the exit; this one stands for a holder that nothing ends but the test. Each line is
    // shorter than one read, so the consumer holds the channel back between any two reads.
    const std::string notification =
        Json{{"jsonrpc", "2.0"}, {"method", "_tool/noise"}, {"params", std::vector<int>(2000, 0)}}.dump();
    auto tool = spawn_child(ChildCommand{.program = "yes", .args = {notification}, .extra_fds = {{output.get(), 1}}});
    ASSERT_TRUE(tool) << tool.error();
    dorv::testing::OnExit end_tool([&] {
      consumer->release();
      tool->kill_and_reap();
    });
    // The notifications flow through the channel before the agent is let go to its exit.
    ASSERT_TRUE(testing::wait_until([&] { return consumer->notifications.load() > 0; }));
    auto waiter = start_request(runtime->connection, "session/prompt", Json::object());
    ASSERT_TRUE(waiter);
    auto outcome = testing::await_within(*waiter);
    ASSERT_TRUE(outcome) << "the channel went on taking the output in after the exit";
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), exited);
    EXPECT_TRUE(testing::wait_task_finished(runtime->connection));
    EXPECT_EQ(runtime->connection.close_reason(), exited);
    // Nothing but the channel reads the output: once it let go, the tool's next write fails.
    EXPECT_TRUE(tool->wait_for(testing::kHangBound)) << "the channel still holds the output";
    put_slot("flood", stopping_slot(runtime));
    EXPECT_TRUE(retire("flood", runtime));
    expect_group_gone(group);
  }
}

TEST_F(AcpRetire, ConcurrentRetirersShareOneCleanupAndOneOutcome) {
  auto runtime = runtime_for("shared", "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(60)");
  auto waiter = start_request(runtime->connection, "session/prompt", Json::object());
  ASSERT_TRUE(waiter);
  std::vector<std::future<bool>> retirers;
  for (int i = 0; i < 4; ++i) {
    retirers.push_back(std::async(std::launch::async, [&] { return retire("shared", runtime); }));
  }
  for (auto& r : retirers) EXPECT_TRUE(r.get());
  EXPECT_EQ(runtime->cleanup->version(), 1u) << "one cleanup task published one outcome";
  EXPECT_EQ(testing::await_blocking(*waiter).error(), kAgentProcessEnded);
  EXPECT_TRUE(retire("shared", runtime)) << "a later retirer gets the same outcome at once";
  EXPECT_EQ(runtime->cleanup->version(), 1u);
  expect_group_gone(runtime->process_group);
}

TEST_F(AcpRetire, ACleanupThatCannotConfirmLeavesItsErrorInTheSlot) {
  auto runtime = std::make_shared<AgentRuntime>("stuck");
  runtime->generation = 3;
  runtime->cleanup_timings = kTestTimings;
  runtime->has_process_group = 1;
  runtime->process_group = 1;  // refused by every signal: the cleanup cannot confirm anything
  put_slot("stuck", stopping_slot(runtime));
  EXPECT_FALSE(retire("stuck", runtime));
  auto slot = read_slot("stuck");
  ASSERT_TRUE(slot);
  ASSERT_TRUE(slot->pending) << "a failed retirement keeps the slot";
  const std::string refused = "ACP cleanup signal {} to group 1: refused, not an agent's process group";
  const std::string error = fmt::format(fmt::runtime(refused), 15) + "; " + fmt::format(fmt::runtime(refused), 0);
  EXPECT_EQ(slot->cleanup_error, error);
  EXPECT_EQ(slot->lookup_error,
            "acp_agent_cleanup_failed: " + error + "; waiting for the previous process group to retire");

  // A second retirement of that generation re-checks once more and replaces the error.
  EXPECT_FALSE(retire("stuck", runtime));
  EXPECT_EQ(read_slot("stuck")->cleanup_error, error);
  EXPECT_EQ(runtime->cleanup->version(), 1u) << "no second cleanup task";
}

TEST_F(AcpRetire, AFailedOutcomeIsConfirmedByTheRecheckForEveryWaiter) {
  // The child is gone with its group; a cleanup outcome says otherwise (as after a reap that
  // timed out). The re-check finds nothing alive and turns the outcome into retired.
  auto runtime = runtime_for("recheck", "pass", 5);
  const pid_t group = runtime->process_group;
  ASSERT_TRUE(::dorv::testing::eventually([&] { return runtime->child->peek_exit().has_value(); }));
  runtime->retiring = true;  // as if a cleanup task had run: none is started here
  runtime->cleanup_sender.publish(CleanupState::failed("ACP cleanup reap timed out"));
  AgentSlot slot = stopping_slot(runtime);
  slot.pending_retirement->cleanup_error = "an older failure";
  put_slot("recheck", std::move(slot));

  EXPECT_TRUE(retire("recheck", runtime));
  EXPECT_EQ(runtime->cleanup->current(), CleanupState::retired()) << "published for the other waiters";
  EXPECT_FALSE(read_slot("recheck"));
  EXPECT_TRUE(retire("recheck", runtime));
  expect_group_gone(group);
}

TEST_F(AcpRetire, ARecheckThatFindsTheChildRunningSaysSo) {
  auto runtime = runtime_for("recheck-live", "import time\ntime.sleep(60)", 6);
  const pid_t group = runtime->process_group;
  runtime->retiring = true;
  runtime->cleanup_sender.publish(CleanupState::failed("first"));
  put_slot("recheck-live", stopping_slot(runtime));
  EXPECT_FALSE(retire("recheck-live", runtime));
  EXPECT_EQ(read_slot("recheck-live")->cleanup_error,
            fmt::format("first; ACP cleanup group {} still has live processes", group));
  // Under the child lock, as the agent's exit watch looks at the child under it.
  rt::block_on([&]() -> rt::Task<void> {
    auto guard = co_await runtime->child_lock.lock();
    runtime->child->kill_and_reap();
  }());
  expect_group_gone(group);
}

TEST_F(AcpRetire, ASlotOfAnotherGenerationIsLeftAlone) {
  auto old_runtime = runtime_for("gen", "import sys\nsys.stdin.read()", 1);
  auto newer = std::make_shared<AgentRuntime>("gen");
  newer->generation = 2;
  put_slot("gen", stopping_slot(newer));
  EXPECT_TRUE(retire("gen", old_runtime));
  auto slot = read_slot("gen");
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->generation, 2u);
  EXPECT_TRUE(slot->pending);
  expect_group_gone(old_runtime->process_group);
}

TEST_F(AcpRetire, TheEndOfLinkSweepStopsEveryAgentAndRunsOverEmptyTables) {
  rt::block_on(retire_all_agents());  // nothing to do
  EXPECT_FALSE(read_slot("one"));

  auto one = runtime_for("one", "import sys\nsys.stdin.read()");
  auto two = runtime_for("two", "import sys\nsys.stdin.read()");
  // "three" failed earlier and waits for a restart; its slot still refers to its runtime.
  auto three = runtime_for("three", "import sys\nsys.stdin.read()", 4);
  AgentSlot restart_slot = stopping_slot(three);
  restart_slot.pending_retirement->then = RetirementFollowUp{RetirementFollowUp::Kind::Restart, std::nullopt};
  restart_slot.status_message = "failed";
  restart_slot.stopping = false;
  put_slot("three", std::move(restart_slot));
  put_slot("done", AgentSlot::with_reason("an old reason", 9));
  put_runtime("one", one);
  put_runtime("two", two);

  rt::block_on(retire_all_agents());
  EXPECT_FALSE(runtime_listed("one"));
  EXPECT_FALSE(runtime_listed("two"));
  for (const char* id : {"one", "two", "three", "done"}) EXPECT_FALSE(read_slot(id)) << id;
  for (const auto& runtime : {one, two, three}) {
    EXPECT_EQ(runtime->cleanup->current(), CleanupState::retired());
    expect_group_gone(runtime->process_group);
  }
}

TEST_F(AcpRetire, StoppingSlotsCarryTheListingAndTheStoppingReason) {
  auto runtime = std::make_shared<AgentRuntime>("listed");
  runtime->generation = 8;
  runtime->config.args = {"--acp"};
  runtime->config.cwd = "/work/\xff";
  AgentSlot slot = stopping_slot(runtime);
  EXPECT_EQ(slot.listing.launch_args, std::vector<std::string>{"--acp"});
  EXPECT_EQ(slot.listing.cwd, "/work/\xef\xbf\xbd");
  EXPECT_EQ(agent_slot_error(slot), "ACP agent stopping");
  auto old = [&]() {
    auto task = [&]() -> rt::Task<std::optional<AgentSlot>> {
      auto guard = co_await agent_slot_table().mutex.lock();
      agent_table_insert(agent_slot_table(), "listed", AgentSlot::with_reason("first", 7));
      co_return agent_table_insert(agent_slot_table(), "listed", std::move(slot));
    };
    return rt::block_on(task());
  }();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status_message, "first") << "the slot stored before is handed back";
  EXPECT_EQ(read_slot("listed")->generation, 8u);
}

TEST_F(AcpRestart, DelaysStayWithinTheirBoundsAtBothEndsOfTheRandomValue) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> bounds = {{2000, 2500}, {4000, 5000}, {8000, 10000}, {16000, 20000}};
  for (std::uint32_t n = 1; n <= 4; ++n) {
    auto [low, high] = bounds[n - 1];
    EXPECT_EQ(restart_delay(n, 0).count(), low) << n;
    EXPECT_EQ(restart_delay(n, static_cast<std::uint64_t>(low / 4)).count(), high) << n;
    EXPECT_EQ(restart_delay(n, static_cast<std::uint64_t>(low / 4 + 1)).count(), low) << n;
    auto any = restart_delay(n, ~std::uint64_t{0}).count();
    EXPECT_GE(any, low);
    EXPECT_LE(any, high);
  }
  EXPECT_EQ(restart_delay(0, 0).count(), 2000) << "n - 1 saturates at 0";
  EXPECT_EQ(restart_delay(9, ~std::uint64_t{0}).count(), 60000) << "capped";
  const auto t0 = AcpClock::time_point{} + 1h;
  EXPECT_EQ(next_failure_streak(0, t0, t0 + 30s), 1u);
  EXPECT_EQ(next_failure_streak(3, t0, t0 + 119s), 4u);
  EXPECT_EQ(next_failure_streak(3, t0, t0 + 119999ms), 4u) << "whole seconds";
  EXPECT_EQ(next_failure_streak(4, t0, t0 + 150s), 1u);
  EXPECT_EQ(next_failure_streak(4, t0, t0 + 120s), 1u);
}

std::shared_ptr<AgentRuntime> failed_runtime(const std::string& id, std::uint32_t streak, std::chrono::seconds age,
                                             const std::shared_ptr<testing::ManualAcpClock>& clock) {
  auto runtime = std::make_shared<AgentRuntime>(id);
  runtime->generation = 7;
  runtime->failure_streak = streak;
  runtime->clock = clock;
  runtime->reference_instant = clock->now();
  runtime->launch_settings = LaunchSettings{"npx", {"adapter@1.2.3"}, {{"KEY", "value"}}};
  runtime->further_text = "further";
  clock->advance(age);
  return runtime;  // no process group: its retirement is immediate
}

RandomFill fixed_random(std::uint64_t value) {
  return [value](std::span<std::uint8_t> bytes) -> Status {
    std::memcpy(bytes.data(), &value, std::min(bytes.size(), sizeof value));
    return {};
  };
}

void fail_and_schedule(const std::string& id, const std::shared_ptr<AgentRuntime>& runtime, RandomFill random,
                       bool in_table = true, std::string error = "connection lost") {
  if (in_table) put_runtime(id, runtime);
  auto task = [&]() -> rt::Task<void> { co_await schedule_agent_restart(id, runtime, error, random); };
  rt::block_on(task());
}

TEST_F(AcpRestart, FailuresScheduleRestartsUntilTheFifthInARow) {
  auto clock = std::make_shared<testing::ManualAcpClock>();

  auto first = failed_runtime("restart-a", 0, 30s, clock);
  fail_and_schedule("restart-a", first, fixed_random(0));
  EXPECT_FALSE(runtime_listed("restart-a"));
  auto slot = read_slot("restart-a");
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->status_message, "connection lost [ACP generation 7]; restart scheduled after failure 1/5");
  EXPECT_EQ(slot->lookup_error, slot->status_message);
  EXPECT_EQ(slot->generation, 7u);
  EXPECT_FALSE(slot->stopping);
  ASSERT_TRUE(slot->restart_plan);
  EXPECT_EQ(slot->restart_plan->failure_streak, 1u);
  EXPECT_EQ(slot->restart_plan->deadline - clock->now(), 2000ms);
  EXPECT_EQ(slot->restart_plan->reference_instant, first->reference_instant);
  EXPECT_EQ(slot->restart_plan->further_text, "further");
  EXPECT_EQ(slot->restart_plan->launch_settings.args, std::vector<std::string>{"adapter@1.2.3"});
  EXPECT_FALSE(slot->pending) << "the retirement was confirmed; the restart slot stays with its plan";

  // An old streak resets after 150 s; a random source that fails gives no jitter.
  auto reset = failed_runtime("restart-b", 4, 150s, clock);
  fail_and_schedule("restart-b", reset, [](std::span<std::uint8_t>) -> Status { return Err("no entropy"); });
  slot = read_slot("restart-b");
  ASSERT_TRUE(slot && slot->restart_plan);
  EXPECT_EQ(slot->restart_plan->failure_streak, 1u);
  EXPECT_EQ(slot->restart_plan->deadline - clock->now(), 2000ms);

  // Within the window the fourth failure waits 16-20 s; the fifth stops restarting.
  auto fourth = failed_runtime("restart-c", 3, 10s, clock);
  fail_and_schedule("restart-c", fourth, fixed_random(4000));
  slot = read_slot("restart-c");
  ASSERT_TRUE(slot && slot->restart_plan);
  EXPECT_EQ(slot->restart_plan->failure_streak, 4u);
  EXPECT_EQ(slot->restart_plan->deadline - clock->now(), 20000ms);
  EXPECT_EQ(slot->status_message, "connection lost [ACP generation 7]; restart scheduled after failure 4/5");
  auto fifth = failed_runtime("restart-d", 4, 10s, clock);
  fail_and_schedule("restart-d", fifth, fixed_random(1), true, "boom [ACP generation 7]");
  slot = read_slot("restart-d");
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->restart_plan);
  EXPECT_EQ(slot->status_message,
            "boom [ACP generation 7]; automatic restart stopped; correct the configuration or disable/enable the agent")
      << "a text already tagged is not tagged twice";

  // A runtime the table no longer holds, or holds a newer one of: only retired, no slot.
  auto stale = failed_runtime("restart-e", 0, 1s, clock);
  fail_and_schedule("restart-e", stale, fixed_random(0), /*in_table=*/false);
  EXPECT_FALSE(read_slot("restart-e"));
  EXPECT_EQ(stale->cleanup->current(), CleanupState::retired());
  auto newer = failed_runtime("restart-f", 0, 1s, clock);
  auto older = failed_runtime("restart-f", 0, 1s, clock);
  put_runtime("restart-f", newer);
  put_slot("restart-f", AgentSlot::with_reason("untouched", 7));
  fail_and_schedule("restart-f", older, fixed_random(0), /*in_table=*/false);
  EXPECT_TRUE(runtime_listed("restart-f"));
  EXPECT_EQ(read_slot("restart-f")->status_message, "untouched");
  EXPECT_EQ(older->cleanup->current(), CleanupState::retired());
}

TEST_F(AcpRestart, ARestartOfARealAgentRetiresItsGroupAndKeepsThePlan) {
  auto clock = std::make_shared<testing::ManualAcpClock>();
  auto runtime = runtime_for("restart-real", "import sys\nsys.stdin.read()", 2);
  runtime->clock = clock;
  runtime->reference_instant = clock->now();
  fail_and_schedule("restart-real", runtime, fixed_random(0));
  auto slot = read_slot("restart-real");
  ASSERT_TRUE(slot && slot->restart_plan);
  EXPECT_FALSE(slot->pending);
  EXPECT_TRUE(runtime->connection.is_closed());
  expect_group_gone(runtime->process_group);
}

TEST_F(AcpRestart, GenerationTagsAreAppendedOnce) {
  AgentRuntime runtime("tags");
  runtime.generation = 12;
  EXPECT_EQ(generation_tagged_message(runtime, "boom"), "boom [ACP generation 12]");
  EXPECT_EQ(generation_tagged_message(runtime, "boom [ACP generation 12]"), "boom [ACP generation 12]");
  EXPECT_EQ(generation_tagged_message(runtime, "boom [ACP generation 11]"), "boom [ACP generation 11] [ACP generation 12]");
  EXPECT_EQ(generation_tagged_message(runtime, "boom[ACP generation 12]"), "boom[ACP generation 12]");
}

}  // namespace
}  // namespace dorv::edge::acp
