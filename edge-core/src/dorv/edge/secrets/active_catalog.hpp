// The active secret catalog (`edge_secret_catalog`): the aliases the edge's tools may use,
// behind one asynchronous lock. Empty until the secrets subsystem installs a catalog; in this
// build nothing installs one, so the secret tools stay unlisted.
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

// The process's active catalog, created on first use.
ActiveSecretCatalog& edge_secret_catalog();

// Writes the member "usages" of `object`: one object per grant, tagged by "kind". "ca_pem" is
// written (when the grant has one) only with `with_ca_pem`.
void write_secret_usages(Json& object, const std::vector<SecretUsage>& usages, bool with_ca_pem);

inline constexpr std::string_view kSecretsListUsage =
    "Use secret://<alias>/<field> only with its configured executor, destination and operation. "
    "secret_http_request returns numeric HTTP status only.";

// {"aliases": [{"usages", "needs_configuration", "alias", "fields", "url", "label"}…], "usage": …}
Json secrets_list_view(const std::vector<SecretAlias>& aliases);

}  // namespace dorv::edge
