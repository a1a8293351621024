// The restart policy after an agent failed: count the failure in the agent's streak, then
// schedule a restart after an exponential delay with random jitter, or stop restarting at the
// fifth failure in a row; the decision is written into the agent's slot and the failed runtime
// is retired.
//
// Guarantees: delays 2000-2500, 4000-5000, 8000-10000, 16000-20000 ms for failures 1-4 of a
// streak (a failure 120 s or more after the streak's reference instant starts a new one); the
// fifth stops restarts. A runtime that is no longer the table's own is only retired: no slot
// is written. The tables are released before the retirement is awaited.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent_tables.hpp"
#include "dorv/edge/acp/random.hpp"

namespace dorv::edge::acp {

inline constexpr std::chrono::seconds kFailureStreakWindow{120};
inline constexpr std::uint32_t kMaxAgentFailures = 5;

// The streak after a failure at `now` of a runtime with `streak` since `reference`.
std::uint32_t next_failure_streak(std::uint32_t streak, AcpClock::time_point reference, AcpClock::time_point now);
// The delay before restart `streak` (1-4) with the random value `r`.
std::chrono::milliseconds restart_delay(std::uint32_t streak, std::uint64_t r);

rt::Task<void> schedule_agent_restart(std::string agent_id, std::shared_ptr<AgentRuntime> runtime,
                                      std::string error_text, RandomFill random = system_random_fill);

}  // namespace dorv::edge::acp
