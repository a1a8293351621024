/*
 * Parses a reference into two views of the caller's text and applies the byte rules it shares with
 * catalog validation. The alias lookups are linear scans over the catalog span. Every parse fault
 * returns the same error text.
 */
#include "dorv/edge/secrets/references.hpp"

#include <algorithm>

#include "dorv/common/utf8.hpp"

namespace dorv::edge {

Result<SecretReference> parse_secret_reference(std::string_view text) {
  if (!text.starts_with(kSecretReferencePrefix)) return Err(std::string(kMalformedSecretReference));
  std::string_view rest = text.substr(kSecretReferencePrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return Err(std::string(kMalformedSecretReference));
  std::string_view alias = rest.substr(0, slash);
  std::string_view field = rest.substr(slash + 1);
  if (alias.empty() || alias.size() > kMaxAliasNameBytes || !check_alias_chars(alias) ||
      !check_reference_field(field)) {
    return Err(std::string(kMalformedSecretReference));
  }
  return SecretReference{alias, field};
}

bool check_alias_chars(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.' || c == ':';
  });
}

bool contains_control_character(std::string_view text) {
  // Because the UTF-8 check comes first, the loop below can treat each C2 byte as a real lead
  // byte.
  if (!is_valid_utf8(text)) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080-U+009F are the two bytes C2 80 to C2 9F in well-formed UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

bool check_reference_field(std::string_view text) {
  if (text.empty() || text.size() > kMaxFieldNameBytes) return false;
  if (contains_control_character(text)) return false;
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  std::size_t start = 0;
  // Walks the pieces between "/". "a//b", "/a" and "a/" each produce an empty piece and fail,
  // "a/../b" fails on "..", and "a/b" passes after its last piece.
  for (;;) {
    const auto end = text.find('/', start);
    // When no "/" follows, the substr length is npos, so the piece is the rest of the text.
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

const SecretAlias* find_alias(std::span<const SecretAlias> aliases, std::string_view name) {
  // Returns the first match. validate_secret_catalog rejects duplicate names, so in a validated
  // catalog this match is the only one.
  for (const auto& alias : aliases)
    if (alias.alias == name) return &alias;
  return nullptr;
}

bool reference_available(std::span<const SecretAlias> aliases, const SecretReference& reference) {
  const SecretAlias* alias = find_alias(aliases, reference.alias);
  // The field must appear in the alias's list byte for byte.
  return alias != nullptr &&
         std::find(alias->fields.begin(), alias->fields.end(), reference.field) !=
             alias->fields.end();
}

}  // namespace dorv::edge
