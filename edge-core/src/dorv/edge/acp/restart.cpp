#include "dorv/edge/acp/restart.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "dorv/edge/acp/retirement.hpp"

namespace dorv::edge::acp {

std::uint32_t next_failure_streak(std::uint32_t streak, AcpClock::time_point reference, AcpClock::time_point now) {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - reference);
  if (elapsed < kFailureStreakWindow) {  // also when the clock went backwards
    return streak == std::numeric_limits<std::uint32_t>::max() ? streak : streak + 1;
  }
  return 1;
}

std::chrono::milliseconds restart_delay(std::uint32_t streak, std::uint64_t r) {
  constexpr std::uint64_t kBase = 2000;
  constexpr std::uint64_t kCap = 60000;
  const std::uint32_t shift = std::min<std::uint32_t>(streak > 0 ? streak - 1 : 0, 5);
  const std::uint64_t base = std::min(kBase << shift, kCap);
  const std::uint64_t delay = std::min(base + r % (base / 4 + 1), kCap);
  return std::chrono::milliseconds(delay);
}

rt::Task<void> schedule_agent_restart(std::string agent_id, std::shared_ptr<AgentRuntime> runtime,
                                      std::string error_text, RandomFill random) {
  std::optional<AgentSlot> replaced;  // an older slot of the id, let go of after both locks
  {
    auto& runtimes = agent_runtime_table();
    auto runtimes_guard = co_await runtimes.mutex.lock();
    auto it = runtimes.entries.find(agent_id);
    if (it != runtimes.entries.end() && it->second == runtime) {
      auto& slots = agent_slot_table();
      auto slots_guard = co_await slots.mutex.lock();
      runtimes.entries.erase(it);

      const AcpClock::time_point now = runtime->clock->now();
      const std::uint32_t streak = next_failure_streak(runtime->failure_streak, runtime->reference_instant, now);
      std::optional<RestartPlan> plan;
      if (streak < kMaxAgentFailures) {
        std::array<std::uint8_t, 8> bytes{};
        std::uint64_t r = 0;
        if (random && random(bytes)) std::memcpy(&r, bytes.data(), sizeof r);
        plan = RestartPlan{runtime->launch_settings, runtime->further_text, runtime->reference_instant, streak,
                           now + restart_delay(streak, r)};
      }
      const std::string tagged = generation_tagged_message(*runtime, error_text);
      AgentSlot slot;
      slot.generation = runtime->generation;
      slot.pending_retirement = PendingRetirement{
          RetirementFollowUp{RetirementFollowUp::Kind::Restart,
                             RestartRecipe{runtime->launch_settings, clone_agent_config(runtime->config), agent_id}},
          std::nullopt, runtime};
      slot.listing = slot_listing(*runtime);
      slot.status_message =
          plan ? fmt::format("{}; restart scheduled after failure {}/{}", tagged, streak, kMaxAgentFailures)
               : fmt::format("{}; automatic restart stopped; correct the configuration or disable/enable the agent", tagged);
      slot.restart_plan = std::move(plan);
      replaced = agent_table_insert(slots, agent_id, std::move(slot));
    }
  }
  replaced.reset();
  co_await wait_group_retired(agent_id, runtime);
}

}  // namespace dorv::edge::acp
