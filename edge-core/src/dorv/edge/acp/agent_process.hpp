// Starting an ACP agent child with its channel: the child runs through the program's one
// child-process helper (its own process group, a pidfd, always reaped) with pipes on its
// standard input and output, and the channel takes both pipes.
//
// Guarantees: on success the channel is open and its task runs; on failure nothing is left
// running. Dropping `AgentChild` closes the channel first, then the `Child` kills the group and
// reaps it (an orderly stop with a grace belongs to the process-group retirement).
#pragma once

#include <memory>

#include "dorv/common/child_process.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/acp/callbacks.hpp"
#include "dorv/edge/acp/channel.hpp"

namespace dorv::edge::acp {

struct AgentChild {
  Child child;  // declared first: destroyed after the channel's handle
  AgentConnection connection;
};

// `command`'s standard input and output become pipes; its standard error stays as asked (the
// caller reads it for the agent's notes); it always leads a process group of its own.
Result<AgentChild> start_agent_child(ChildCommand command, ChannelOptions options,
                                     std::shared_ptr<AgentCallbacks> callbacks);

}  // namespace dorv::edge::acp
