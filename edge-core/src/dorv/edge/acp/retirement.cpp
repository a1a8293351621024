#include "dorv/edge/acp/retirement.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <utility>

namespace dorv::edge::acp {

namespace {

// A failed outcome looked at once more under the child lock (the cleanup task has let go of it
// by then). Retired when the group and the child are confirmed gone; published, so every other
// waiter sees it too.
rt::Task<CleanupState> recheck_failed(AgentRuntime& runtime, CleanupState outcome) {
  auto child_guard = co_await runtime.child_lock.lock();
  if (runtime.cleanup->current().kind == CleanupState::Kind::Retired) co_return CleanupState::retired();
  std::optional<std::string> recheck;
  // Looked at, not reaped: a child still unreaped keeps its group id ours.
  const bool exited = !runtime.child || runtime.child->peek_exit().has_value();
  if (runtime.has_process_group) {
    auto deadline = std::chrono::steady_clock::now() + runtime.cleanup_timings.stage_limit;
    auto live = co_await inspect_group_once(runtime.process_group, deadline);
    if (!live) {
      recheck = live.error();
    } else if (*live) {
      recheck = fmt::format("ACP cleanup group {} still has live processes", runtime.process_group);
    }
  }
  if (!recheck) {
    if (exited) {
      // The group is confirmed empty: the leader may be reaped now.
      if (runtime.child) (void)runtime.child->try_wait();
      runtime.cleanup_sender.publish(CleanupState::retired());
      co_return CleanupState::retired();
    }
    recheck = "ACP cleanup child has not exited";
  }
  co_return CleanupState::failed(fmt::format("{}; {}", outcome.text, *recheck));
}

}  // namespace

rt::Task<bool> wait_group_retired(std::string agent_id, std::shared_ptr<AgentRuntime> runtime) {
  if (!runtime->retiring.exchange(true)) {
    // Every waiting request learns at once; the stop ends the channel's task, which closes the
    // child's input.
    if (runtime->connection) fail_pending_requests(*runtime->connection.shared(), kAgentProcessEnded);
    start_group_cleanup(runtime, agent_id, runtime->cleanup->sender());
  }
  CleanupState outcome = co_await runtime->cleanup->wait_outcome();
  if (outcome.kind == CleanupState::Kind::Failed) outcome = co_await recheck_failed(*runtime, std::move(outcome));

  const bool retired = outcome.kind == CleanupState::Kind::Retired;
  std::optional<PendingRetirement> released;  // let go of after the lock
  {
    auto& table = agent_slot_table();
    auto guard = co_await table.mutex.lock();
    auto it = table.entries.find(agent_id);
    if (it != table.entries.end() && it->second.phase == kSlotPhaseRetiring &&
        it->second.generation == runtime->generation) {
      AgentSlot& slot = it->second;
      if (retired) {
        released = std::exchange(slot.pending_retirement, std::nullopt);
        if (released && released->then.kind == RetirementFollowUp::Kind::RemoveSlot) table.entries.erase(it);
      } else if (slot.pending_retirement) {
        slot.pending_retirement->cleanup_error = outcome.text;
      }
    }
  }
  co_return retired;
}

rt::Task<void> retire_all_agents() {
  static auto* sweep_lock = new rt::AsyncMutex();  // never destroyed: tasks may outlive main
  auto sweep_guard = co_await sweep_lock->lock();
  std::map<std::string, std::shared_ptr<AgentRuntime>> stopping;
  std::map<std::string, AgentSlot, std::less<>> dropped;  // let go of after the locks
  {
    auto& runtimes = agent_runtime_table();
    auto runtimes_guard = co_await runtimes.mutex.lock();
    auto& slots = agent_slot_table();
    auto slots_guard = co_await slots.mutex.lock();
    for (auto& [id, runtime] : runtimes.entries) stopping.emplace(id, std::move(runtime));
    runtimes.entries.clear();
    dropped = std::exchange(slots.entries, {});
    for (auto& [id, slot] : dropped) {
      if (slot.pending_retirement && slot.pending_retirement->runtime) {
        stopping.emplace(id, slot.pending_retirement->runtime);  // kept when the id is there already
      }
    }
    for (auto& [id, runtime] : stopping) {
      AgentSlot slot;
      slot.generation = runtime->generation;
      slot.pending_retirement = PendingRetirement{RetirementFollowUp{}, std::nullopt, runtime};
      slot.listing = slot_listing(*runtime);
      slot.status_message = std::string(kAgentStopping);
      slot.stopping = true;
      agent_table_insert(slots, id, std::move(slot));
    }
  }
  dropped.clear();
  for (auto& [id, runtime] : stopping) {
    co_await wait_group_retired(id, runtime);
    runtime.reset();
  }
}

}  // namespace dorv::edge::acp
