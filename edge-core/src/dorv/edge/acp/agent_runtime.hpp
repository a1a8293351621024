// `AgentRuntime`: the one shared record of a started agent adapter. The tables of running and
// retiring agents (agent_tables.hpp) hold it; the link's agent handlers, the channel, the
// process-group retirement and the restart policy read and change it through the fields below.
//
// Guarantees:
// - `id` never changes; `generation` is set before the runtime is shared and never after.
// - The child is touched only under `child_lock`.
// - `retiring` goes from false to true once, so one connection close and one cleanup task
//   happen per runtime however many parties retire it; every one of them waits on `cleanup`.
//
// The desktop program builds no runtime (its tables stay empty); tests build them around real
// children.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/edge/acp/agent/config.hpp"
#include "dorv/edge/acp/agent/session_records.hpp"
#include "dorv/edge/acp/agent_seams.hpp"
#include "dorv/edge/acp/channel.hpp"
#include "dorv/edge/acp/cleanup.hpp"
#include "dorv/edge/acp/clock.hpp"
#include "dorv/edge/acp/permit_pool.hpp"
#include "dorv/edge/acp/permission_waiters.hpp"
#include "dorv/edge/acp/requests.hpp"
#include "dorv/edge/acp/turn/control.hpp"
#include "dorv/edge/acp/turn/parallel_limit.hpp"
#include "dorv/edge/acp/turn/running_turns.hpp"
#include "dorv/edge/acp/usage/files.hpp"

namespace dorv::edge::acp {

// How the adapter was launched (program, arguments, environment), as a restart would repeat it.
// Plain values: a copy is deep.
struct LaunchSettings {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// The first text recorded about how the agent's process ended (or why its state could not be
// read); later texts are dropped. Recording the first one wakes every task waiting for the end.
class ProcessEndRecord {
 public:
  // True when `text` was the first text recorded.
  bool record(std::string text) {
    {
      std::lock_guard lock(mutex_);
      if (text_) return false;
      text_ = std::move(text);
    }
    ended_.set();
    return true;
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Resumes once a text was recorded.
  rt::Task<void> ended() { co_await ended_.wait(); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  rt::AsyncEvent ended_;
};

// The refusal of a management call that finds no free permit (it carries no error code).
inline constexpr std::string_view kManagementCapacityExceeded = "ACP management call capacity exceeded";

// The permits of a new agent's `management_calls`. Runtimes are never built in the desktop
// program; one call at a time per agent is the safe choice until they are.
inline constexpr std::size_t kManagementCallPermits = 1;

// Prompt requests being prepared at once per agent (a request takes one without waiting).
inline constexpr std::size_t kPreparationPermits = 16;

// What the agent accepts in a prompt besides text and resource links, as it announced at its
// start (`promptCapabilities` of its initialize answer).
struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embedded_context = false;
};

struct AgentRuntime {
  explicit AgentRuntime(std::string agent_id, std::size_t management_permits = kManagementCallPermits)
      : id(std::move(agent_id)), management_calls(management_permits) {}
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  // ---- identity ----
  const std::string id;          // the key in both agent tables
  std::uint64_t generation = 0;  // counts the starts of this agent; slots name the one they retire
  std::string display_name;      // empty: the id
  std::optional<std::string> agent_info;  // what the agent said of itself at its start
  std::optional<std::uint32_t> parallelism;

  // ---- the link's management calls (session open, configuration set and probe) ----
  PermitPool management_calls;

  // ---- the channel, and what the agent last said on its error output ----
  AgentConnection connection;
  std::shared_ptr<AgentDetail> detail = std::make_shared<AgentDetail>();
  // Deadlines and delays of this agent (request limits, the restart streak) run on it.
  std::shared_ptr<AcpClock> clock = system_acp_clock();

  // ---- how it was started: slots list these, a restart repeats them ----
  AgentConfig config;  // command, arguments, environment, auth profile, working folder, policy
  LaunchSettings launch_settings;
  std::string further_text;  // carried over unchanged by a restart plan

  // ---- the process ----
  std::optional<pid_t> process_id;
  std::uint32_t has_process_group = 0;  // non-zero when the child leads a group of its own
  pid_t process_group = 0;
  rt::AsyncMutex child_lock;
  std::optional<Child> child;  // guarded by child_lock
  ProcessEndRecord process_end;

  // ---- retirement ----
  std::atomic<bool> retiring{false};
  std::shared_ptr<CleanupCell> cleanup = CleanupCell::create();
  // The runtime's own sending end: the cell reports a vanished cleanup task only once this and
  // every task's end are gone.
  CleanupCell::Sender cleanup_sender = cleanup->sender();
  CleanupTimings cleanup_timings;  // 3 s stages and a 50 ms poll; tests shorten them

  // ---- restart policy ----
  std::uint32_t failure_streak = 0;
  AcpClock::time_point reference_instant{};  // on `clock`

  // ---- sessions and turns ----
  // What the session code needs of the agent, and its binding and session tables
  // (agent/session_records.hpp). The turn tables belong here too.
  AgentSessions sessions;

  // ---- prompt turns ----
  PromptCapabilities prompt_capabilities;
  TurnLimits turn_limits;
  // How many turns may run at once (none: no limit).
  std::shared_ptr<TurnParallelLimit> parallel_limit;
  // One permit per prompt request while it is prepared (taken without waiting).
  PermitPool preparation_permits{kPreparationPermits};
  std::shared_ptr<RunningTurnTable> running_turns = std::make_shared<RunningTurnTable>();
  std::shared_ptr<PermissionWaiterTable> permission_waiters = permission_waiter_table();
  // Where the agent keeps its own session logs, for a turn whose answer carried no usage.
  std::optional<NativeUsageSource> native_usage;

  // ---- the steps a test may stand in for (agent_seams.hpp); the real ones unless replaced ----
  AgentSeams seams;

  // The name for log lines: the display name, else the id.
  const std::string& log_name() const { return display_name.empty() ? id : display_name; }
  AgentRequestTarget request_target() const { return AgentRequestTarget{connection, detail, clock}; }
};

}  // namespace dorv::edge::acp
