/*
 * Fixture over one catalog directory and its keychain service. take keeps a snapshot (revision
 * plus cloned aliases) of each catalog a transaction returns. The expect_ checks compare the
 * stored catalog document, the service's keychain accounts and the journal file against that
 * snapshot. put_catalog and put_journal overwrite files directly, so tests can plant invalid or
 * pending states. The destructor deletes every account the service lists.
 */
#include "native_vault_test_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "dorv/edge/secrets/catalog_document.hpp"
#include "dorv/edge/secrets/keychain.hpp"
#include "dorv/edge/secrets/native.hpp"
#include "dorv/edge/secrets/validation.hpp"
#include "keychain_test_helpers.hpp"

namespace dorv::edge::vault_testing {

namespace {
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // Truncates, so a shorter text leaves no bytes of the old file behind.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
}  // namespace

SecretAlias op_alias(std::string name) {
  SecretAlias alias;
  alias.alias = std::move(name);
  alias.provider.value = SecretProvider::OnePassword;
  alias.locator = "op://vault/item";
  alias.fields = {"password"};
  alias.url = "https://example.com/";
  return alias;
}

Vault::Vault() {
  auto service = native_vault_service(dir());
  EXPECT_TRUE(service) << service.error();
  // On failure service_ keeps its initial value.
  if (service) service_ = *service;
}

Vault::~Vault() {
  // This includes stray entries that tests plant without naming them in the catalog.
  for (const auto& account : keychain_testing::keychain_accounts(service_)) (void)keychain_delete(service_, account);
}

const SecretAlias* Vault::find(std::string_view alias) const {
  // Searches the snapshot, not the file; the returned pointer is invalidated by the next take,
  // which clears last_.aliases.
  for (const auto& a : last_.aliases)
    if (a.alias == alias) return &a;
  return nullptr;
}

void Vault::create(std::vector<SecretAlias> initial) {
  auto loaded = catalog_load_blocking(dir(), initial);
  ASSERT_TRUE(loaded) << loaded.error();
  take(*loaded);
}

void Vault::take(const LoadedCatalog& loaded) {
  last_.revision = loaded.revision;
  last_.aliases.clear();
  for (const auto& a : loaded.aliases) last_.aliases.push_back(clone_secret_alias(a));
}

void Vault::expect_unchanged_since_last_take() const {
  auto document = read_catalog_document(dir());
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->revision, last_.revision);
  EXPECT_EQ(document->aliases, last_.aliases);
}

void Vault::expect_consistent() const {
  auto document = read_catalog_document(dir());
  ASSERT_TRUE(document) << document.error();
  EXPECT_TRUE(validate_secret_catalog(document->aliases));
  std::set<std::string> referenced;
  for (const auto& alias : document->aliases)
    if (alias.provider.value == SecretProvider::Native) referenced.insert("native_secret." + alias.locator.substr(9));
  // Set equality means no referenced entry is missing and no entry is unreferenced.
  EXPECT_EQ(keychain_testing::keychain_accounts(service_), referenced);
  const bool journal_written = std::filesystem::exists(dir() / "native-secrets" / "pending.json");
  // A journal file that was never created passes; an existing one must hold "null".
  if (journal_written) EXPECT_EQ(journal(), "null");
}

std::string Vault::entry_text(const SecretAlias& alias) const {
  auto text = keychain_read(service_, "native_secret." + alias.locator.substr(9));
  if (!text) return "error: " + text.error();
  // Yields one of three texts: the keychain's error, the entry's text, or "no entry" when none is
  // stored.
  return *text ? **text : "no entry";
}

void Vault::put_catalog(const std::vector<SecretAlias>& aliases) const {
  // Stamped with the snapshot's revision, so revision checks still pass while the aliases
  // themselves may fail validation.
  write_file(dir() / "secret-catalog.json", catalog_document_text(last_.revision, aliases));
}

void Vault::put_journal(const std::string& text) const { write_file(dir() / "native-secrets" / "pending.json", text); }

std::string Vault::journal() const { return read_file(dir() / "native-secrets" / "pending.json"); }

}  // namespace dorv::edge::vault_testing
