// Secret references ("secret://{alias}/{field}"), the two character rules they share with the
// catalog validation, and the lookup of an alias by name.
//
// A reference is the only way a tool names a secret; it never carries a value. Parsing fails
// with one message for every fault, so a caller learns nothing about which part was wrong;
// a caller that needs another wording (a well-formed alias missing from the catalog) says it
// after the parse. The rules are pure byte tests with no texts of their own.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"

namespace dorv::edge {

inline constexpr std::string_view kSecretReferencePrefix = "secret://";
inline constexpr std::string_view kMalformedSecretReference = "malformed secret reference";
inline constexpr std::size_t kMaxAliasNameBytes = 128;
inline constexpr std::size_t kMaxFieldNameBytes = 256;

// Views into the parsed text: keep the text alive as long as the reference.
struct SecretReference {
  std::string_view alias;
  std::string_view field;
};

// "secret://", the alias up to the first "/", then the field (which may hold more "/").
Result<SecretReference> parse_secret_reference(std::string_view text);

// Every byte an ASCII letter or digit, "_", "-", "." or ":" (the length is the caller's test).
bool check_alias_chars(std::string_view bytes);

// 1 to 256 bytes of UTF-8 with no control character (U+0000-U+001F, U+007F-U+009F), no "?"
// or "#", and no empty, "." or ".." piece between "/".
bool check_reference_field(std::string_view text);

// Whether the UTF-8 text holds a C0 or C1 control character or DEL; text that is not UTF-8
// counts as holding one (it cannot be a name the user typed).
bool contains_control_character(std::string_view text);

// The first alias named `name` (byte for byte), or nullptr.
const SecretAlias* find_alias(std::span<const SecretAlias> aliases, std::string_view name);

// Whether the reference's alias is in the list and lists its field.
bool reference_available(std::span<const SecretAlias> aliases, const SecretReference& reference);

}  // namespace dorv::edge
