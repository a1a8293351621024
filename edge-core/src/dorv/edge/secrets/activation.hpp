// Catalog activation: the one way the catalog file's aliases reach the edge's active catalog.
//
// Every activation holds `admin_lock` (SecretAdminState) from start to end, so activations of
// this process never interleave. When the front end has not enabled the catalog, the active
// catalog is emptied; otherwise the file is reloaded on the blocking pool, `catalog_enabled`
// is read again (a disable that arrived during the reload wins) and the validated list is
// installed whole, or the empty list on any failure: an error never leaves an older list
// active. Lock order: admin_lock, then the protected-browser session slot, then
// `edge_secret_catalog`.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"

namespace dorv::edge {

inline constexpr std::string_view kCatalogTaskFailed = "secret catalog task failed";

// Validates `aliases`, swaps them in whole, then ends a protected-browser session whose alias
// is no longer present unchanged. The validator's message leaves the active catalog as it was.
rt::Task<Status> install_catalog_in_edge(std::vector<SecretAlias> aliases);

// Re-installs the active catalog from `directory`'s catalog file (or empties it).
rt::Task<Status> catalog_activation(std::filesystem::path directory);

// The protected-browser session's retirement after a swap: it locks the session slot first and
// the active catalog second, and ends a session whose alias changed. It is
// `retire_browser_session_if_changed` unless a test replaces it.
using BrowserSessionRetirement = std::function<rt::Task<void>()>;
void set_browser_session_retirement(BrowserSessionRetirement retire);

}  // namespace dorv::edge
