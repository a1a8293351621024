// Retiring an agent's runtime: its connection is closed at once, its process group is left to
// one detached cleanup task (cleanup.hpp), and every party that retires the same runtime waits
// for that task's outcome; the agent's slot of that generation is then updated. Also the
// end-of-link sweep, which retires every agent when the link ends.
//
// Guarantees:
// - `wait_group_retired` closes the runtime's connection and starts its cleanup task once,
//   however many parties call it; all of them receive the same outcome.
// - A failed outcome is looked at once more (under the child lock, one inspection of at most
//   3 s); confirmed then, it turns retired for every waiter.
// - A slot is changed only for the generation it names: the retirement of an older start of an
//   agent never touches the slot of a newer one. A failed cleanup keeps the slot, with its
//   error, until a later retirement of the same generation confirms the group gone.
// - No table lock is held while a group is awaited; only the slot table is taken, after the
//   child lock is released.
#pragma once

#include <memory>
#include <string>

#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent_tables.hpp"

namespace dorv::edge::acp {

// Retires `runtime` if nobody has begun to, waits for the outcome and updates the agent's slot of
// this generation. True when the group is confirmed gone. Dropping the wait does not stop the
// cleanup.
rt::Task<bool> wait_group_retired(std::string agent_id, std::shared_ptr<AgentRuntime> runtime);

// The end-of-link sweep, one at a time: every runtime of the runtime table, and every runtime a
// slot still refers to, gets a stopping slot ("ACP agent stopping") and is retired, one after
// the other; the other slots are dropped. Over empty tables it only takes and releases its
// locks. Never fails.
rt::Task<void> retire_all_agents();

}  // namespace dorv::edge::acp
