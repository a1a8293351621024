/*
 * Builds the chat-completion POST body and maps HTTP failures to `LlamaError`, setting the
 * context-overflow code where the body shows it. Two request paths run through it. Streaming goes
 * to the cached server and feeds each received chunk to a `ChatStreamReader`, whose `finish` gives
 * the result. The one-off completion spawns a server of its own, posts a non-streaming request,
 * and shuts that server down on every path after the spawn.
 */
#include "dorv/edge/llama/chat.hpp"

#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/edge/llama/runtime.hpp"

namespace dorv::edge {

namespace {

constexpr const char* kChatPath = "/v1/chat/completions";
// The one-off completion runs with a 4096-token context and is capped at 128 answer tokens.
constexpr std::uint32_t kCompletionContext = 4096;
constexpr std::uint32_t kCompletionMaxTokens = 128;

}  // namespace

// `enable_thinking` is always sent, whether true or false. `include_usage` asks for the usage
// chunk, whose counts the reader carries into `Done`.
Json chat_request_body(const ChatRequest& request) {
  Json body = Json::object();
  body["messages"] = Json::array();
  for (const auto& message : request.messages) body["messages"].push_back(message);
  body["max_tokens"] = request.max_tokens;
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  body["chat_template_kwargs"] = Json{{"enable_thinking", request.enable_thinking}};
  if (request.enable_thinking) body["reasoning_format"] = "deepseek";
  if (request.tools) body["tools"] = *request.tools;
  return body;
}

LlamaError map_llama_http_error(const HttpError& error) {
  // A failure other than a status (a transport error, for example) carries only the client's text
  // and no code.
  if (error.kind != HttpError::Kind::Status) {
    return LlamaError{fmt::format("llama-server request failed: {}", error.text), std::nullopt};
  }
  std::optional<std::string> code;
  // The code is set only when the body parses to an object whose `error.type` is
  // "exceed_context_size_error". An unparseable body still goes into the message, just without a
  // code.
  if (auto body = parse_json(error.text); body && body->is_object()) {
    const Json* detail = json_member(*body, "error");
    if (detail && detail->is_object() && json_string(*detail, "type") == "exceed_context_size_error") {
      code = kContextOverflowCode;
    }
  }
  return LlamaError{fmt::format("llama-server returned {}: {}", error.status, error.text), std::move(code)};
}

std::expected<void, LlamaError> llama_stream_chat(const ChatRequest& request, const StreamSink& sink,
                                                  const LlamaTimings& timings) {
  auto server = ensure_llama_server(request.model_path, request.opts, timings);
  // A server that fails to start gives its own message and no code.
  if (!server) return std::unexpected(LlamaError{server.error(), std::nullopt});
  const std::string body = to_compact(chat_request_body(request));

  ChatStreamReader reader(sink);
  // The reader's `feed` returns the body step, so once the reader ends or fails, the transfer is
  // stopped early.
  auto posted = (*server)->agent().post_json((*server)->base_url() + kChatPath, (*server)->api_key(), body,
                                             [&reader](std::string_view bytes) { return reader.feed(bytes); });
  // If the reader failed first, its failure wins; the HTTP error most likely only reflects the
  // stop. A body-read error becomes the reader's failure, so `finish` reports it. Any other error
  // returns here, before `finish`, so the sink gets no tool calls and no `Done`.
  if (!posted && !reader.failed()) {
    if (posted.error().kind != HttpError::Kind::Body) return std::unexpected(map_llama_http_error(posted.error()));
    reader.fail(LlamaError{fmt::format("read stream: {}", posted.error().text), std::nullopt});
  }
  return reader.finish();
}

Result<std::string> llama_complete_task(const std::filesystem::path& model_path, const std::string& prompt,
                                        const LlamaTimings& timings) {
  ServerOpts opts = default_server_opts();
  opts.ctx_size = kCompletionContext;
  // If the spawn fails, `DORV_TRY` returns here, and there is no server to shut down.
  LlamaServerRef server = DORV_TRY(spawn_llama_server(model_path, opts, timings));
  log::logger("dorv_edge_core::llama::runtime")->info("llama-server up on {}", server->base_url());

  Json request = Json::object();
  request["messages"] = Json::array({Json{{"role", "user"}, {"content", prompt}}});
  request["max_tokens"] = kCompletionMaxTokens;
  request["stream"] = false;
  request["chat_template_kwargs"] = Json{{"enable_thinking", false}};

  std::string answer_body;
  auto posted = server->agent().post_json(server->base_url() + kChatPath, server->api_key(), to_compact(request),
                                          [&answer_body](std::string_view bytes) {
                                            answer_body.append(bytes);
                                            return BodyStep::Continue;
                                          });
  // The result is gathered inside a lambda so that the shutdown below runs on every path that
  // follows the spawn.
  Result<std::string> answer = [&]() -> Result<std::string> {
    if (!posted) return Err(map_llama_http_error(posted.error()).message);
    auto parsed = parse_json(answer_body);
    if (!parsed) return Err(fmt::format("decode completion JSON: {}", parsed.error()));
    const Json* content = nullptr;
    // The answer is read from `choices[0].message.content`. Any other shape fails, and the error
    // includes the whole body.
    if (const Json* choices = json_member(*parsed, "choices"); choices && choices->is_array() && !choices->empty()) {
      if (const Json* message = json_member(choices->front(), "message")) content = json_member(*message, "content");
    }
    if (!content || !content->is_string()) {
      return Err(fmt::format("unexpected completion shape: {}", to_compact(*parsed)));
    }
    return content->get<std::string>();
  }();
  shutdown_llama_server(std::move(server), timings);
  return answer;
}

}  // namespace dorv::edge
