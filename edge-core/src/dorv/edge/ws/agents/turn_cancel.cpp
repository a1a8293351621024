#include "dorv/edge/ws/agents/turn_cancel.hpp"

#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/edge/acp/turn/prompt_turn.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"
#include "dorv/edge/ws/agents/turn_frames.hpp"

namespace dorv::edge::ws::agents {

rt::Task<void> handle_acp_cancel(Json request) {
  auto agent = json_str_field(request, "agent");
  auto conversation = json_str_field(request, "conversation_id");
  if (!agent || !conversation) co_return;
  std::optional<std::string> error;
  auto found = co_await find_running_agent(*agent);
  if (!found) {
    error = std::move(found).error();
  } else {
    // Only the last failure is kept: each one names a turn that could not be told, and the
    // others were cancelled all the same.
    auto failures = acp::cancel_conversation_turns(**found, *conversation);
    if (!failures.empty()) error = fmt::format("cancel: {}", failures.back());
  }
  if (!error) co_return;
  static auto log = log::logger(kTurnLogTarget);
  log->debug("acp: cancel for '{}' failed: {}", *agent, *error);
}

}  // namespace dorv::edge::ws::agents
