#include "dorv/edge/secrets/edge_catalog.hpp"

namespace dorv::edge {

EdgeSecretCatalog& edge_secret_catalog() {
  static auto* catalog = new EdgeSecretCatalog;  // never destroyed: tasks may outlive main
  return *catalog;
}

}  // namespace dorv::edge
