// The secret catalog as one JSON document: {"revision": …, "aliases": […]}.
//
// Reading is strict where the records are (a repeated declared member at any level, an
// unknown member inside a grant, `auth`, binding or action, an unknown tag value, trailing
// text: all refused) and lenient where the format allows growth (unknown members at the top
// and inside an alias are ignored, and dropped on the next write). Text nested deeper than
// `kCatalogMaxDepth` is refused before any record is read, so hostile nesting costs neither
// stack nor time.
//
// Writing gives one canonical compact text: members in declared order ("kind" and "mode"
// first), defaults always written ("usages": [], "allow_private": false, nulls for absent
// "url", "label" and "account"), "ca_pem" only when present, standard JSON escaping
// (quotation mark, reverse solidus, controls below U+0020) and every other character as
// UTF-8, no line feed at the end. The file and the commands' replies share this form.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"

namespace dorv::edge {

struct CatalogDocument {
  std::string revision;
  std::vector<SecretAlias> aliases;
  static Result<CatalogDocument> from_json(const Json& json);
  bool operator==(const CatalogDocument&) const = default;
};

// Far deeper than the records go (seven levels); only ignored members can reach it.
inline constexpr std::size_t kCatalogMaxDepth = 128;

// The document of `text`, or the JSON reader's message ("duplicate field `alias`", a parse
// error …). The store words its own refusal; the message is for tests and logs of shape.
Result<CatalogDocument> parse_catalog_document(std::string_view text);

// The compact text of a document.
std::string catalog_document_text(std::string_view revision, std::span<const SecretAlias> aliases);

// Appends the member `"aliases":[…]` (no separator before it) to a compact object being
// written as text.
void append_catalog_aliases(std::string& out, std::span<const SecretAlias> aliases);

// Sets the member "aliases" of a reply being built to the same array; dumped compactly it
// gives the same bytes as the file.
void serialize_catalog_aliases(Json& reply, std::span<const SecretAlias> aliases);

}  // namespace dorv::edge
