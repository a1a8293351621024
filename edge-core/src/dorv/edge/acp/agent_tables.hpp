// The two process-wide tables of coding agents: the ones running and the ones that are not.
//
// - `AgentRuntimeTable` maps an agent id to the shared runtime of a running agent.
// - `AgentSlotTable` maps an agent id to the slot of an agent that is not running: a reason
//   ("ACP agent stopping" while a link ends) or the failure of the clean-up of its previous
//   process group.
//
// Each table sits behind its own asynchronous lock, held only for a lookup or a change and
// never across another wait. Where both are needed, the runtime table's lock comes first; the
// agent lookup of the link's handlers never holds the two together.
//
// The desktop program starts no coding agent: nothing inserts into either table, so both stay
// empty there and every agent lookup ends in "no such ACP agent running: {}". They exist so that
// the link's agent actions behave as they will when agents run, and are tested that way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/async_sync.hpp"

namespace dorv::edge::acp {

// The counting semaphore that bounds how many management calls (session open, configuration
// set and probe) run at once for one agent. A call takes a permit without waiting or fails at
// once; the permit goes back when its `ManagementPermit` is dropped. Closing refuses every
// later take (permits already out are still given back).
class ManagementCalls {
 public:
  explicit ManagementCalls(std::size_t permits);

  std::size_t available() const;
  bool closed() const;
  void close();

  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class ManagementCalls;
    struct State;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // One permit, or none when the semaphore is closed or has none free. Never waits.
  std::optional<Permit> try_take();

 private:
  std::shared_ptr<Permit::State> state_;
};

// The refusal of a management call that finds no free permit (it carries no error code).
inline constexpr std::string_view kManagementCapacityExceeded = "ACP management call capacity exceeded";

// The permits of a new agent's `management_calls`. Runtimes are never built in the desktop
// program; one call at a time per agent is the safe choice until they are.
inline constexpr std::size_t kManagementCallPermits = 1;

// What the link's handlers read of a running agent.
struct AgentRuntime {
  explicit AgentRuntime(std::string agent_id, std::size_t management_permits = kManagementCallPermits)
      : id(std::move(agent_id)), management_calls(management_permits) {}

  const std::string id;
  ManagementCalls management_calls;
};

// An agent that is not running.
struct AgentSlot {
  enum class Kind {
    Reason,         // `text` is the reason as the agent runtime stored it
    CleanupFailed,  // `text` is the failure of the clean-up of the previous process group
  };
  Kind kind = Kind::Reason;
  std::string text;
  std::optional<std::uint64_t> generation;
};

// The reason a link gives every agent that it stops.
inline constexpr std::string_view kAgentStopping = "ACP agent stopping";

// The error text of a slot, as an agent lookup reports it.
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

}  // namespace dorv::edge::acp
