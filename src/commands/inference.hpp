// The "onToken" form of a streaming chat event, shared by `inference_run` and its tests.
#pragma once

#include "dorv/common/json.hpp"
#include "dorv/edge/llama/chat_stream.hpp"

namespace dorv::app::commands {

// {"type": "token"|"reasoning", "text"}, {"type": "tool_call", "id", "name", "arguments"} or
// {"type": "done", "prompt_tokens", "completion_tokens"} (numbers, or null without usage).
Json write_stream_event(const edge::StreamEvent& event);

}  // namespace dorv::app::commands
