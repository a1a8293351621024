/*
 * Implements the native vault's locators, its recovery journal and its three write transactions.
 * Each transaction takes the catalog lock, checks the revision, takes the writer lock and reloads
 * the catalog, which finishes any cleanup a stopped transaction left in the journal. Store and
 * remove then write the journal. Only store then writes a new keychain entry. Both then save the
 * catalog and run the cleanup against it. Closing releases the writer, reloads the catalog with
 * recovery and drops the catalog lock last. Recover only opens and closes.
 */
#include "dorv/edge/secrets/native.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dorv/common/json.hpp"
#include "dorv/common/sha256.hpp"
#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/fs/read_bounded.hpp"
#include "dorv/edge/secrets/references.hpp"
#include "dorv/edge/secrets/validation.hpp"

namespace dorv::edge {

// Only lower-case hex passes: 32 digits containing a single 'A' are refused, so each identifier
// has one spelling.
bool is_native_identifier(std::string_view text) {
  return text.size() == kNativeIdentifierLength &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> parse_native_locator(std::string_view locator) {
  if (locator.size() != kNativeLocatorPrefix.size() + kNativeIdentifierLength ||
      !locator.starts_with(kNativeLocatorPrefix) ||
      !is_native_identifier(locator.substr(kNativeLocatorPrefix.size()))) {
    return Err(std::string(kInvalidNativeLocator));
  }
  // Returns the 32 digits without the prefix, the form the journal and the keychain account use.
  return std::string(locator.substr(kNativeLocatorPrefix.size()));
}

namespace {

// The journal's JSON: null, or an object of at most "created" and "obsolete", each once and
// each a string or null. Identifiers are checked apart (their own message).
Result<std::optional<Pending>> parse_pending(std::string_view text) {
  // Every shape error gives the same message, so a caller cannot tell a bad key from a bad value.
  auto invalid = [] { return Err(std::string(kPendingInvalid)); };
  auto json = parse_json_keeping_repeats(text, 1);
  if (!json) return invalid();
  // A journal of `null` means nothing pending, the same as a missing file.
  if (json->is_null()) return std::optional<Pending>();
  if (!json->is_object()) return invalid();
  Pending pending;
  bool created_seen = false;
  bool obsolete_seen = false;
  for (const auto& [key, value] : json->items()) {
    bool* seen = key == "created" ? &created_seen : key == "obsolete" ? &obsolete_seen : nullptr;
    // A key other than the two, or the second occurrence of either, is refused:
    // {"created":null,"extra":null} fails. The object {} passes and yields a record with both
    // slots empty.
    if (seen == nullptr || *seen) return invalid();
    *seen = true;
    if (!value.is_null() && !value.is_string()) return invalid();
    auto& slot = key == "created" ? pending.created : pending.obsolete;
    // A null value leaves the slot empty, the same as an absent key.
    if (value.is_string()) slot = value.get<std::string>();
  }
  return std::optional<Pending>(std::move(pending));
}

}  // namespace

Result<std::optional<Pending>> read_native_pending(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is no error: the journal exists only after its first write.
    if (errno == ENOENT) return std::optional<Pending>();
    return Err(std::string(kPendingUnavailable));
  }
  // One byte beyond the limit is read so an oversized file can be told apart: 4,097 bytes read
  // means too large, while exactly 4,096 is parsed.
  auto text = read_at_most(fd, kMaxNativePendingBytes + 1);
  ::close(fd);
  if (!text) return Err(std::string(kPendingUnreadable));
  if (text->size() > kMaxNativePendingBytes) return Err(std::string(kPendingTooLarge));

  auto pending = parse_pending(*text);
  if (!pending) return pending;
  // Identifiers are checked only after the shape, so a well-formed journal naming a malformed
  // identifier gets its own message.
  if (*pending) {
    for (const auto* id : {&(*pending)->created, &(*pending)->obsolete})
      if (*id && !is_native_identifier(**id)) return Err(std::string(kPendingIdentifiersInvalid));
  }
  return pending;
}

Status write_native_pending(const std::filesystem::path& path,
                            const std::optional<Pending>& pending) {
  // Without a record the file becomes `null`, which clears the journal without removing it.
  Json json = nullptr;
  if (pending) {
    json = Json::object();
    // Both keys are always written, an absent identifier as null, so the reader finds the same two
    // slots.
    json["created"] = pending->created ? Json(*pending->created) : Json(nullptr);
    json["obsolete"] = pending->obsolete ? Json(*pending->obsolete) : Json(nullptr);
  }
  std::string text;
  try {
    text = json.dump();  // strict: text that is not UTF-8 is an encoding failure, not replaced
  } catch (const Json::exception&) {
    return Err(std::string(kPendingUnencodable));
  }
  // Atomic replacement means a reader sees either the old journal or the new one, never a mix.
  if (!write_file_atomically(path, text)) return Err(std::string(kPendingUnsaved));
  return {};
}

}  // namespace dorv::edge

namespace dorv::edge {

namespace vault = native_vault_messages;

namespace {

auto vault_fail(std::string_view message) { return Err(std::string(message)); }

// With 64 fields, 65,536 bytes per value and 262,144 bytes in all, four full-size values reach the
// total exactly, and a fifth value of any size exceeds it.
constexpr std::size_t kMaxNativeFields = 64;
constexpr std::size_t kMaxNativeValueBytes = 65'536;
constexpr std::size_t kMaxNativeTotalBytes = 262'144;

// 16 bytes of the system's random source as 32 lower-case hex digits.
Result<std::string> new_native_identifier() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 only on success; any other result stops the store before anything is
  // written.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return vault_fail(vault::kIdentifier);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Status check_native_limits(const NativeValues& values) {
  // An empty map is refused, and every name is checked before any size is summed.
  if (values.empty() || values.size() > kMaxNativeFields) return vault_fail(vault::kLimits);
  for (const auto& [name, value] : values)
    if (!check_reference_field(name)) return vault_fail(vault::kLimits);
  std::size_t total = 0;
  for (const auto& [name, value] : values) {
    // An empty value is refused as well as an oversized one.
    if (value.empty() || value.size() > kMaxNativeValueBytes) return vault_fail(vault::kLimits);
    total += value.size();
  }
  if (total > kMaxNativeTotalBytes) return vault_fail(vault::kLimits);
  return {};
}

// The identifier a native alias points at now; none for another provider or no locator.
Result<std::optional<std::string>> previous_identifier(const SecretAlias& alias) {
  // An alias of another provider, or one with no locator, has no entry that the store would leave
  // behind.
  if (alias.provider.value != SecretProvider::Native || alias.locator.empty())
    return std::optional<std::string>();
  // A native alias with a malformed locator fails the whole transaction rather than being treated
  // as having no entry.
  auto id = parse_native_locator(alias.locator);
  if (!id) return Err(std::move(id).error());
  return std::optional<std::string>(std::move(*id));
}

// The edit works on clones, so `opened->aliases` keeps the catalog as loaded and `found` stays
// valid.
std::vector<SecretAlias> copy_aliases(std::span<const SecretAlias> aliases) {
  std::vector<SecretAlias> out;
  out.reserve(aliases.size());
  for (const auto& alias : aliases) out.push_back(clone_secret_alias(alias));
  return out;
}

// The transaction's locks, taken catalog first; the writer is released before the final reload.
struct Opened {
  CatalogLock lock;
  // Optional so that close_transaction can release the writer lock while the catalog lock is still
  // held.
  std::optional<NativeVaultWriter> writer;
  std::vector<SecretAlias> aliases;
};

Result<Opened> open_transaction(const std::filesystem::path& directory, std::string_view revision,
                                const NativeKeychainFactory& keychain) {
  auto lock = lock_catalog(directory);
  if (!lock) return Err(std::move(lock).error());
  // The revision is compared under the catalog lock, so a caller holding a stale catalog is
  // refused before anything is written.
  if (auto same = check_catalog_revision(directory, revision); !same) return Err(std::move(same).error());
  auto writer = native_vault_writer_lock(directory, keychain);
  if (!writer) return Err(std::move(writer).error());
  // The reload runs the cleanup of any stopped transaction before this one overwrites the journal
  // with its own record.
  auto aliases = reload_native_catalog(*writer, directory);
  if (!aliases) return Err(std::move(aliases).error());
  return Opened{std::move(*lock), std::move(*writer), std::move(*aliases)};
}

Result<LoadedCatalog> close_transaction(Opened& opened, const std::filesystem::path& directory,
                                        bool assume_cleanup_pending) {
  opened.writer.reset();
  // The flag tells the load whether the cleanup after the catalog save failed.
  return load_catalog_with_recovery(directory, assume_cleanup_pending);
  // The catalog lock goes with `opened`, after this last file operation.
}

}  // namespace

std::unique_ptr<NativeKeychain> os_native_keychain(std::string service) {
  return std::make_unique<OsNativeKeychain>(std::move(service));
}

Result<NativeVaultWriter> native_vault_writer_lock(const std::filesystem::path& directory,
                                                   const NativeKeychainFactory& keychain) {
  const auto metadata = directory / "native-secrets";
  std::error_code ec;
  // create_directories reports no error when the folder already exists, so this succeeds on every
  // transaction after the first.
  std::filesystem::create_directories(metadata, ec);
  if (ec) return vault_fail(vault::kMetadataDirectory);
  const auto parent = metadata.parent_path();
  // An empty directory gives the relative path "native-secrets", whose parent is empty; that case
  // is refused here.
  if (parent.empty()) return vault_fail(vault::kNoParent);
  // The new folder's entry in D is made durable before anything is written inside it.
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return vault_fail(vault::kSync);
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return vault_fail(vault::kSync);

  auto outcome = journal_lock_acquire(metadata / "writer.lock");
  // A busy lock with an error and a failed open both give the lock message; only a busy lock
  // without an error means another writer holds it.
  if (auto* busy = std::get_if<Busy>(&outcome))
    return vault_fail(busy->error ? vault::kWriterLock : vault::kWriterBusy);
  if (std::holds_alternative<OpenFailed>(outcome)) return vault_fail(vault::kWriterLock);
  auto lock = std::move(std::get<Locked>(outcome).lock);
  auto service = native_vault_service(directory);
  if (!service) return Err(std::move(service).error());  // the lock goes with `lock`
  return NativeVaultWriter{std::move(lock), metadata / "pending.json", keychain(std::move(*service))};
}

Status native_recovery_cleanup(NativeVaultWriter& writer, std::span<const SecretAlias> aliases) {
  auto pending = read_native_pending(writer.pending_path);
  if (!pending) return Err(std::move(pending).error());
  // With nothing pending the journal is left untouched.
  if (!*pending) return {};
  auto referenced = [&](const std::string& id) {
    // The comparison uses the full locator string, the form the catalog stores.
    const std::string locator = std::string(kNativeLocatorPrefix) + id;
    for (const auto& alias : aliases)
      if (alias.provider.value == SecretProvider::Native && alias.locator == locator) return true;
    return false;
  };
  for (const auto* id : {&(*pending)->created, &(*pending)->obsolete}) {
    // After a completed store, `created` is referenced and `obsolete` is not, so the old entry is
    // deleted. If the store stopped before the catalog save, the reverse holds, so the new entry
    // goes and the old one stays.
    if (!*id || referenced(**id)) continue;
    // A failed delete returns before the journal is cleared, so the next transaction tries again.
    if (!writer.keychain->delete_entry(**id)) return vault_fail(vault::kCleanupPending);
  }
  // The journal is cleared only after every unreferenced entry is gone.
  return write_native_pending(writer.pending_path, std::nullopt);
}

Result<std::vector<SecretAlias>> reload_native_catalog(NativeVaultWriter& writer,
                                                       const std::filesystem::path& directory) {
  auto aliases = parse_catalog_text(directory);
  if (!aliases) return vault_fail(vault::kCatalogLoad);
  if (auto valid = validate_secret_catalog(*aliases); !valid) return Err(std::move(valid).error());
  // Cleanup is judged against the catalog as stored, the only state that survives a stop.
  if (auto cleaned = native_recovery_cleanup(writer, *aliases); !cleaned) return Err(std::move(cleaned).error());
  return std::move(*aliases);
}

Result<SavedForRecovery> save_catalog_for_recovery(NativeVaultWriter& writer, const CatalogLock& lock,
                                                   std::vector<SecretAlias> aliases) {
  if (!write_catalog_document(lock, aliases)) return vault_fail(vault::kCatalogSave);
  SavedForRecovery saved;
  // The catalog is already committed, so a failed cleanup is not an error: the journal stays on
  // disk and the flag is passed on.
  saved.cleanup_pending = !native_recovery_cleanup(writer, aliases);
  saved.aliases = std::move(aliases);
  return saved;
}

Result<LoadedCatalog> native_store_blocking(const std::filesystem::path& directory, std::string_view revision,
                                            std::string_view alias, const std::optional<std::string>& label,
                                            const NativeValues& values, const NativeKeychainFactory& keychain) {
  auto opened = open_transaction(directory, revision, keychain);
  if (!opened) return Err(std::move(opened).error());
  auto& aliases = opened->aliases;

  auto found = std::find_if(aliases.begin(), aliases.end(), [&](const SecretAlias& a) { return a.alias == alias; });
  SecretAlias record;
  if (found != aliases.end()) {
    record = clone_secret_alias(*found);
    // An existing alias must be given exactly its field names. With fields {user, pass}, the
    // values {user, pass} pass, while {user} or {user, pass, host} are refused.
    bool exact = values.size() == record.fields.size();
    for (const auto& field : record.fields) exact = exact && values.contains(field);
    if (!exact) return vault_fail(vault::kExactFields);
  } else {
    record.alias = std::string(alias);
    record.provider.value = SecretProvider::Native;
    for (const auto& [name, value] : values) record.fields.push_back(name);  // byte order
  }
  if (auto limits = check_native_limits(values); !limits) return Err(std::move(limits).error());
  // Taken from the record before its locator is replaced, so it still names the entry in use.
  auto previous = previous_identifier(record);
  if (!previous) return Err(std::move(previous).error());
  auto created = new_native_identifier();
  if (!created) return Err(std::move(created).error());

  // An alias of another provider becomes native here. previous_identifier found no entry for it,
  // so nothing becomes obsolete.
  record.provider.value = SecretProvider::Native;
  record.locator = std::string(kNativeLocatorPrefix) + *created;
  record.account.reset();
  if (label) record.label = *label;
  std::vector<SecretAlias> next = copy_aliases(aliases);
  // Replacing the record in place keeps the alias at its position in the catalog.
  if (found != aliases.end())
    next[static_cast<std::size_t>(found - aliases.begin())] = std::move(record);
  else
    next.push_back(std::move(record));
  // Every check up to here comes before any write, so a refusal leaves the journal, the keychain
  // and the catalog as they were.
  if (auto valid = validate_secret_catalog(next); !valid) return Err(std::move(valid).error());

  auto encoded = encode_native_values(values);
  if (!encoded) return Err(std::move(encoded).error());
  if (encoded->size() > kMaxNativeSecretBytes) return vault_fail(vault::kEncodedSize);

  // The journal names the new entry before it exists, so an interrupted store is undone.
  if (auto journal = write_native_pending(opened->writer->pending_path, Pending{*created, *previous}); !journal)
    return Err(std::move(journal).error());
  // If this write fails, the journal already names `created`, and the next transaction's cleanup
  // deletes that entry if it was written.
  if (!opened->writer->keychain->store(*created, encoded->view())) return vault_fail(vault::kWriteFailed);
  auto saved = save_catalog_for_recovery(*opened->writer, opened->lock, std::move(next));
  if (!saved) return Err(std::move(saved).error());
  return close_transaction(*opened, directory, saved->cleanup_pending);
}

Result<LoadedCatalog> native_remove_blocking(const std::filesystem::path& directory, std::string_view revision,
                                             std::string_view alias, const NativeKeychainFactory& keychain) {
  auto opened = open_transaction(directory, revision, keychain);
  if (!opened) return Err(std::move(opened).error());
  auto& aliases = opened->aliases;
  auto found = std::find_if(aliases.begin(), aliases.end(), [&](const SecretAlias& a) { return a.alias == alias; });
  // An unknown alias is refused before the journal is touched.
  if (found == aliases.end()) return vault_fail(vault::kNotConfigured);
  auto previous = previous_identifier(*found);
  if (!previous) return Err(std::move(previous).error());
  std::vector<SecretAlias> next;
  for (auto it = aliases.begin(); it != aliases.end(); ++it)
    if (it != found) next.push_back(clone_secret_alias(*it));
  // Remove writes no keychain entry. The old entry is deleted by the cleanup only after the saved
  // catalog no longer names it. An alias of another provider gives an empty record, so the cleanup
  // deletes nothing.
  if (auto journal = write_native_pending(opened->writer->pending_path, Pending{std::nullopt, *previous}); !journal)
    return Err(std::move(journal).error());
  auto saved = save_catalog_for_recovery(*opened->writer, opened->lock, std::move(next));
  if (!saved) return Err(std::move(saved).error());
  return close_transaction(*opened, directory, saved->cleanup_pending);
}

Result<LoadedCatalog> native_recover_blocking(const std::filesystem::path& directory, std::string_view revision,
                                              const NativeKeychainFactory& keychain) {
  auto opened = open_transaction(directory, revision, keychain);
  if (!opened) return Err(std::move(opened).error());
  // Opening has already run the journal's cleanup, so no failed cleanup is assumed here.
  return close_transaction(*opened, directory, false);
}

}  // namespace dorv::edge
