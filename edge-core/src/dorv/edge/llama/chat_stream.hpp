// What a streaming chat completion of llama-server yields, and the reader that turns its
// server-sent events into those events.
//
// The reader is fed the response body piece by piece as it arrives and calls the sink at
// once for every content or reasoning delta (nothing is batched). Tool-call fragments are
// assembled per index and sent, with the final `Done`, only when the stream ends well; after
// a failure nothing more is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dorv/common/json.hpp"
#include "dorv/edge/llama/http_agent.hpp"

namespace dorv::edge {

namespace stream_event {
struct Token {
  std::string text;  // never empty
  bool operator==(const Token&) const = default;
};
struct Reasoning {
  std::string text;  // never empty
  bool operator==(const Reasoning&) const = default;
};
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the JSON text as streamed, not parsed
  bool operator==(const ToolCall&) const = default;
};
struct Done {
  // Both present when the stream reported usage, both absent otherwise.
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  bool operator==(const Done&) const = default;
};
}  // namespace stream_event

using StreamEvent = std::variant<stream_event::Token, stream_event::Reasoning, stream_event::ToolCall,
                                 stream_event::Done>;

// Called synchronously, in stream order, on the reading thread. Its own failures (a closed
// channel) are its business: they never stop the stream.
using StreamSink = std::function<void(const StreamEvent&)>;

struct LlamaError {
  std::string message;
  std::optional<std::string> code;  // only "context_overflow"
  bool operator==(const LlamaError&) const = default;
};

inline constexpr const char* kContextOverflowCode = "context_overflow";

class ChatStreamReader {
 public:
  explicit ChatStreamReader(StreamSink sink) : sink_(std::move(sink)) {}

  // The next bytes of the body. `Stop` once the end marker "[DONE]" arrived or the stream
  // failed; the rest of the body is then of no interest.
  BodyStep feed(std::string_view bytes);

  // The body ended (or was stopped). Reads a last line without "\n", then, unless the stream
  // failed, sends one `ToolCall` per index in ascending order and one `Done`.
  std::expected<void, LlamaError> finish();

  // Fails the stream from outside (the body could not be read); nothing more is sent.
  void fail(LlamaError error);

  bool failed() const { return failure_.has_value(); }

 private:
  struct PendingToolCall {
    std::string id;
    std::string name;
    std::string arguments;
  };

  void read_line(std::string_view line);
  void apply_chunk(const Json& chunk);
  void apply_tool_call_fragment(const Json& fragment);

  StreamSink sink_;
  std::string pending_;  // bytes after the last "\n"
  bool ended_ = false;   // "[DONE]" seen
  std::optional<LlamaError> failure_;
  std::map<std::int64_t, PendingToolCall> tool_calls_;
  std::uint32_t prompt_tokens_ = 0;
  std::uint32_t completion_tokens_ = 0;
  bool usage_seen_ = false;
};

}  // namespace dorv::edge
