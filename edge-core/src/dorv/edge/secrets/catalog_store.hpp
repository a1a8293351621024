// The secret catalog on disk: D/secret-catalog.json, guarded by D/secret-catalog.lock.
//
// Every read-modify-write holds the lock file, taken without waiting (a second holder, in this
// process or another, gets "secret catalog is busy; retry" at once), and is checked against the
// revision the caller loaded, so edits from another window are never overwritten. Each write
// replaces the file atomically with a fresh random revision. Every operation rereads the file:
// decisions are made on the state under the lock. The lock is released after the operation's
// last file operation on every path. All of it is blocking file work for the blocking pool.
//
// Failure texts are fixed (below); validation and journal messages pass through unchanged. A
// refused or failed operation leaves the file as it was, except after the final folder flush
// of a write has failed (the new text is then in place, and the message asks for a reload).
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/secrets/catalog_document.hpp"

namespace dorv::edge {

inline constexpr std::size_t kMaxCatalogFileBytes = 16'777'216;
inline constexpr std::string_view kCatalogFileName = "secret-catalog.json";
inline constexpr std::string_view kCatalogLockName = "secret-catalog.lock";

namespace catalog_store_messages {
inline constexpr std::string_view kDirectory = "secret catalog directory unavailable";
inline constexpr std::string_view kLock = "secret catalog lock unavailable";
inline constexpr std::string_view kBusy = "secret catalog is busy; retry";
inline constexpr std::string_view kOpen = "secret catalog could not be opened";
inline constexpr std::string_view kRead = "secret catalog could not be read";
inline constexpr std::string_view kSize = "secret catalog exceeds the size limit";
inline constexpr std::string_view kInvalid =
    "secret catalog JSON is invalid; repair the local metadata file";
inline constexpr std::string_view kChanged =
    "secret catalog changed in another window; reload before retrying";
inline constexpr std::string_view kRevision = "secret catalog revision could not be created";
inline constexpr std::string_view kEncode = "secret catalog could not be encoded";
inline constexpr std::string_view kSave = "secret catalog could not be saved; reload before retrying";
inline constexpr std::string_view kInspect = "secret catalog could not be inspected";
inline constexpr std::string_view kNativeRemoval = "use native removal to delete an OS keychain alias";
inline constexpr std::string_view kNativeReplace = "use native storage to replace a native entry";
inline constexpr std::string_view kNativeCreate = "use native storage to create a native entry";
}  // namespace catalog_store_messages

// Proof that the caller holds the catalog lock; closing it (destruction) releases the lock.
class CatalogLock {
 public:
  CatalogLock(std::filesystem::path directory, int fd) : directory_(std::move(directory)), fd_(fd) {}
  CatalogLock(CatalogLock&& other) noexcept;
  CatalogLock& operator=(CatalogLock&&) = delete;
  CatalogLock(const CatalogLock&) = delete;
  ~CatalogLock();
  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
  int fd_ = -1;
};

// The stored catalog as the commands return it.
struct LoadedCatalog {
  std::string revision;
  std::vector<SecretAlias> aliases;
  std::optional<std::string> validation_error;
  bool cleanup_pending = false;
  // {"revision","aliases","validation_error","cleanup_pending"}, aliases as in the file.
  Json to_json() const;
};

Result<CatalogLock> lock_catalog(const std::filesystem::path& directory);
Result<CatalogDocument> read_catalog_document(const std::filesystem::path& directory);
Status check_catalog_revision(const std::filesystem::path& directory, std::string_view expected);
Result<std::vector<SecretAlias>> parse_catalog_text(const std::filesystem::path& directory);
// A new document with a new revision and the given aliases.
Status write_catalog_document(const CatalogLock& lock, std::span<const SecretAlias> aliases);
// The stored catalog, its validation and whether the native vault has keychain work left
// (true without reading the journal when `assume_cleanup_pending`). Changes nothing.
Result<LoadedCatalog> load_catalog_with_recovery(const std::filesystem::path& directory,
                                                 bool assume_cleanup_pending);

// The bodies of the catalog commands and of the activation's reload.
Result<LoadedCatalog> catalog_save_blocking(const std::filesystem::path& directory,
                                            std::string_view expected_revision,
                                            std::span<const SecretAlias> aliases);
Result<LoadedCatalog> catalog_load_blocking(const std::filesystem::path& directory,
                                            std::span<const SecretAlias> initial);
Result<LoadedCatalog> catalog_activation_reload(const std::filesystem::path& directory);

// The secret administration's process-wide state: the activation's lock and the switch the
// front end flips with `secrets_set_catalog` (false at every start).
struct SecretAdminState {
  rt::AsyncMutex admin_lock;
  std::atomic<bool> catalog_enabled{false};
};
// Created on first use, never destroyed.
SecretAdminState& secrets_admin_state_init();

}  // namespace dorv::edge
