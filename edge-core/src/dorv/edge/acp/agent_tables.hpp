// The two process-wide tables of coding agents: the ones running and the ones that are not.
//
// - `AgentRuntimeTable` maps an agent id to the shared runtime of a running agent.
// - `AgentSlotTable` maps an agent id to the slot of an agent that is retiring, failed or
//   waiting for a restart: the agent lookup and the agent list read the slot instead of a
//   runtime, and the slot keeps the last failure of the clean-up of the agent's previous
//   process group until that group is confirmed gone (retirement.hpp).
//
// Each table sits behind its own asynchronous lock, held only for a lookup or a change and
// never across a wait for a process group. Where both are needed, the runtime table's lock
// comes first; the agent lookup of the link's handlers never holds the two together.
//
// The desktop program starts no coding agent: nothing inserts into either table, so both stay
// empty there and every agent lookup ends in "no such ACP agent running: {}". They exist so that
// the link's agent actions and the end-of-link sweep behave as they will when agents run, and
// are tested that way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"

namespace dorv::edge::acp {

// Every slot this system makes is in the retiring phase.
inline constexpr std::uint32_t kSlotPhaseRetiring = 1;

// The reason a link gives every agent that it stops.
inline constexpr std::string_view kAgentStopping = "ACP agent stopping";

// What a restart would need to start the agent again.
struct RestartRecipe {
  LaunchSettings launch_settings;
  AgentConfig config;
  std::string agent_id;
};

// What happens to the slot once its runtime's group is confirmed gone.
struct RetirementFollowUp {
  enum class Kind { RemoveSlot = 0, KeepSlot = 1, Restart = 2 } kind = Kind::RemoveSlot;
  std::optional<RestartRecipe> recipe;  // with Restart
};

struct PendingRetirement {
  RetirementFollowUp then;
  std::optional<std::string> cleanup_error;  // the last failed clean-up of this generation
  std::shared_ptr<AgentRuntime> runtime;     // kept alive until its retirement is confirmed
};

// A restart scheduled by the restart policy (restart.hpp).
struct RestartPlan {
  LaunchSettings launch_settings;
  std::string further_text;
  AcpClock::time_point reference_instant;  // the failed runtime's, unchanged
  std::uint32_t failure_streak = 0;        // 1-4
  AcpClock::time_point deadline;
};

// What the agent list shows for an agent that has no running runtime.
struct SlotListing {
  std::vector<std::string> launch_args;
  AgentConfig config;
  std::string cwd;  // as text: bytes that are not UTF-8 replaced by U+FFFD
};
SlotListing slot_listing(const AgentRuntime& runtime);

struct AgentSlot {
  std::uint32_t phase = kSlotPhaseRetiring;
  std::uint64_t generation = 0;  // of the runtime the slot retires
  std::optional<PendingRetirement> pending_retirement;
  SlotListing listing;
  bool reserved_flag = false;  // written false; nothing reads it
  std::string status_message;  // what the lookup reports while the slot exists
  std::optional<RestartPlan> restart_plan;
  bool stopping = false;  // true in the slots of the end-of-link sweep

  // A slot that only carries a reason (the lookup reports `reason`).
  static AgentSlot with_reason(std::string reason, std::uint64_t generation);
  // A slot whose clean-up of the previous process group failed with `error`.
  static AgentSlot with_cleanup_failure(std::string error, std::uint64_t generation);
};

// The error text of a slot, as an agent lookup reports it: "acp_agent_cleanup_failed: {};
// waiting for the previous process group to retire" while the retirement is pending with a
// clean-up error, the status message otherwise.
std::string agent_slot_error(const AgentSlot& slot);

// A table behind its asynchronous lock: read or change `entries` only while holding the guard
// of `co_await table.mutex.lock()`.
template <class Value>
struct LockedAgentTable {
  rt::AsyncMutex mutex;
  std::map<std::string, Value, std::less<>> entries;
};

using AgentRuntimeTable = LockedAgentTable<std::shared_ptr<AgentRuntime>>;
using AgentSlotTable = LockedAgentTable<AgentSlot>;

// The process-wide tables, created on first use.
AgentRuntimeTable& agent_runtime_table();
AgentSlotTable& agent_slot_table();

// Stores `slot` under `agent_id` (the caller holds the slot table's lock) and hands back the
// slot stored there before, if any, for the caller to drop.
std::optional<AgentSlot> agent_table_insert(AgentSlotTable& table, const std::string& agent_id, AgentSlot slot);

// "{text} [ACP generation {n}]" with the runtime's generation, unless the text already ends with
// exactly that tag.
std::string generation_tagged_message(const AgentRuntime& runtime, std::string_view text);

}  // namespace dorv::edge::acp
