// For tests: the process-wide catalog settings (endpoints.hpp) replaced for one scope, and the
// settings found there put back at its end. Either change also empties the process-wide registry
// cache, so a test starts from an empty cache and leaves none of its answers to the next.
#pragma once

#include <utility>

#include "dorv/edge/acp/catalog/endpoints.hpp"

namespace dorv::edge::acp::testing {

class ScopedCatalogNetwork {
 public:
  explicit ScopedCatalogNetwork(CatalogNetwork network) : saved_(catalog_network()) {
    set_catalog_network(std::move(network));
  }
  ~ScopedCatalogNetwork() { set_catalog_network(std::move(saved_)); }
  ScopedCatalogNetwork(const ScopedCatalogNetwork&) = delete;
  ScopedCatalogNetwork& operator=(const ScopedCatalogNetwork&) = delete;

 private:
  CatalogNetwork saved_;
};

}  // namespace dorv::edge::acp::testing
