// The front end's local-model inference commands that need only the llama runtime:
// `inference_run` streams one chat completion into its "onToken" channel, `llama_smoke_test`
// checks a model file with a one-off server. Both run whole on the blocking pool.
#include "commands/inference.hpp"

#include <type_traits>
#include <variant>

#include "commands/models.hpp"

#include "dorv/edge/llama/chat.hpp"

namespace dorv::app::commands {

namespace se = edge::stream_event;

namespace {

Json optional_count(const std::optional<std::uint32_t>& count) { return count ? Json(*count) : Json(nullptr); }

}  // namespace

Json write_stream_event(const edge::StreamEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        Json object = Json::object();
        if constexpr (std::is_same_v<E, se::Token>) {
          object["type"] = "token";
          object["text"] = e.text;
        } else if constexpr (std::is_same_v<E, se::Reasoning>) {
          object["type"] = "reasoning";
          object["text"] = e.text;
        } else if constexpr (std::is_same_v<E, se::ToolCall>) {
          object["type"] = "tool_call";
          object["id"] = e.id;
          object["name"] = e.name;
          object["arguments"] = e.arguments;
        } else {
          object["type"] = "done";
          object["prompt_tokens"] = optional_count(e.prompt_tokens);
          object["completion_tokens"] = optional_count(e.completion_tokens);
        }
        return object;
      },
      event);
}

Result<Json> inference_run(const CommandContext&, std::string model_path, std::optional<Json> tools,
                           std::vector<Json> messages, std::uint32_t max_tokens,
                           std::optional<edge::ServerOpts> opts, std::optional<bool> enable_thinking,
                           shell::Channel on_token) {
  edge::ChatRequest request;
  request.model_path = std::move(model_path);
  request.opts = opts.value_or(edge::default_server_opts());
  request.messages = std::move(messages);
  if (tools && !tools->is_null()) request.tools = std::move(*tools);
  request.max_tokens = max_tokens;
  request.enable_thinking = enable_thinking.value_or(false);
  // A channel whose page is gone drops the message; the stream goes on regardless.
  auto sink = [&on_token](const edge::StreamEvent& event) { on_token.send(write_stream_event(event)); };
  auto streamed = edge::llama_stream_chat(request, sink);
  if (!streamed) return Err(streamed.error().message);
  return Json(nullptr);
}

Result<Json> llama_smoke_test(const CommandContext&, std::string model_path, std::string prompt) {
  auto answer = edge::llama_complete_task(model_path, prompt);
  if (!answer) return Err(answer.error());
  return Json(*answer);
}

}  // namespace dorv::app::commands
