// The steps of a running agent's work that a test may stand in for, gathered in one object so
// that no production record carries a loose hook.
//
// Guarantees:
// - Every member starts as the real behaviour: the auth profile's settings check, the restart
//   policy, the /proc scan of a previous process group, the reader of the agent's own session
//   files. A host that means to skip a step says so by putting a function there that does so.
// - An empty member is never "skip": the call helpers below run the real behaviour for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/usage/files.hpp"

namespace dorv::edge::acp {

struct AgentConfig;
struct AgentRuntime;

// The settings check of the agent's auth profile on a session's working directory: nothing, or
// a text beginning "auth_profile_conflict:". An agent without an auth profile always passes.
using ProfileCheck = std::function<std::optional<std::string>(const AgentConfig& config, const std::string& cwd)>;
// Takes the agent out of service after `reason`, schedules its restart and waits for the
// retirement.
using RestartScheduler = std::function<rt::Task<void>(const std::shared_ptr<AgentRuntime>& agent, std::string reason)>;
// Whether the process group `group` still has a live member (blocking).
using PreviousGroupScan = std::function<Result<bool>(std::uint32_t group)>;
// Reads a turn's usage from the agent's own session files (blocking; see usage/files.hpp).
using NativeUsageReader = std::function<std::optional<Json>(const NativeUsageRequest&, NativeUsagePermit)>;

// The real behaviours.
std::optional<std::string> real_profile_check(const AgentConfig& config, const std::string& cwd);
rt::Task<void> real_restart_scheduler(const std::shared_ptr<AgentRuntime>& agent, std::string reason);
Result<bool> real_previous_group_scan(std::uint32_t group);
std::optional<Json> real_native_usage_reader(const NativeUsageRequest& request, NativeUsagePermit permit);

struct AgentSeams {
  ProfileCheck profile_check = real_profile_check;
  RestartScheduler schedule_restart = real_restart_scheduler;
  PreviousGroupScan previous_group_scan = real_previous_group_scan;
  NativeUsageReader native_usage_reader = real_native_usage_reader;
};

// The calls, each the real behaviour when its member was emptied.
std::optional<std::string> run_profile_check(const AgentSeams& seams, const AgentConfig& config, const std::string& cwd);
// Await in the calling expression's own statement (named first; see the callers).
rt::Task<void> run_schedule_restart(const AgentSeams& seams, const std::shared_ptr<AgentRuntime>& agent,
                                    std::string reason);
PreviousGroupScan previous_group_scan_of(const AgentSeams& seams);
NativeUsageReader native_usage_reader_of(const AgentSeams& seams);

}  // namespace dorv::edge::acp
