// The test host of running agents: the SDK agent started as a real child, its runtime in the
// process-wide table where the link's agent lookup finds it, sessions opened on it with the
// node's journal, and a clean stop (table entry gone, process group gone).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "acp_test_helpers.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/agent/sessions.hpp"
#include "dorv/edge/acp/agent_process.hpp"
#include "dorv/edge/acp/testing/agent_host.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/testing/service_stand_in.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::acp {
namespace {

using testing::AgentTestHost;

// Runs the link's coroutine lookup to completion on this thread, so tests see the answer the
// link's handlers would get.
Result<std::shared_ptr<AgentRuntime>> lookup(const std::string& id) {
  auto task = [](std::string agent) -> rt::Task<Result<std::shared_ptr<AgentRuntime>>> {
    co_return co_await ws::agents::find_running_agent(agent);
  };
  return rt::block_on(task(id));
}

TEST(AgentTestHost, StartsTheSdkAgentAndRegistersItsRuntime) {
  dorv::testing::TempDir data{"dorv-host-data"};
  auto host = AgentTestHost::create(::dorv::build_tree::source_dir(), data.path());
  // Parallelism 3 and 2 management permits are checked below against the runtime's fields.
  auto agent = host->start_agent({.id = "host-started", .name = "Host Agent", .parallelism = 3, .management_permits = 2});

  auto found = lookup("host-started");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->get(), agent.get());
  EXPECT_EQ(agent->display_name, "Host Agent");
  EXPECT_EQ(agent->agent_info, "dorv-conformance-agent 1.0.0");
  EXPECT_EQ(agent->sessions.adapter_label, "dorv-conformance-agent 1.0.0");
  EXPECT_TRUE(agent->sessions.supports_load);
  EXPECT_EQ(agent->generation, 1u);
  EXPECT_EQ(agent->parallelism, 3u);
  EXPECT_EQ(agent->management_calls.available(), 2u);
  ASSERT_TRUE(agent->process_id);
  EXPECT_EQ(agent->sessions.journal.get(), host->journal().get());
  // methods lists the calls the agent has received; after start only the handshake.
  EXPECT_EQ(host->methods("host-started"), (std::vector<std::string>{"initialize"}));

  // A session opened the way the link's handlers open one reaches the agent and is retained.
  SessionOpenRequest request;
  // The lambda takes runtime and request by value, so the coroutine frame holds its own copies
  // while block_on drives it.
  auto bound = rt::block_on([](std::shared_ptr<AgentRuntime> runtime, SessionOpenRequest r)
                                -> rt::Task<Result<std::shared_ptr<ConversationBinding>>> {
    co_return co_await bind_conversation_session(runtime, "conv-1", r, true);
  }(agent, request));
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ((*bound)->session()->identity.session_id, "session-1");
  EXPECT_EQ(host->methods("host-started"), (std::vector<std::string>{"initialize", "session/new"}));

  // Read before stopping, since the group is checked for exit after the runtime is removed.
  const pid_t group = *agent->process_id;
  EXPECT_TRUE(host->stop_agent("host-started"));
  // A second stop finds no entry and returns false.
  EXPECT_FALSE(host->stop_agent("host-started"));
  auto gone = lookup("host-started");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no such ACP agent running: host-started");
  // The stop also ends the agent's whole process group, not only the table entry.
  EXPECT_TRUE(testing::wait_group_vanished(group));
}

TEST(AgentTestHost, AKilledProcessStaysRegisteredAndSlotsAnswerTheirReason) {
  dorv::testing::TempDir data{"dorv-host-data"};
  auto host = AgentTestHost::create(::dorv::build_tree::source_dir(), data.path());
  auto agent = host->start_agent({.id = "host-killed"});
  // Only the process is killed; the table entry is left alone.
  host->kill_process("host-killed");
  ASSERT_TRUE(agent->child);
  // The exit watch records how the process ended; the table entry stays until someone stops it.
  std::optional<std::string> ended;
  // eventually retries until the exit watch has recorded an end reason.
  dorv::testing::eventually([&] { return (ended = agent_process_end(*agent)).has_value(); });
  ASSERT_TRUE(ended) << "the killed process was never seen to end";
  EXPECT_TRUE(ended->starts_with("ACP agent process exited: ")) << *ended;
  ASSERT_TRUE(lookup("host-killed"));

  // A slot holding kAgentStopping instead of a runtime makes the lookup answer with that reason.
  host->put_slot("host-slot", std::string(kAgentStopping));
  auto slot = lookup("host-slot");
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error(), "ACP agent stopping");
  // Once the slot is removed the id falls back to the not-running error.
  host->remove_slot("host-slot");
  EXPECT_EQ(lookup("host-slot").error(), "no such ACP agent running: host-slot");
}

TEST(AgentTestHost, AStartWithTheSameIdReplacesTheOlderAgent) {
  dorv::testing::TempDir data{"dorv-host-data"};
  auto host = AgentTestHost::create(::dorv::build_tree::source_dir(), data.path());
  auto first = host->start_agent({.id = "host-twice"});
  const pid_t first_group = *first->process_id;
  // Same id, generation 2: the first agent's process group must vanish and the table must now
  // point at the second.
  auto second = host->start_agent({.id = "host-twice", .generation = 2});
  EXPECT_TRUE(testing::wait_group_vanished(first_group));
  EXPECT_EQ(lookup("host-twice")->get(), second.get());
  EXPECT_EQ(second->generation, 2u);
}

TEST(AgentTestHost, TheLinkFindsTheAgentThroughTheRealConnection) {
  dorv::testing::TempDir data{"dorv-host-data"};
  auto host = AgentTestHost::create(::dorv::build_tree::source_dir(), data.path());
  host->start_agent({.id = "host-linked"});
  ws::testing::StandInService service{::dorv::build_tree::source_dir()};
  ws::ws_connect(host->link_context(), service.url(), "token");
  ASSERT_TRUE(service.wait_open());
  auto reply = service.ask(Json{{"type", "acp_session_close"}, {"agent", "host-linked"}, {"conversation_id", "c1"}});
  // Disconnects before asserting, since a failed ASSERT returns at once and would leave the link
  // connected.
  ws::ws_disconnect();
  ASSERT_TRUE(reply);
  // Whatever the action answers, it is not the missing-agent error: the lookup found the agent.
  EXPECT_EQ(reply->find("no such ACP agent running"), std::string::npos) << *reply;
}

}  // namespace
}  // namespace dorv::edge::acp
