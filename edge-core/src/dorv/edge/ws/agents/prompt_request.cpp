/*
 * Reads an acp_request's fields into a PromptRequest and derives the stored forms of its prompt.
 * read_prompt_request checks the agent, the conversation, the prompt, the prompt's emptiness and
 * the admission fields in that order, and stops at the first failure with a message and a code. A
 * plain-text prompt becomes one text block, and an array is read block by block through
 * read_prompt_block. Each block keeps both its canonical Json and the parsed ContentBlock.
 * prompt_blocks_json, prompt_checkpoint_text and prompt_content_digest all work from the canonical
 * Json, so equal prompts give equal text and hashes.
 */
#include "dorv/edge/ws/agents/prompt_request.hpp"

#include <fmt/format.h>


#include "dorv/common/sha256.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"

namespace dorv::edge::ws::agents {
namespace {

// ---- Unicode white space ------------------------------------------------------------------

bool is_white_space(char32_t c) {
  // These are the code points of Unicode's White_Space property: tab through carriage return,
  // space, NEL, no-break space, and the wider spaces and separators.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether every character of `text` is white space. Text from the link is valid UTF-8 (the
// router refuses anything else), so the decoding needs no error path: a stray byte counts as
// a character that is not white space.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte: below 0x80 is one byte, below 0xE0 two, below 0xF0
    // three, and anything else four.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A continuation byte (0x80–0xBF) where a character should start is not white space, so the
    // text is not blank.
    if (lead >= 0x80 && lead < 0xC0) return false;
    // A sequence cut short by the end of the text also makes the text not blank.
    if (i + length > text.size()) return false;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // Example: U+3000 arrives as E3 80 80; the lead 0xE3 gives length 3 and c = 0x3, then 0x3<<6 =
    // 0xC0, then 0xC0<<6 = 0x3000.
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_white_space(c)) return false;
    i += length;
  }
  // Empty text has nothing to reject, so it counts as blank.
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

// Only the exact integer 1.
bool is_protocol_one(const Json& value) {
  // JSON may hold 1 as a signed or an unsigned integer, so both are accepted; 1.0 is a floating
  // number and is refused.
  return (value.is_number_unsigned() && value.get<std::uint64_t>() == 1) ||
         (value.is_number_integer() && value.get<std::int64_t>() == 1);
}

}  // namespace

Result<PromptBlock> read_prompt_block(const Json& value) {
  auto block = acp::content_block_from_value(value);
  if (!block) return Err(std::move(block).error());
  // The variant's order is the kinds' order.
  const auto kind = static_cast<BlockKind>(block->index());
  // The canonical value is rebuilt from the parsed block, not copied from the input, so the
  // sender's member order and unknown members do not survive.
  Json canonical = acp::content_block_value(*block);
  return PromptBlock{kind, std::move(canonical), std::move(*block)};
}

std::expected<PromptRequest, PromptFieldError> read_prompt_request(const Json& request, std::string request_id) {
  auto refuse = [](std::string_view message, std::string_view code) {
    return std::unexpected(PromptFieldError{std::string(message), std::string(code)});
  };
  PromptRequest out;
  out.request_id = std::move(request_id);
  auto agent = json_str_field(request, "agent");
  // A missing agent is the first failure reported, before the prompt is looked at.
  if (!agent) return refuse(kNoAgentId, kAgentMissing);
  out.agent = std::move(*agent);
  if (auto conversation = json_str_field(request, "conversation_id")) {
    out.conversation = std::move(*conversation);
    out.named_conversation = true;
  } else {
    // Example: request_id "r7" with no conversation_id gives conversation "request:r7".
    // named_conversation stays false, so any continuation is ignored.
    out.conversation = "request:" + out.request_id;
  }

  const Json* prompt = json_member(request, "prompt");
  // A missing or null prompt is reported as empty rather than as invalid.
  if (!prompt || prompt->is_null()) return refuse(kPromptEmpty, kPromptEmptyCode);
  if (prompt->is_string()) {
    acp::ContentBlock block = acp::text_block(prompt->get<std::string>());
    Json value = acp::content_block_value(block);
    out.blocks.push_back({BlockKind::Text, std::move(value), std::move(block)});
  } else if (prompt->is_array()) {
    out.blocks.reserve(prompt->size());
    for (std::size_t i = 0; i < prompt->size(); ++i) {
      auto block = read_prompt_block((*prompt)[i]);
      if (!block) {
        // Block indexes are zero-based, so a bad third block reads "block 2: …". No later block is
        // checked.
        return refuse(fmt::format("invalid ACP prompt blocks: block {}: {}", i, block.error()), kPromptInvalidCode);
      }
      out.blocks.push_back(std::move(*block));
    }
  } else {
    return refuse(kPromptNotTextOrBlocks, kPromptInvalidCode);
  }
  // Emptiness is checked after parsing, so an empty array, a string of spaces, or only blank text
  // blocks all get the empty code.
  if (prompt_is_empty(out.blocks)) return refuse(kPromptEmpty, kPromptEmptyCode);

  const Json* protocol = json_member(request, "admission_protocol");
  const Json* issued = json_member(request, "issued_at_ms");
  // Either admission field alone is refused. Protocol 1 with issued_at_ms 0 is also refused. With
  // neither field, issued_at_ms stays empty.
  if (protocol || issued) {
    const bool valid = protocol && issued && is_protocol_one(*protocol) && issued->is_number_unsigned() &&
                       issued->get<std::uint64_t>() != 0;
    if (!valid) return refuse(kAdmissionInvalid, kAdmissionInvalidCode);
    out.issued_at_ms = issued->get<std::uint64_t>();
  }

  if (out.named_conversation) {
    // A null continuation is still stored, since only an absent member is skipped.
    if (const Json* continuation = json_member(request, "continuation")) out.continuation = *continuation;
  }
  return out;
}

bool prompt_is_empty(const std::vector<PromptBlock>& blocks) {
  for (const auto& block : blocks) {
    if (block.kind != BlockKind::Text) return false;
    // A text block's text is read from its canonical value; a non-text block ends the check at
    // once.
    if (!is_blank(block.value["text"].get_ref<const std::string&>())) return false;
  }
  return true;
}

std::string prompt_blocks_json(const std::vector<PromptBlock>& blocks) {
  std::string out = "[";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += ',';
    out += to_compact(blocks[i].value);
  }
  out += ']';
  return out;
}

std::string prompt_checkpoint_text(const std::vector<PromptBlock>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += '\n';
    const auto& block = blocks[i];
    if (block.kind == BlockKind::Text) {
      out += block.value["text"].get_ref<const std::string&>();
    } else {
      // A non-text block is named by the SHA-256 of its compact canonical JSON, so the same
      // attachment always gives the same checkpoint line.
      out += fmt::format(
          "[Attached content sha256:{}; available in the native ACP session, not in this text checkpoint]",
          sha256_hex(to_compact(block.value)));
    }
  }
  return out;
}

std::optional<std::string> prompt_content_digest(const std::vector<PromptBlock>& blocks,
                                                 std::string_view blocks_json) {
  for (const auto& block : blocks) {
    // The digest covers the whole list, text blocks included, as soon as one block is not text.
    if (block.kind != BlockKind::Text) return sha256_hex(blocks_json);
  }
  return std::nullopt;
}

}  // namespace dorv::edge::ws::agents
