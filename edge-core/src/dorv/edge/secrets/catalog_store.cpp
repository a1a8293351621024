/*
 * Keeps the catalog file in a directory and orders changes to it. Each entry point first takes an
 * exclusive, non-blocking flock on a lock file, held by the `CatalogLock` until it returns. A save
 * checks the caller's revision against the file, validates the aliases, checks native entries are
 * unchanged, writes the text atomically under a fresh random revision and reloads; a load creates
 * the file on first use. Results are reread from disk, so they show what was written.
 */
#include "dorv/edge/secrets/catalog_store.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/fs/read_bounded.hpp"
#include "dorv/edge/secrets/native.hpp"
#include "dorv/edge/secrets/validation.hpp"

namespace dorv::edge {

namespace msg = catalog_store_messages;

namespace {

Status fail(std::string_view message) { return Err(std::string(message)); }

std::filesystem::path catalog_path(const std::filesystem::path& directory) {
  return directory / kCatalogFileName;
}

// 16 bytes of the system's random source as 32 lower-case hex digits.
Result<std::string> new_revision() {
  unsigned char bytes[16];
  // Any result of RAND_bytes other than 1 fails the revision instead of producing one.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Err(std::string(msg::kRevision));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string revision;
  for (unsigned char b : bytes) {
    // High nibble first: 0xa7 gives "a7", so every revision is 32 characters.
    revision += kHex[b >> 4];
    revision += kHex[b & 0xf];
  }
  return revision;
}

// A save never creates, removes or re-points a native entry: that is the native commands' work.
Status check_native_entries(std::span<const SecretAlias> stored, std::span<const SecretAlias> next) {
  // Each stored native alias must reappear under its name (the first match in `next`), still
  // native, with the same locator and fields; other providers' aliases may change freely.
  for (const auto& old : stored) {
    if (old.provider.value != SecretProvider::Native) continue;
    const SecretAlias* match = nullptr;
    for (const auto& alias : next)
      if (alias.alias == old.alias) {
        match = &alias;
        break;
      }
    if (match == nullptr) return fail(msg::kNativeRemoval);
    if (match->provider.value != SecretProvider::Native || match->locator != old.locator ||
        match->fields != old.fields) {
      return fail(msg::kNativeReplace);
    }
  }
  // Each native alias in `next` needs a stored native alias of that name, so adding one, or making
  // a 1Password alias native, is refused as a creation.
  for (const auto& alias : next) {
    if (alias.provider.value != SecretProvider::Native) continue;
    bool found = false;
    for (const auto& old : stored)
      if (old.alias == alias.alias && old.provider.value == SecretProvider::Native) {
        found = true;
        break;
      }
    if (!found) return fail(msg::kNativeCreate);
  }
  return {};
}

}  // namespace

CatalogLock::CatalogLock(CatalogLock&& other) noexcept
    : directory_(std::move(other.directory_)), fd_(std::exchange(other.fd_, -1)) {}

CatalogLock::~CatalogLock() {
  if (fd_ >= 0) ::close(fd_);
}

Json LoadedCatalog::to_json() const {
  Json reply = Json::object();
  reply["revision"] = revision;
  serialize_catalog_aliases(reply, aliases);
  reply["validation_error"] = validation_error ? Json(*validation_error) : Json(nullptr);
  reply["cleanup_pending"] = cleanup_pending;
  return reply;
}

Result<CatalogLock> lock_catalog(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return Err(std::string(msg::kDirectory));
  const auto path = directory / kCatalogLockName;
  // O_NOFOLLOW refuses a symbolic link as the lock file; mode 0600 applies only when the file is
  // created.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(std::string(msg::kLock));
  // LOCK_NB turns a held lock into an immediate busy error instead of a wait; the descriptor is
  // closed here since no CatalogLock will own it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Err(std::string(msg::kBusy));
  }
  return CatalogLock(directory, fd);
}

Result<CatalogDocument> read_catalog_document(const std::filesystem::path& directory) {
  const int fd = ::open(catalog_path(directory).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::string(msg::kOpen));
  // One byte over the limit tells an oversized file from one exactly at it: with a limit of N, a
  // file of N+5 bytes yields N+1 bytes and is refused.
  auto text = read_at_most(fd, kMaxCatalogFileBytes + 1);
  ::close(fd);
  if (!text) return Err(std::string(msg::kRead));
  if (text->size() > kMaxCatalogFileBytes) return Err(std::string(msg::kSize));
  auto document = parse_catalog_document(*text);
  // The parser's message is replaced by the store's own refusal.
  if (!document) return Err(std::string(msg::kInvalid));
  return std::move(*document);
}

Status check_catalog_revision(const std::filesystem::path& directory, std::string_view expected) {
  auto document = read_catalog_document(directory);
  if (!document) return Err(std::move(document).error());
  // A different revision means the file was written since the caller read it, so the save is
  // refused rather than overwriting that change.
  if (document->revision != expected) return fail(msg::kChanged);
  return {};
}

Result<std::vector<SecretAlias>> parse_catalog_text(const std::filesystem::path& directory) {
  auto document = read_catalog_document(directory);
  if (!document) return Err(std::move(document).error());
  return std::move(document->aliases);
}

Status write_catalog_document(const CatalogLock& lock, std::span<const SecretAlias> aliases) {
  auto revision = new_revision();
  if (!revision) return Err(std::move(revision).error());
  const std::string text = catalog_document_text(*revision, aliases);
  // Checked before writing, so no file is written that `read_catalog_document` would refuse as too
  // large.
  if (text.size() > kMaxCatalogFileBytes) return fail(msg::kSize);
  if (!write_file_atomically(catalog_path(lock.directory()), text)) return fail(msg::kSave);
  return {};
}

Result<LoadedCatalog> load_catalog_with_recovery(const std::filesystem::path& directory,
                                                 bool assume_cleanup_pending) {
  auto document = read_catalog_document(directory);
  if (!document) return Err(std::move(document).error());
  LoadedCatalog loaded;
  loaded.cleanup_pending = assume_cleanup_pending;
  // Every caller in this file passes false, so the native store's pending marker is read; a marker
  // present means cleanup is pending, and a failed read fails the load.
  if (!assume_cleanup_pending) {
    auto pending = read_native_pending(directory / "native-secrets" / "pending.json");
    if (!pending) return Err(std::move(pending).error());
    loaded.cleanup_pending = pending->has_value();
  }
  // An invalid catalog still loads; the validation message travels in the result instead of as an
  // error.
  if (auto valid = validate_secret_catalog(document->aliases); !valid)
    loaded.validation_error = std::move(valid).error();
  loaded.revision = std::move(document->revision);
  loaded.aliases = std::move(document->aliases);
  return loaded;
}

Result<LoadedCatalog> catalog_save_blocking(const std::filesystem::path& directory,
                                            std::string_view expected_revision,
                                            std::span<const SecretAlias> aliases) {
  auto lock = lock_catalog(directory);
  if (!lock) return Err(std::move(lock).error());
  // The revision check and the write happen under one lock, so no other save lands between them;
  // every check runs before the write, so a refused save leaves the file untouched.
  if (auto same = check_catalog_revision(directory, expected_revision); !same)
    return Err(std::move(same).error());
  if (auto valid = validate_secret_catalog(aliases); !valid) return Err(std::move(valid).error());
  auto stored = parse_catalog_text(directory);
  if (!stored) return Err(std::move(stored).error());
  if (auto native = check_native_entries(*stored, aliases); !native)
    return Err(std::move(native).error());
  if (auto written = write_catalog_document(*lock, aliases); !written)
    return Err(std::move(written).error());
  return load_catalog_with_recovery(directory, false);
}

Result<LoadedCatalog> catalog_load_blocking(const std::filesystem::path& directory,
                                            std::span<const SecretAlias> initial) {
  auto lock = lock_catalog(directory);
  if (!lock) return Err(std::move(lock).error());
  struct stat info {};
  if (::stat(catalog_path(directory).c_str(), &info) != 0) {
    // Only an absent file is created; any other stat failure is refused.
    if (errno != ENOENT) return Err(std::string(msg::kInspect));
    // The first load creates the file from the front end's aliases, unvalidated: their
    // validation comes back in the reply.
    if (auto written = write_catalog_document(*lock, initial); !written)
      return Err(std::move(written).error());
  } else if (auto document = read_catalog_document(directory); !document) {
    return Err(std::move(document).error());
  }
  return load_catalog_with_recovery(directory, false);
}

Result<LoadedCatalog> catalog_activation_reload(const std::filesystem::path& directory) {
  auto lock = lock_catalog(directory);
  if (!lock) return Err(std::move(lock).error());
  // The lock keeps this reload from interleaving with a save's write.
  return load_catalog_with_recovery(directory, false);
}

SecretAdminState& secrets_admin_state_init() {
  // Created on first call and never destroyed; C++ runs a local static's initialisation once even
  // when first calls race.
  static auto* state = new SecretAdminState;
  return *state;
}

}  // namespace dorv::edge
