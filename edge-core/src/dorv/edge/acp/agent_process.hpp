// Starting an ACP agent child with its channel: the child runs through the program's one
// child-process helper (its own process group, a pidfd, always reaped) with pipes on its
// standard input and output, and the channel takes both pipes.
//
// Guarantees: on success the channel is open and its task runs; on failure nothing is left
// running. Dropping `AgentChild` closes the channel first, then the `Child` kills the group and
// reaps it (an orderly stop with a grace belongs to the process-group retirement).
//
// An agent is started with `start_agent_child`, which also starts its exit watch: the agent
// status reading (`agent_process_end`) and the exit watch (`watch_agent_exit`) end the channel
// of an agent whose process has exited, even while a tool it started still holds its standard
// output open (the channel then never sees the end of the output): once the channel has taken
// in the lines the agent wrote before it exited, every waiting request, a turn's prompt
// included, ends with "ACP agent process exited: {}", and the turn's restart rule sees a closed
// channel. Neither reaps the process: the group leader stays unreaped until the
// retirement has sent the group its last signal, so that the group id cannot be taken by
// another process while it may still be signalled (cleanup.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/child_process.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/acp/callbacks.hpp"
#include "dorv/edge/acp/channel.hpp"

namespace dorv::edge::acp {

struct AgentChild {
  Child child;  // declared first: destroyed after the channel's handle
  AgentConnection connection;
};

// A child with a channel and nothing watching it: for tests and benchmarks of the channel
// alone. `command`'s standard input and output become pipes; its standard error stays as asked
// (the caller reads it for the agent's notes); it always leads a process group of its own.
Result<AgentChild> start_child_with_channel(ChildCommand command, ChannelOptions options,
                                            std::shared_ptr<AgentCallbacks> callbacks);

struct AgentRuntime;

// Starts the agent of `runtime` (not yet shared with anyone): the child and its channel as
// above, recorded in the runtime (connection, process id, process group, child), and its exit
// watch. On failure the runtime is left as it was and nothing runs.
Status start_agent_child(const std::shared_ptr<AgentRuntime>& runtime, ChildCommand command, ChannelOptions options,
                         std::shared_ptr<AgentCallbacks> callbacks);

// "ACP agent process exited: {}" with the exit's description ("exit status 3", "signal 9").
std::string process_exited_text(const ExitStatus& status);

// The agent status reading: how the agent's process ended, or nothing while it runs (or while
// another task holds its child; never waits). The first reading that finds the process exited
// records the text in `process_end` and fails the agent's channel with it; the process is
// looked at, not reaped.
std::optional<std::string> agent_process_end(AgentRuntime& runtime);

// Starts a task that waits for the agent's process to exit and then reads its status as above
// (waiting for the child's lock if another task holds it), again until the status has arrived,
// which may be a moment after the exit. Holds no reference to the runtime while it waits; ends
// once the end is read, or at once when the runtime has no process.
void watch_agent_exit(const std::shared_ptr<AgentRuntime>& runtime);

}  // namespace dorv::edge::acp
