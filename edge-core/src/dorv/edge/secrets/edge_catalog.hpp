// The edge's active secret catalog: the aliases the secret tools resolve references against.
//
// One per process, empty until the catalog activation installs a validated list, and then
// replaced only whole. Readers (the secret executors, the audit trail, the protected-browser
// session code, the edge MCP server) take the lock, copy what they need and release it before
// any network, keychain or child-process work. Lock order: the protected-browser session slot
// first, this catalog second; nothing takes them the other way round.
#pragma once

#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"

namespace dorv::edge {

struct EdgeSecretCatalog {
  rt::AsyncMutex lock;
  std::vector<SecretAlias> aliases;  // read or replaced only while `lock` is held
};

// Created on first use.
EdgeSecretCatalog& edge_secret_catalog();

}  // namespace dorv::edge
