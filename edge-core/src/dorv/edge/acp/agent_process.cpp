#include "dorv/edge/acp/agent_process.hpp"

#include <utility>

namespace dorv::edge::acp {

Result<AgentChild> start_agent_child(ChildCommand command, ChannelOptions options,
                                     std::shared_ptr<AgentCallbacks> callbacks) {
  command.stdin_mode = Stdio::Pipe;
  command.stdout_mode = Stdio::Pipe;
  command.new_process_group = true;
  Child child = DORV_TRY(spawn_child(command));
  UniqueFd to_child = std::move(child.stdin_pipe());
  UniqueFd from_child = std::move(child.stdout_pipe());
  AgentConnection connection =
      AgentConnection::open(std::move(to_child), std::move(from_child), options, std::move(callbacks));
  return AgentChild{std::move(child), std::move(connection)};
}

}  // namespace dorv::edge::acp
