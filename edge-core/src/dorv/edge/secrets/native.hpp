// The native vault's names and its recovery journal.
//
// Each keychain entry of the vault is named by a random identifier (32 lower-case hex
// digits); an alias points at it with the locator "native://{identifier}". The journal
// `pending.json` (in D/native-secrets) records the identifiers that the transaction in
// flight creates or leaves unreferenced, so an interrupted transaction can be finished or
// undone: its text is `null` or {"created": id|null, "obsolete": id|null}, compact, at most
// 4,096 bytes. It is written by atomic replacement and never removed.
//
// The vault's write transactions (store, remove, recover) keep alias values in the OS keychain
// and only metadata in the catalog. A keychain entry is never overwritten: every store writes a
// new entry under a fresh identifier, and the entry the alias named before is deleted only once
// the catalog no longer names it. The journal is on disk before any keychain write, so whenever
// the process stops, the next transaction (or a recovery) deletes exactly the entries the
// catalog does not reference. Locks: the catalog lock (no waiting), then D/native-secrets/
// writer.lock (`journal_lock_acquire`); the writer is released first. Blocking work throughout.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/edge/journal_lock.hpp"
#include "dorv/edge/secrets/catalog_store.hpp"
#include "dorv/edge/secrets/native_backend.hpp"

namespace dorv::edge {

inline constexpr std::string_view kNativeLocatorPrefix = "native://";
inline constexpr std::size_t kNativeIdentifierLength = 32;
inline constexpr std::size_t kMaxNativePendingBytes = 4096;

inline constexpr std::string_view kInvalidNativeLocator = "invalid native secret locator";
inline constexpr std::string_view kPendingUnavailable =
    "native vault recovery metadata is unavailable";
inline constexpr std::string_view kPendingUnreadable =
    "native vault recovery metadata could not be read";
inline constexpr std::string_view kPendingTooLarge =
    "native vault recovery metadata exceeds its limit";
inline constexpr std::string_view kPendingInvalid = "native vault recovery metadata is invalid";
inline constexpr std::string_view kPendingIdentifiersInvalid =
    "native vault recovery identifiers are invalid";
inline constexpr std::string_view kPendingUnencodable =
    "native vault recovery metadata could not be encoded";
inline constexpr std::string_view kPendingUnsaved =
    "native vault recovery metadata could not be saved";

// What the transaction in flight creates (store only) and leaves unreferenced.
struct Pending {
  std::optional<std::string> created;
  std::optional<std::string> obsolete;
  bool operator==(const Pending&) const = default;
};

// Whether `text` is 32 characters of 0-9 and a-f.
bool is_native_identifier(std::string_view text);

// The identifier of "native://" + 32 lower-case hex digits (exactly 41 bytes).
Result<std::string> parse_native_locator(std::string_view locator);

// Nothing pending (no file, or `null`), the record, or one of the journal's texts.
Result<std::optional<Pending>> read_native_pending(const std::filesystem::path& path);

// Writes `null` or the record (created first, absent as null) by atomic replacement.
Status write_native_pending(const std::filesystem::path& path, const std::optional<Pending>& pending);

// What a transaction holds while it writes: the writer lock (released with this object), the
// journal's path and the keychain of the data folder.
struct NativeVaultWriter {
  JournalLock lock;
  std::filesystem::path pending_path;
  std::unique_ptr<NativeKeychain> keychain;
};

// Makes the keychain a transaction writes through, for the service name of the data folder.
// The default is the OS keychain; tests wrap it to stop the process at a chosen point.
using NativeKeychainFactory = std::function<std::unique_ptr<NativeKeychain>(std::string service)>;
std::unique_ptr<NativeKeychain> os_native_keychain(std::string service);

Result<NativeVaultWriter> native_vault_writer_lock(const std::filesystem::path& directory,
                                                   const NativeKeychainFactory& keychain = os_native_keychain);

// Deletes the journal's entries that no native alias of `aliases` references, then writes null.
Status native_recovery_cleanup(NativeVaultWriter& writer, std::span<const SecretAlias> aliases);
// The stored aliases, validated, with any pending cleanup finished.
Result<std::vector<SecretAlias>> reload_native_catalog(NativeVaultWriter& writer,
                                                       const std::filesystem::path& directory);

struct SavedForRecovery {
  std::vector<SecretAlias> aliases;
  bool cleanup_pending = false;
};
// Writes the catalog with `aliases`, then runs the cleanup; its failure only sets the flag.
Result<SavedForRecovery> save_catalog_for_recovery(NativeVaultWriter& writer, const CatalogLock& lock,
                                                   std::vector<SecretAlias> aliases);

// The three transactions; each ends with the catalog as stored.
using NativeValues = std::map<std::string, SecretString>;
Result<LoadedCatalog> native_store_blocking(const std::filesystem::path& directory, std::string_view revision,
                                            std::string_view alias, const std::optional<std::string>& label,
                                            const NativeValues& values,
                                            const NativeKeychainFactory& keychain = os_native_keychain);
Result<LoadedCatalog> native_remove_blocking(const std::filesystem::path& directory, std::string_view revision,
                                             std::string_view alias,
                                             const NativeKeychainFactory& keychain = os_native_keychain);
Result<LoadedCatalog> native_recover_blocking(const std::filesystem::path& directory, std::string_view revision,
                                              const NativeKeychainFactory& keychain = os_native_keychain);

}  // namespace dorv::edge
