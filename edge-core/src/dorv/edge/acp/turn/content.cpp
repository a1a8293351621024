/*
 * Converts prompt content blocks between the C++ structs and their JSON form.
 * `content_block_value` visits the block variant and writes each alternative's members. The absent
 * optionals go through `put_text` and `put_json`, so they are left out. Reading runs the other
 * way: `content_block_from_value` picks the alternative from `type`, and the small readers below
 * check each member. Every reader returns a `Result`, and `DORV_TRY` hands the first error
 * straight back to the caller, so a failed read yields no partial block.
 */
#include "dorv/edge/acp/turn/content.hpp"

#include <fmt/format.h>

namespace dorv::edge::acp {
namespace {

// Combines several lambdas into one visitor, so that `std::visit` can pick the handler for each
// alternative by overload resolution.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// This deduction guide lets `Overloaded{lambda, ...}` deduce its bases from the lambdas without
// naming their types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Writes the key only when the optional holds a value, so an absent member never appears as a JSON
// null.
void put_text(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}
void put_json(Json& out, const char* key, const std::optional<Json>& value) {
  if (value) out[key] = *value;
}

// Always yields an object, even `{}` when every field is absent. The reader turns `{}` back into
// an engaged but empty `Annotations`, so the round trip holds.
Json annotations_value(const Annotations& a) {
  Json out = Json::object();
  put_json(out, "audience", a.audience);
  put_text(out, "lastModified", a.last_modified);
  put_json(out, "priority", a.priority);
  put_json(out, "_meta", a.meta);
  return out;
}

void put_annotations(Json& out, const std::optional<Annotations>& a) {
  if (a) out["annotations"] = annotations_value(*a);
}

// ---- reading ----

const Json* present(const Json& object, const char* key) {
  // A key whose value is JSON null is treated exactly like a missing key, so `"uri": null` reads
  // as absent.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Missing and wrongly typed values give different messages: `{"text": 5}` gives "invalid type for
// `text`", and `{}` gives "missing field `text`".
Result<std::string> required_text(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return Err(fmt::format("missing field `{}`", key));
  if (!v->is_string()) return Err(fmt::format("invalid type for `{}`", key));
  return v->get<std::string>();
}

// Absent or null yields an empty optional. Only a present value that is not a string is an error.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return Err(fmt::format("invalid type for `{}`", key));
  return std::optional<std::string>(v->get<std::string>());
}

// `_meta` must be a JSON object when present. A string or an array there fails the whole block.
Result<std::optional<Json>> optional_meta(const Json& object) {
  const Json* v = present(object, "_meta");
  if (!v) return std::optional<Json>();
  if (!v->is_object()) return Err(std::string("invalid type for `_meta`"));
  return std::optional<Json>(*v);
}

Result<std::optional<Annotations>> optional_annotations(const Json& object) {
  const Json* v = present(object, "annotations");
  if (!v) return std::optional<Annotations>();
  if (!v->is_object()) return Err(std::string("invalid type for `annotations`"));
  Annotations a;
  // Any array is accepted as the audience, and its elements are not checked. Likewise any number
  // is accepted as the priority.
  if (const Json* audience = present(*v, "audience")) {
    if (!audience->is_array()) return Err(std::string("invalid type for `audience`"));
    a.audience = *audience;
  }
  a.last_modified = DORV_TRY(optional_text(*v, "lastModified"));
  if (const Json* priority = present(*v, "priority")) {
    if (!priority->is_number()) return Err(std::string("invalid type for `priority`"));
    a.priority = *priority;
  }
  a.meta = DORV_TRY(optional_meta(*v));
  return std::optional<Annotations>(std::move(a));
}

Result<std::variant<TextResourceContents, BlobResourceContents>> resource_from_value(const Json& value) {
  if (!value.is_object()) return Err(std::string("invalid type for `resource`"));
  // The form is chosen only by a non-null `text`. Any other object is read as a blob, so `{"uri":
  // "x"}` fails with "missing field `blob`".
  if (present(value, "text")) {
    TextResourceContents r;
    // The order of these reads decides which error is reported first. A text resource missing both
    // `text` and `uri` reports `text`.
    r.mime_type = DORV_TRY(optional_text(value, "mimeType"));
    r.text = DORV_TRY(required_text(value, "text"));
    r.uri = DORV_TRY(required_text(value, "uri"));
    r.meta = DORV_TRY(optional_meta(value));
    return r;
  }
  BlobResourceContents r;
  r.blob = DORV_TRY(required_text(value, "blob"));
  r.mime_type = DORV_TRY(optional_text(value, "mimeType"));
  r.uri = DORV_TRY(required_text(value, "uri"));
  r.meta = DORV_TRY(optional_meta(value));
  return r;
}

}  // namespace

// Each lambda sets `type` first and then the block's members. Required members are always written,
// and optional ones only when set.
Json content_block_value(const ContentBlock& block) {
  return std::visit(
      Overloaded{
          [](const TextContent& b) {
            Json out = Json::object();
            out["type"] = "text";
            put_annotations(out, b.annotations);
            out["text"] = b.text;
            put_json(out, "_meta", b.meta);
            return out;
          },
          [](const ImageContent& b) {
            Json out = Json::object();
            out["type"] = "image";
            put_annotations(out, b.annotations);
            out["data"] = b.data;
            out["mimeType"] = b.mime_type;
            put_text(out, "uri", b.uri);
            put_json(out, "_meta", b.meta);
            return out;
          },
          [](const AudioContent& b) {
            Json out = Json::object();
            out["type"] = "audio";
            put_annotations(out, b.annotations);
            out["data"] = b.data;
            out["mimeType"] = b.mime_type;
            put_json(out, "_meta", b.meta);
            return out;
          },
          [](const ResourceLink& b) {
            Json out = Json::object();
            out["type"] = "resource_link";
            put_annotations(out, b.annotations);
            put_text(out, "description", b.description);
            put_text(out, "mimeType", b.mime_type);
            out["name"] = b.name;
            // `size` is written whenever it is engaged, so a size of 0 still appears.
            if (b.size) out["size"] = *b.size;
            put_text(out, "title", b.title);
            out["uri"] = b.uri;
            put_json(out, "_meta", b.meta);
            return out;
          },
          [](const EmbeddedResource& b) {
            Json out = Json::object();
            out["type"] = "resource";
            put_annotations(out, b.annotations);
            Json resource = Json::object();
            // The embedded resource carries no tag of its own. The reader tells the two forms
            // apart only by the presence of `text`.
            std::visit(Overloaded{[&](const TextResourceContents& r) {
                                    put_text(resource, "mimeType", r.mime_type);
                                    resource["text"] = r.text;
                                    resource["uri"] = r.uri;
                                    put_json(resource, "_meta", r.meta);
                                  },
                                  [&](const BlobResourceContents& r) {
                                    resource["blob"] = r.blob;
                                    put_text(resource, "mimeType", r.mime_type);
                                    resource["uri"] = r.uri;
                                    put_json(resource, "_meta", r.meta);
                                  }},
                       b.resource);
            out["resource"] = std::move(resource);
            put_json(out, "_meta", b.meta);
            return out;
          },
      },
      block);
}

Json content_blocks_value(const std::vector<ContentBlock>& blocks) {
  Json out = Json::array();
  // Each block is converted independently, and an empty vector gives `[]`.
  for (const auto& block : blocks) out.push_back(content_block_value(block));
  return out;
}

Result<ContentBlock> content_block_from_value(const Json& value) {
  if (!value.is_object()) return Err(std::string("invalid type for content block"));
  // `type`, annotations and meta are all read before the dispatch. So a bad `_meta` is reported
  // even for a block whose type is unknown, and the unknown type is checked last.
  const std::string type = DORV_TRY(required_text(value, "type"));
  auto annotations = DORV_TRY(optional_annotations(value));
  auto meta = DORV_TRY(optional_meta(value));
  if (type == "text") {
    // The braced initializer must follow the struct's member order: annotations, text, meta.
    return TextContent{std::move(annotations), DORV_TRY(required_text(value, "text")), std::move(meta)};
  }
  if (type == "image") {
    // A braced list evaluates left to right, so a missing `data` is reported before a missing
    // `mimeType`.
    ImageContent b{std::move(annotations), DORV_TRY(required_text(value, "data")),
                   DORV_TRY(required_text(value, "mimeType")), DORV_TRY(optional_text(value, "uri")), std::move(meta)};
    return b;
  }
  if (type == "audio") {
    return AudioContent{std::move(annotations), DORV_TRY(required_text(value, "data")),
                        DORV_TRY(required_text(value, "mimeType")), std::move(meta)};
  }
  if (type == "resource_link") {
    ResourceLink b;
    b.annotations = std::move(annotations);
    b.description = DORV_TRY(optional_text(value, "description"));
    b.mime_type = DORV_TRY(optional_text(value, "mimeType"));
    b.name = DORV_TRY(required_text(value, "name"));
    if (const Json* size = present(value, "size")) {
      // Only integer JSON numbers are accepted, so a size of 1.5 is rejected.
      if (!size->is_number_integer()) return Err(std::string("invalid type for `size`"));
      b.size = size->get<std::int64_t>();
    }
    b.title = DORV_TRY(optional_text(value, "title"));
    b.uri = DORV_TRY(required_text(value, "uri"));
    b.meta = std::move(meta);
    return b;
  }
  if (type == "resource") {
    const Json* resource = present(value, "resource");
    // A null `resource` counts as missing here as well.
    if (!resource) return Err(std::string("missing field `resource`"));
    return EmbeddedResource{std::move(annotations), DORV_TRY(resource_from_value(*resource)), std::move(meta)};
  }
  return Err(fmt::format("unknown content block type `{}`", type));
}

Result<std::vector<ContentBlock>> content_blocks_from_value(const Json& value) {
  if (!value.is_array()) return Err(std::string("invalid type for prompt: expected an array of content blocks"));
  std::vector<ContentBlock> out;
  // `reserve` sizes the vector once from the array length, so the loop never reallocates.
  out.reserve(value.size());
  // The first failing block ends the whole read; no partial list is returned.
  for (const auto& item : value) out.push_back(DORV_TRY(content_block_from_value(item)));
  return out;
}

}  // namespace dorv::edge::acp
