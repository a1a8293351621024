/*
 * Parses a stream of server-sent-event chat chunks. `feed` buffers the bytes and splits out
 * complete lines. `read_line` keeps only "data: " lines, marks the end at "[DONE]", and passes
 * parsed objects to `apply_chunk`. `apply_chunk` sends token and reasoning events to the sink at
 * once, records usage, and joins tool-call fragments by index. `finish` reads any last
 * unterminated line, then sends each gathered tool call followed by `Done`. The first failure is
 * kept, and after it no more lines are read.
 */
#include "dorv/edge/llama/chat_stream.hpp"

#include <limits>

#include "dorv/common/log.hpp"
#include "dorv/edge/utf8.hpp"

namespace dorv::edge {

namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kEndMarker = "[DONE]";

// A usage count: non-negative integers only (0 otherwise); counts past 32 bits saturate
// rather than wrap to a small, plausible-looking number.
std::uint32_t usage_count(const Json& usage, const char* key) {
  // Only integers count. 5000000000 saturates to 4294967295, -3 gives 0, and 12.0 gives 0 because
  // it is a float.
  const Json* value = json_member(usage, key);
  if (!value || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) {
    auto count = value->get<std::uint64_t>();
    return count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(count);
  }
  return 0;  // a negative integer
}

// The "index" of a tool-call fragment: 0 when missing, not an integer or past the signed range.
std::int64_t fragment_index(const Json& fragment) {
  // An unsigned value above the signed maximum falls to 0, merging into slot 0. Negative integers
  // are kept as they are, so -1 gets a slot of its own.
  const Json* index = json_member(fragment, "index");
  if (!index || !index->is_number_integer()) return 0;
  if (index->is_number_unsigned()) {
    auto value = index->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  return index->get<std::int64_t>();
}

// An empty string is treated like a missing one. This way no empty `Token` is sent, and an empty
// id or name never overwrites one already seen.
const std::string* non_empty_string(const Json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  const Json* value = json_member(*object, key);
  if (!value || !value->is_string()) return nullptr;
  const auto& text = value->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

}  // namespace

BodyStep ChatStreamReader::feed(std::string_view bytes) {
  if (ended_ || failure_) return BodyStep::Stop;
  // Bytes already pending hold no newline, so the search starts at the new bytes. With 7 bytes of
  // "data: {" pending, appending "}\n" starts the search at offset 7.
  std::size_t scanned = pending_.size();
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t newline = pending_.find('\n', scanned); newline != std::string::npos;
       newline = pending_.find('\n', start)) {
    read_line(std::string_view(pending_).substr(start, newline - start));
    start = newline + 1;
    // Splitting stops at the end marker or at the first failure. Any lines after it stay pending,
    // but they are never read, because `feed` and `finish` both skip them.
    if (ended_ || failure_) break;
  }
  pending_.erase(0, start);
  // The cap applies only to the unterminated remainder, which is one line still waiting for its
  // newline.
  if (!ended_ && !failure_ && pending_.size() > kLlamaReadCap) {
    fail(LlamaError{"read stream: a line of the stream is longer than 16 MiB", std::nullopt});
  }
  return ended_ || failure_ ? BodyStep::Stop : BodyStep::Continue;
}

void ChatStreamReader::fail(LlamaError error) {
  // Only the first failure is kept; any later ones are dropped.
  if (!failure_) failure_ = std::move(error);
}

std::expected<void, LlamaError> ChatStreamReader::finish() {
  // A final line that arrives without a newline is still read, unless the stream has already ended
  // or failed.
  if (!ended_ && !failure_ && !pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    read_line(last);
  }
  // On failure, no tool call and no `Done` reach the sink.
  if (failure_) return std::unexpected(*failure_);
  for (const auto& [index, call] : tool_calls_) {
    sink_(stream_event::ToolCall{call.id, call.name, call.arguments});
  }
  // `Done` carries counts only when a usage object was seen. A later usage chunk overwrites the
  // counts from an earlier one.
  if (usage_seen_) {
    sink_(stream_event::Done{prompt_tokens_, completion_tokens_});
  } else {
    sink_(stream_event::Done{});
  }
  return {};
}

void ChatStreamReader::read_line(std::string_view line) {
  // CRLF lines are accepted by dropping one trailing carriage return.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // UTF-8 is checked on every line, even lines such as comments that the prefix check would go on
  // to ignore.
  if (!is_valid_utf8(line)) {
    fail(LlamaError{"read stream: stream did not contain valid UTF-8", std::nullopt});
    return;
  }
  // Only lines starting with "data: ", space included, are read; "event:" lines and blank
  // separators are skipped.
  if (!line.starts_with(kDataPrefix)) return;
  std::string_view payload = line.substr(kDataPrefix.size());
  if (payload == kEndMarker) {
    ended_ = true;
    return;
  }
  // A chunk that fails to parse is logged at debug level and skipped, so it does not fail the
  // stream. JSON that parses to something other than an object is ignored.
  auto chunk = parse_json(payload);
  if (!chunk) {
    static const auto log = log::logger("dorv_edge_core::llama::server");
    log->debug("llama stream: skipping unparseable SSE chunk: {}", chunk.error());
    return;
  }
  if (chunk->is_object()) apply_chunk(*chunk);
}

void ChatStreamReader::apply_chunk(const Json& chunk) {
  // Any non-null `error` member fails the stream; `"error": null` does not.
  if (const Json* error = json_member(chunk, "error"); error && !error->is_null()) {
    fail(LlamaError{"llama-server error: " + to_compact(*error), std::nullopt});
    return;
  }
  // Usage is taken before the choices because one chunk can carry both. Only the first choice's
  // delta is read.
  if (const Json* usage = json_member(chunk, "usage"); usage && usage->is_object()) {
    prompt_tokens_ = usage_count(*usage, "prompt_tokens");
    completion_tokens_ = usage_count(*usage, "completion_tokens");
    usage_seen_ = true;
  }
  const Json* choices = json_member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return;
  const Json& first = choices->front();
  const Json* delta = first.is_object() ? json_member(first, "delta") : nullptr;
  if (!delta || !delta->is_object()) return;
  if (const std::string* content = non_empty_string(delta, "content")) {
    sink_(stream_event::Token{*content});
  }
  if (const std::string* reasoning = non_empty_string(delta, "reasoning_content")) {
    sink_(stream_event::Reasoning{*reasoning});
  }
  if (const Json* calls = json_member(*delta, "tool_calls"); calls && calls->is_array()) {
    for (const Json& fragment : *calls) apply_tool_call_fragment(fragment);
  }
}

void ChatStreamReader::apply_tool_call_fragment(const Json& fragment) {
  // The slot is looked up before the object check, so a non-object fragment still lands on slot 0.
  PendingToolCall& call = tool_calls_[fragment.is_object() ? fragment_index(fragment) : 0];
  if (!fragment.is_object()) return;
  // The id and name take the latest non-empty value, while the arguments are appended across
  // fragments. For example, `{"a"` and then `:1}` at index 0 join to `{"a":1}`.
  if (const std::string* id = non_empty_string(&fragment, "id")) call.id = *id;
  const Json* function = json_member(fragment, "function");
  if (const std::string* name = non_empty_string(function, "name")) call.name = *name;
  if (function && function->is_object()) {
    if (const Json* arguments = json_member(*function, "arguments"); arguments && arguments->is_string()) {
      call.arguments += arguments->get_ref<const std::string&>();
    }
  }
}

}  // namespace dorv::edge
