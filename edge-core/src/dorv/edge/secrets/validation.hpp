// The catalog validation: whether a list of aliases may be stored or activated.
//
// A pure check over the records (no file, keychain or network). It accepts the whole list or
// gives the fixed message of the first rule that fails: aliases in list order, and within an
// alias name, counts, fields, locator, then each usage in order. The message never names an
// alias, index, URL or value. Linear in the catalog's size: names, fields, browser fields,
// bindings and actions are checked for repeats with hash sets of views into the records.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"

namespace dorv::edge {

inline constexpr std::size_t kMaxCatalogAliases = 256;
inline constexpr std::size_t kMaxAliasFields = 64;
inline constexpr std::size_t kMaxAliasUsages = 64;

namespace catalog_messages {
inline constexpr std::string_view kTooManyAliases = "secret catalog exceeds 256 aliases";
inline constexpr std::string_view kAliasNames = "secret aliases must have unique, valid names";
inline constexpr std::string_view kCounts = "secret alias needs 1-64 fields and at most 64 usage rules";
inline constexpr std::string_view kFields = "secret fields must be valid and unique";
inline constexpr std::string_view kNativeAccount = "native secrets do not accept an external account";
inline constexpr std::string_view kOpLocator = "invalid 1Password item locator";
inline constexpr std::string_view kOneBrowserPolicy =
    "configure exactly one browser policy per reference field";
inline constexpr std::string_view kExactOrigin = "HTTP grants require an exact HTTPS origin";
inline constexpr std::string_view kMethods = "HTTP grants require explicit supported methods";
inline constexpr std::string_view kPaths =
    "HTTP grants require explicit paths without encoding or traversal";
inline constexpr std::string_view kAuthFields = "HTTP authentication must use selected secret fields";
inline constexpr std::string_view kTooManyHeaders = "too many permitted HTTP request headers";
inline constexpr std::string_view kAuthHeaderByCaller =
    "authentication headers cannot be supplied by the caller";
inline constexpr std::string_view kCaPem =
    "supply one public CA certificate, not a private key or a bundle";
inline constexpr std::string_view kBrowserPolicy = "invalid protected browser policy";
inline constexpr std::string_view kBrowserPages =
    "browser pages require exact HTTPS URLs on the granted origin";
inline constexpr std::string_view kBrowserBindings =
    "browser bindings require distinct selected fields and selectors";
inline constexpr std::string_view kBrowserFieldBound = "browser reference field must be bound to the form";
inline constexpr std::string_view kBrowserActions =
    "browser actions require unique names and local selectors";
}  // namespace catalog_messages

Status validate_secret_catalog(std::span<const SecretAlias> aliases);

// One HTTP grant against its alias's fields (also the preflight grant of a browser usage).
Status validate_http_grant(const HttpGrant& grant, std::span<const std::string> fields);

// The locator rules of the two providers.
Status check_native_locator(const SecretAlias& alias);
Status check_op_locator(const SecretAlias& alias);

// A CSS selector text: at most 512 bytes, not only white space, no control character.
bool check_selector_text(std::string_view text);

}  // namespace dorv::edge
