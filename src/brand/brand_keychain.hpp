// The brand bridge's keychain commands: a key gate, then one keychain entry per key under the
// application's keychain service. The gate runs before any keychain access, so a refused key
// never reaches the Secret Service (no prompt, no unlock). Values are never logged and never
// appear in an error.
#pragma once

#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::app {

// The application's API token slot: always allowed.
inline constexpr std::string_view kApiTokenKey = "euol_tfw_vbgwr";

// Allowed: the API token key, any "tool_secret." key, and the installed brand keys; with no
// brand keys installed (or an empty list) any "brand_" key. Else "keychain key not allowed: {}".
Status check_keychain_key_allowed(std::string_view key);

// The commands' work under `service`, after the gate: the text or null; null; null.
Result<Json> brand_keychain_get(std::string_view service, std::string_view key);
Result<Json> brand_keychain_set(std::string_view service, std::string_view key, std::string_view value);
// Null also when there was no entry; an error when the entry is still there afterwards (a
// locked collection: the Secret Service deletes nothing there and says so nowhere).
Result<Json> brand_keychain_delete(std::string_view service, std::string_view key);

}  // namespace dorv::app
