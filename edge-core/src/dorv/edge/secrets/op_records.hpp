// What the 1Password listings read from `op`'s JSON output, and what they answer.
//
// The readers are strict about the members they list and blind to everything else: a listed
// member must appear at most once and with its JSON type (null only where a record allows
// it), a required one must be there, and nothing but white space may follow the value.
// Members that are not listed, at any depth, are skipped while parsing and never stored, so
// the item metadata's field values (which `op item get` prints) never reach memory that
// outlives the parse, a reply, an error or a log. A reader's failure is one fixed text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge {

inline constexpr std::string_view kOpAccountMetadataInvalid = "invalid 1Password account metadata";
inline constexpr std::string_view kOpVaultMetadataInvalid = "invalid 1Password vault metadata";
inline constexpr std::string_view kOpItemMetadataInvalid = "invalid 1Password item metadata";
inline constexpr std::string_view kOpFieldMetadataInvalid = "invalid 1Password field metadata";
inline constexpr std::string_view kOpTooManyFields = "too many fields in the selected 1Password item";
inline constexpr std::string_view kOpFieldIdentifierInvalid = "invalid 1Password field identifier";
inline constexpr std::string_view kOpFieldIdentifierAmbiguous = "ambiguous 1Password field identifier";
inline constexpr std::size_t kOpMaxFields = 256;

struct OpAccount {
  std::string id;  // the account's "account_uuid"
  std::string email;
  std::string url;
};

struct OpVault {
  std::string id;
  std::string name;
};

struct OpItem {
  std::string id;
  std::string title;
  std::string category;
  std::optional<std::string> url;  // the web origin of the chosen URL
};

struct OpField {
  std::string field;  // id, or section id "/" id
  std::string label;
  std::string kind;
  std::optional<std::string> section;  // the section's label
};

// `op account list --format json`: an array of {"url","email","account_uuid"}.
Result<std::vector<OpAccount>> read_op_accounts(std::string_view output);
// `op vault list --format json`: an array of {"id","name"}.
Result<std::vector<OpVault>> read_op_vaults(std::string_view output);
// `op item list --format json`: an array of {"id","title","category","urls"?}.
Result<std::vector<OpItem>> read_op_items(std::string_view output);
// `op item get --format json`: {"fields"?: [{"id","label","type","section"?}]}, with the field
// rules (count, identifiers, uniqueness); no partial list.
Result<std::vector<OpField>> read_op_fields(std::string_view output);

// A field or section identifier: not only spaces, a valid reference field, and every byte an
// ASCII letter, digit, "-", "_", "." or space.
bool check_op_field_identifier(std::string_view text);

// The web origin ("scheme://host[:port]") of an http(s) URL, or nothing.
std::optional<std::string> op_web_origin(std::string_view href);

// Replies: {"id","email","url"}, {"id","name"}, {"id","title","category","url"},
// {"field","label","kind","section"}.
Json write_op_accounts(const std::vector<OpAccount>& accounts);
Json to_json(const OpVault& vault);
Json to_json(const OpItem& item);
Json to_json(const OpField& field);

}  // namespace dorv::edge
