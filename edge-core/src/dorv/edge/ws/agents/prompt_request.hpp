// What an acp_request asks, read and checked before any journal or agent work: the request's
// ids, its conversation, the prompt as ACP content blocks, and how it was admitted by the
// service (admission protocol 0, or 1 with the original "issued_at_ms").
//
// Guarantees:
// - Every refusal is one of the field errors below, with its stable code; the request changes
//   nothing anywhere before it passes.
// - Prompt blocks are read as the protocol's five content blocks (acp/turn/content.hpp) and
//   kept in one canonical form (members in the protocol's order, unknown members dropped), so
//   the same prompt always serialises, hashes and is sent the same way, whatever member order
//   the service used.
// - The prompt's text checkpoint (what the journal keeps) holds text blocks as they are and a
//   digest line for every other block; the content digest covers the whole block list and
//   exists only when some block is not text.
// Nothing here blocks or locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/acp/turn/content.hpp"

namespace dorv::edge::ws::agents {

inline constexpr std::string_view kPromptEmpty = "the prompt is empty";
inline constexpr std::string_view kPromptEmptyCode = "acp_prompt_empty";
inline constexpr std::string_view kPromptNotTextOrBlocks = "the prompt must be text or ACP blocks";
inline constexpr std::string_view kPromptInvalidCode = "acp_prompt_invalid";
inline constexpr std::string_view kAdmissionInvalid = "admission protocol 1 requires the original issued_at_ms timestamp";
inline constexpr std::string_view kAdmissionInvalidCode = "acp_admission_invalid";
inline constexpr std::string_view kPromptSizeExceeded = "ACP prompt size limit exceeded";

// The compact JSON of the block list may be this long, not one byte more.
inline constexpr std::size_t kMaxPromptJsonBytes = 4'194'304;

// In the order of `acp::ContentBlock`'s alternatives.
enum class BlockKind { Text, Image, Audio, ResourceLink, Resource };

struct PromptBlock {
  BlockKind kind = BlockKind::Text;
  Json value;  // the canonical block object
  acp::ContentBlock block;
};

// A field error: the message and the code that the error frame carries.
struct PromptFieldError {
  std::string message;
  std::string code;
};

struct PromptRequest {
  std::string request_id;  // also the turn id
  std::string agent;
  std::string conversation;  // "request:{request_id}" when the request named none
  bool named_conversation = false;
  std::vector<PromptBlock> blocks;
  std::optional<std::uint64_t> issued_at_ms;  // admission protocol 1
  // Given only with a named conversation; a JSON null counts as given.
  std::optional<Json> continuation;
};

// One ACP content block, in canonical form, or the reader's message.
Result<PromptBlock> read_prompt_block(const Json& value);

// The request's fields after its text "request_id" (the caller reads that first: without one
// nothing is answered). Checks in order: agent, prompt, emptiness, admission fields.
std::expected<PromptRequest, PromptFieldError> read_prompt_request(const Json& request, std::string request_id);

// No blocks, or only text blocks whose text is empty or Unicode white space.
bool prompt_is_empty(const std::vector<PromptBlock>& blocks);

// The compact JSON array of the blocks.
std::string prompt_blocks_json(const std::vector<PromptBlock>& blocks);

// The text the journal keeps: the blocks joined by "\n", text blocks as their text, others as
// "[Attached content sha256:{}; available in the native ACP session, not in this text
// checkpoint]" with the SHA-256 of the block's compact JSON.
std::string prompt_checkpoint_text(const std::vector<PromptBlock>& blocks);

// SHA-256 (lower-case hex) of `blocks_json` when some block is not text; none otherwise.
std::optional<std::string> prompt_content_digest(const std::vector<PromptBlock>& blocks,
                                                 std::string_view blocks_json);

}  // namespace dorv::edge::ws::agents
