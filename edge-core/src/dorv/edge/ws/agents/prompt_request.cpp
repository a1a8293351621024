#include "dorv/edge/ws/agents/prompt_request.hpp"

#include <fmt/format.h>

#include <array>

#include "dorv/common/sha256.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"

namespace dorv::edge::ws::agents {
namespace {

// ---- Reading members ----------------------------------------------------------------------

// A member that the protocol marks optional: absent and null both read as absent.
const Json* optional_member(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member && !member->is_null() ? member : nullptr;
}

// Copies the member `key` into `out` when it is there and `accepts` it; the error otherwise.
template <class Accepts>
Status copy_member(const Json& from, std::string_view key, bool required, std::string_view expected, Accepts accepts,
                   Json& out) {
  const Json* member = optional_member(from, key);
  if (!member) {
    if (required) return Err(fmt::format("missing field `{}`", key));
    return {};
  }
  if (!accepts(*member)) return Err(fmt::format("invalid type for `{}`: expected {}", key, expected));
  out[std::string(key)] = *member;
  return {};
}

bool is_string(const Json& v) { return v.is_string(); }
bool is_object(const Json& v) { return v.is_object(); }
bool is_integer(const Json& v) { return v.is_number_integer(); }
bool is_number(const Json& v) { return v.is_number(); }
bool is_audience(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& role : v) {
    if (!role.is_string() || (role != "user" && role != "assistant")) return false;
  }
  return true;
}

Status text_member(const Json& from, std::string_view key, bool required, Json& out) {
  return copy_member(from, key, required, "a string", is_string, out);
}
Status meta_member(const Json& from, Json& out) {
  return copy_member(from, "_meta", false, "an object", is_object, out);
}

Status annotations_member(const Json& from, Json& out) {
  const Json* member = optional_member(from, "annotations");
  if (!member) return {};
  if (!member->is_object()) return Err("invalid type for `annotations`: expected an object");
  Json annotations = Json::object();
  if (auto s = copy_member(*member, "audience", false, "a list of \"user\" and \"assistant\"", is_audience, annotations); !s) return s;
  if (auto s = text_member(*member, "lastModified", false, annotations); !s) return s;
  if (auto s = copy_member(*member, "priority", false, "a number", is_number, annotations); !s) return s;
  if (auto s = meta_member(*member, annotations); !s) return s;
  out["annotations"] = std::move(annotations);
  return {};
}

// Embedded contents: text contents when "text" is a string, else blob contents.
Status resource_member(const Json& from, Json& out) {
  const Json* member = optional_member(from, "resource");
  if (!member) return Err("missing field `resource`");
  if (!member->is_object()) return Err("invalid type for `resource`: expected an object");
  Json contents = Json::object();
  const Json* text = optional_member(*member, "text");
  if (text && text->is_string()) {
    if (auto s = text_member(*member, "mimeType", false, contents); !s) return s;
    contents["text"] = *text;
    if (auto s = text_member(*member, "uri", true, contents); !s) return s;
  } else {
    if (!optional_member(*member, "blob")) return Err("`resource` holds neither text nor blob contents");
    if (auto s = text_member(*member, "blob", true, contents); !s) return s;
    if (auto s = text_member(*member, "mimeType", false, contents); !s) return s;
    if (auto s = text_member(*member, "uri", true, contents); !s) return s;
  }
  if (auto s = meta_member(*member, contents); !s) return s;
  out["resource"] = std::move(contents);
  return {};
}

Result<Json> canonical_block(const Json& value, BlockKind kind, std::string_view type) {
  Json block = Json::object();
  block["type"] = type;
  if (auto s = annotations_member(value, block); !s) return Err(s.error());
  Status status;
  switch (kind) {
    case BlockKind::Text:
      status = text_member(value, "text", true, block);
      break;
    case BlockKind::Image:
      status = text_member(value, "data", true, block);
      if (status) status = text_member(value, "mimeType", true, block);
      if (status) status = text_member(value, "uri", false, block);
      break;
    case BlockKind::Audio:
      status = text_member(value, "data", true, block);
      if (status) status = text_member(value, "mimeType", true, block);
      break;
    case BlockKind::ResourceLink:
      status = text_member(value, "description", false, block);
      if (status) status = text_member(value, "mimeType", false, block);
      if (status) status = text_member(value, "name", true, block);
      if (status) status = copy_member(value, "size", false, "an integer", is_integer, block);
      if (status) status = text_member(value, "title", false, block);
      if (status) status = text_member(value, "uri", true, block);
      break;
    case BlockKind::Resource:
      status = resource_member(value, block);
      break;
  }
  if (!status) return Err(status.error());
  if (auto s = meta_member(value, block); !s) return Err(s.error());
  return block;
}

constexpr std::array<std::pair<std::string_view, BlockKind>, 5> kBlockTypes{{
    {"text", BlockKind::Text},
    {"image", BlockKind::Image},
    {"audio", BlockKind::Audio},
    {"resource_link", BlockKind::ResourceLink},
    {"resource", BlockKind::Resource},
}};

// ---- Unicode white space ------------------------------------------------------------------

bool is_white_space(char32_t c) {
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
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (lead >= 0x80 && lead < 0xC0) return false;
    if (i + length > text.size()) return false;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_white_space(c)) return false;
    i += length;
  }
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

// Only the exact integer 1.
bool is_protocol_one(const Json& value) {
  return (value.is_number_unsigned() && value.get<std::uint64_t>() == 1) ||
         (value.is_number_integer() && value.get<std::int64_t>() == 1);
}

}  // namespace

Result<PromptBlock> read_prompt_block(const Json& value) {
  if (!value.is_object()) return Err("expected a content block object");
  const Json* type = json_member(value, "type");
  if (!type) return Err("missing field `type`");
  if (!type->is_string()) return Err("invalid type for `type`: expected a string");
  const auto& name = type->get_ref<const std::string&>();
  for (const auto& [tag, kind] : kBlockTypes) {
    if (name != tag) continue;
    auto block = canonical_block(value, kind, tag);
    if (!block) return Err(std::move(block).error());
    return PromptBlock{kind, std::move(*block)};
  }
  return Err(fmt::format("unknown variant `{}`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`",
                         name));
}

std::expected<PromptRequest, PromptFieldError> read_prompt_request(const Json& request, std::string request_id) {
  auto refuse = [](std::string_view message, std::string_view code) {
    return std::unexpected(PromptFieldError{std::string(message), std::string(code)});
  };
  PromptRequest out;
  out.request_id = std::move(request_id);
  auto agent = json_str_field(request, "agent");
  if (!agent) return refuse(kNoAgentId, kAgentMissing);
  out.agent = std::move(*agent);
  if (auto conversation = json_str_field(request, "conversation_id")) {
    out.conversation = std::move(*conversation);
    out.named_conversation = true;
  } else {
    out.conversation = "request:" + out.request_id;
  }

  const Json* prompt = json_member(request, "prompt");
  if (!prompt || prompt->is_null()) return refuse(kPromptEmpty, kPromptEmptyCode);
  if (prompt->is_string()) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = *prompt;
    out.blocks.push_back({BlockKind::Text, std::move(block)});
  } else if (prompt->is_array()) {
    out.blocks.reserve(prompt->size());
    for (std::size_t i = 0; i < prompt->size(); ++i) {
      auto block = read_prompt_block((*prompt)[i]);
      if (!block) {
        return refuse(fmt::format("invalid ACP prompt blocks: block {}: {}", i, block.error()), kPromptInvalidCode);
      }
      out.blocks.push_back(std::move(*block));
    }
  } else {
    return refuse(kPromptNotTextOrBlocks, kPromptInvalidCode);
  }
  if (prompt_is_empty(out.blocks)) return refuse(kPromptEmpty, kPromptEmptyCode);

  const Json* protocol = json_member(request, "admission_protocol");
  const Json* issued = json_member(request, "issued_at_ms");
  if (protocol || issued) {
    const bool valid = protocol && issued && is_protocol_one(*protocol) && issued->is_number_unsigned() &&
                       issued->get<std::uint64_t>() != 0;
    if (!valid) return refuse(kAdmissionInvalid, kAdmissionInvalidCode);
    out.issued_at_ms = issued->get<std::uint64_t>();
  }

  if (out.named_conversation) {
    if (const Json* continuation = json_member(request, "continuation")) out.continuation = *continuation;
  }
  return out;
}

bool prompt_is_empty(const std::vector<PromptBlock>& blocks) {
  for (const auto& block : blocks) {
    if (block.kind != BlockKind::Text) return false;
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
    if (block.kind != BlockKind::Text) return sha256_hex(blocks_json);
  }
  return std::nullopt;
}

}  // namespace dorv::edge::ws::agents
