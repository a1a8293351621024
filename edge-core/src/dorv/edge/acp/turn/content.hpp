// The content blocks of a prompt, as the Agent Client Protocol defines them: text, image, audio,
// resource link and embedded resource.
//
// Guarantees: `content_block_value` writes a block's members in the protocol's order, leaves an
// absent optional member out (never null), and writes `_meta` last. `content_block_from_value`
// reads the same form back (unknown members ignored, a JSON null counts as absent), so a block
// survives the round trip unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge::acp {

struct Annotations {
  std::optional<Json> audience;
  std::optional<std::string> last_modified;
  std::optional<Json> priority;
  std::optional<Json> meta;
  bool operator==(const Annotations&) const = default;
};

struct TextContent {
  std::optional<Annotations> annotations;
  std::string text;
  std::optional<Json> meta;
  bool operator==(const TextContent&) const = default;
};

struct ImageContent {
  std::optional<Annotations> annotations;
  std::string data;
  std::string mime_type;
  std::optional<std::string> uri;
  std::optional<Json> meta;
  bool operator==(const ImageContent&) const = default;
};

struct AudioContent {
  std::optional<Annotations> annotations;
  std::string data;
  std::string mime_type;
  std::optional<Json> meta;
  bool operator==(const AudioContent&) const = default;
};

struct ResourceLink {
  std::optional<Annotations> annotations;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::string name;
  std::optional<std::int64_t> size;
  std::optional<std::string> title;
  std::string uri;
  std::optional<Json> meta;
  bool operator==(const ResourceLink&) const = default;
};

struct TextResourceContents {
  std::optional<std::string> mime_type;
  std::string text;
  std::string uri;
  std::optional<Json> meta;
  bool operator==(const TextResourceContents&) const = default;
};

struct BlobResourceContents {
  std::string blob;
  std::optional<std::string> mime_type;
  std::string uri;
  std::optional<Json> meta;
  bool operator==(const BlobResourceContents&) const = default;
};

struct EmbeddedResource {
  std::optional<Annotations> annotations;
  std::variant<TextResourceContents, BlobResourceContents> resource;
  std::optional<Json> meta;
  bool operator==(const EmbeddedResource&) const = default;
};

using ContentBlock = std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource>;

// A text block with no annotations and no meta.
inline ContentBlock text_block(std::string text) { return TextContent{std::nullopt, std::move(text), std::nullopt}; }

Json content_block_value(const ContentBlock& block);
Json content_blocks_value(const std::vector<ContentBlock>& blocks);

// One block from its protocol form: "missing field `{}`", "invalid type for `{}`", "unknown
// content block type `{}`".
Result<ContentBlock> content_block_from_value(const Json& value);
Result<std::vector<ContentBlock>> content_blocks_from_value(const Json& value);

}  // namespace dorv::edge::acp
