// The active secret catalog (`edge_secret_catalog`): the aliases the edge's tools may use,
// behind one asynchronous lock. One per process, empty until the catalog activation installs a
// validated list, and then replaced only whole. Readers (the secret executors, the audit trail,
// the protected-browser session code, the edge MCP server) take the lock, copy what they need
// and release it before any network, keychain or child-process work. Lock order: the
// protected-browser session slot first, this catalog second; nothing takes them the other way.
//
// Also the secrets-list view the `secrets_list` tool answers: usage grants without "ca_pem",
// and never a provider, locator or account.
#pragma once

#include <string_view>
#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/json.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"

namespace dorv::edge {

struct ActiveSecretCatalog {
  rt::AsyncMutex lock;
  std::vector<SecretAlias> aliases;  // guarded by `lock`
};

// The process's active catalog, created on first use and never destroyed (tasks may outlive
// main).
ActiveSecretCatalog& edge_secret_catalog();

// Writes a browser grant's members after whatever `object` holds: "server", "field", "origin",
// "page_url", "submit_url", "form_selector", "bindings", "actions", "allow_private" ("ca_pem" is
// the caller's choice).
void write_browser_grant_members(Json& object, const BrowserGrant& grant);

// Writes the member "usages" of `object`: one object per grant, tagged by "kind". "ca_pem" is
// written (when the grant has one) only with `with_ca_pem`.
void write_secret_usages(Json& object, const std::vector<SecretUsage>& usages, bool with_ca_pem);

// The whole alias as one value ("alias", "provider", "locator", "fields", "usages" with
// "ca_pem", "url", "label", "account"): two aliases are the same exactly when these are equal.
// Never leaves the process; the HTTPS executor compares the alias it checked with the one
// active just before it sends.
Json secret_alias_json(const SecretAlias& alias);

inline constexpr std::string_view kSecretsListUsage =
    "Use secret://<alias>/<field> only with its configured executor, destination and operation. "
    "secret_http_request returns numeric HTTP status only.";

// {"aliases": [{"usages", "needs_configuration", "alias", "fields", "url", "label"}…], "usage": …}
Json secrets_list_view(const std::vector<SecretAlias>& aliases);

}  // namespace dorv::edge
