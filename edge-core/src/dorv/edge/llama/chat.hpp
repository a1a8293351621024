// The client side of llama-server's chat API.
//
// `llama_stream_chat` makes sure the cached server runs the requested model, posts one
// streaming chat completion and hands every event to the sink as soon as its line arrived.
// `llama_complete_task` is the one-off, non-streaming completion of the smoke test: it runs a
// server of its own beside the cached one and always stops it. Blocking: call from the
// blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/llama/chat_stream.hpp"
#include "dorv/edge/llama/server.hpp"

namespace dorv::edge {

struct ChatRequest {
  std::filesystem::path model_path;
  ServerOpts opts;
  std::vector<Json> messages;  // sent unchanged
  std::optional<Json> tools;   // sent unchanged when present
  std::uint32_t max_tokens = 0;
  bool enable_thinking = false;
};

// The POST body: "messages", "max_tokens", "stream", "stream_options", "chat_template_kwargs",
// then "reasoning_format" (thinking only) and "tools" (when given), in this order.
Json chat_request_body(const ChatRequest& request);

std::expected<void, LlamaError> llama_stream_chat(const ChatRequest& request, const StreamSink& sink,
                                                  const LlamaTimings& timings = {});

// "llama-server returned {status}: {body}" (code "context_overflow" for an error of type
// "exceed_context_size_error") or "llama-server request failed: {client error}".
LlamaError map_llama_http_error(const HttpError& error);

Result<std::string> llama_complete_task(const std::filesystem::path& model_path, const std::string& prompt,
                                        const LlamaTimings& timings = {});

}  // namespace dorv::edge
