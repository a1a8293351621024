/*
 * Supplies the real behaviours that every `AgentSeams` member starts as, and the helpers that run
 * a seam or fall back to the real behaviour when the member is empty. Each real function only
 * forwards to its module's routine. The profile check and the restart are run at once by their
 * helpers; the group scan and the usage reader are handed back as callables for the caller to run
 * where it chooses.
 */
#include "dorv/edge/acp/agent_seams.hpp"

#include <sys/types.h>

#include "dorv/edge/acp/agent/config.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/acp/process_group.hpp"
#include "dorv/edge/acp/profile/providers.hpp"
#include "dorv/edge/acp/restart.hpp"

namespace dorv::edge::acp {

std::optional<std::string> real_profile_check(const AgentConfig& config, const std::string& cwd) {
  return check_profile_project_settings(config, cwd);
}

rt::Task<void> real_restart_scheduler(const std::shared_ptr<AgentRuntime>& agent, std::string reason) {
  // Named first: no temporary inside the co_await (g++ 12 can destroy those twice).
  auto restart = schedule_agent_restart(agent->id, agent, std::move(reason));
  co_await std::move(restart);
}

Result<bool> real_previous_group_scan(std::uint32_t group) { return kill_process_group_scan(static_cast<pid_t>(group)); }

std::optional<Json> real_native_usage_reader(const NativeUsageRequest& request, NativeUsagePermit permit) {
  return read_native_session_usage(request, std::move(permit));
}

std::optional<std::string> run_profile_check(const AgentSeams& seams, const AgentConfig& config, const std::string& cwd) {
  return seams.profile_check ? seams.profile_check(config, cwd) : real_profile_check(config, cwd);
}

rt::Task<void> run_schedule_restart(const AgentSeams& seams, const std::shared_ptr<AgentRuntime>& agent,
                                    std::string reason) {
  // A copy: the seam may be replaced while the restart runs.
  RestartScheduler scheduler = seams.schedule_restart ? seams.schedule_restart : RestartScheduler(real_restart_scheduler);
  // The copy is what is called, so the task is built from the seam as it was at the call.
  auto restart = scheduler(agent, std::move(reason));
  co_await std::move(restart);
}

PreviousGroupScan previous_group_scan_of(const AgentSeams& seams) {
  // Handed back, not called: the scan blocks, so the caller picks where it runs.
  return seams.previous_group_scan ? seams.previous_group_scan : PreviousGroupScan(real_previous_group_scan);
}

NativeUsageReader native_usage_reader_of(const AgentSeams& seams) {
  return seams.native_usage_reader ? seams.native_usage_reader : NativeUsageReader(real_native_usage_reader);
}

}  // namespace dorv::edge::acp
