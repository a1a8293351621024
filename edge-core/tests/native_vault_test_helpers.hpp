// A native vault on a temporary data folder, for tests: its catalog and journal on disk, and
// checks of the keychain against what the catalog references.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/catalog_store.hpp"

namespace dorv::edge::vault_testing {

SecretAlias op_alias(std::string name);

class Vault {
 public:
  Vault();
  ~Vault();  // deletes what the test left in the keychain
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& service() const { return service_; }
  const std::string& revision() const { return last_.revision; }
  const std::vector<SecretAlias>& aliases() const { return last_.aliases; }
  const SecretAlias* find(std::string_view alias) const;

  // Creates the catalog with `initial` (the first load).
  void create(std::vector<SecretAlias> initial);
  // Keeps a transaction's reply as the state the next checks compare with.
  void take(const LoadedCatalog& loaded);
  // The stored catalog is still the last one taken.
  void expect_unchanged_since_last_take() const;
  // The service's entries are exactly those of the native aliases, the journal is null and
  // the catalog validates.
  void expect_consistent() const;
  // The keychain text of a native alias's entry.
  std::string entry_text(const SecretAlias& alias) const;

  void put_catalog(const std::vector<SecretAlias>& aliases) const;  // same revision
  void put_journal(const std::string& text) const;
  std::string journal() const;

 private:
  dorv::testing::TempDir dir_{"dorv-native-vault"};
  std::string service_;
  LoadedCatalog last_;
};

}  // namespace dorv::edge::vault_testing
