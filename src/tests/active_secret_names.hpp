// For tests of the secret commands: the aliases of the edge's active catalog, by name, read
// under its lock as the secret tools read them.
#pragma once

#include <string>
#include <vector>

#include "dorv/common/runtime.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"

namespace dorv::testing {

inline std::vector<std::string> active_secret_names() {
  return rt::block_on([]() -> rt::Task<std::vector<std::string>> {
    auto& catalog = edge::edge_secret_catalog();
    auto guard = co_await catalog.lock.lock();
    std::vector<std::string> names;
    for (const auto& alias : catalog.aliases) names.push_back(alias.alias);
    co_return names;
  }());
}

}  // namespace dorv::testing
