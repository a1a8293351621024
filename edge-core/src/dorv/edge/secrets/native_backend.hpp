// The native vault's side of the OS keychain: entry names, the writer interface the
// transactions use, and the read of one field at the moment of use.
//
// Entries belong to one data folder: service = "com.zyq" (config/maker.hpp) +
// ".edge.native-secrets.v1." + SHA-256 hex of the folder's canonical path; account =
// "native_secret." + identifier. Another profile or data folder sees none of them. An entry's
// text is the alias's values as one compact JSON object, keys in byte order.
//
// Reads take one of 4 process-wide permits without waiting; a fifth concurrent read is refused
// at once. The keychain call runs on the blocking pool and keeps its permit until it returns,
// also when its caller has stopped waiting, so abandoned reads still count.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::edge {

inline constexpr std::size_t kMaxNativeSecretBytes = 524'288;
inline constexpr std::size_t kNativeReadPermits = 4;
inline constexpr std::string_view kNativeServiceInfix = ".edge.native-secrets.v1.";
inline constexpr std::string_view kNativeAccountPrefix = "native_secret.";

namespace native_vault_messages {
inline constexpr std::string_view kHostDirectory = "native vault host directory is unavailable";
inline constexpr std::string_view kMetadataDirectory = "native vault metadata directory is unavailable";
inline constexpr std::string_view kNoParent = "native vault directory has no parent";
inline constexpr std::string_view kSync = "native vault metadata directory could not be synced";
inline constexpr std::string_view kWriterBusy = "native vault is busy; retry after the other local operation";
inline constexpr std::string_view kWriterLock = "native vault lock is unavailable";
inline constexpr std::string_view kUnavailable = "native vault unavailable; unlock or configure the OS keychain";
inline constexpr std::string_view kDeleteUnconfirmed = "native vault deletion could not be confirmed";
inline constexpr std::string_view kCleanupPending =
    "native vault cleanup pending; unlock the OS keychain and retry recovery";
inline constexpr std::string_view kCatalogLoad = "native vault catalog could not be loaded";
inline constexpr std::string_view kCatalogSave = "native vault catalog could not be saved; retry recovery";
inline constexpr std::string_view kLimits =
    "native values require 1-64 fields, 1-65536 bytes each and at most 262144 bytes total";
inline constexpr std::string_view kExactFields =
    "provide exactly the alias's selected fields to replace its provider or values";
inline constexpr std::string_view kIdentifier = "native secret identifier could not be generated";
inline constexpr std::string_view kEncode = "native secret could not be encoded";
inline constexpr std::string_view kEncodedSize = "encoded native secret exceeds 524288 bytes";
inline constexpr std::string_view kWriteFailed =
    "native vault write failed; check OS keychain access and entry size limits";
inline constexpr std::string_view kNotConfigured = "secret alias is not configured";
inline constexpr std::string_view kReadBusy = "native vault is busy; retry after the pending keychain operations";
inline constexpr std::string_view kStopped = "native vault operation stopped";
inline constexpr std::string_view kAbsent = "native secret is absent from this host/profile";
inline constexpr std::string_view kStoredSize = "native secret exceeds its storage limit";
inline constexpr std::string_view kInvalidData = "native secret contains invalid data";
inline constexpr std::string_view kFieldAbsent = "native secret field is absent";
}  // namespace native_vault_messages

// The keychain service of the data folder `directory` (made canonical first).
Result<std::string> native_vault_service(const std::filesystem::path& directory);
std::string native_vault_account(std::string_view identifier);

// How the transactions write the keychain; errors are the vault's own texts.
class NativeKeychain {
 public:
  virtual ~NativeKeychain() = default;
  // Writes the entry of `identifier`, creating or replacing it.
  virtual Status store(std::string_view identifier, std::string_view text) = 0;
  // Deletes it (no entry counts as done), then reads it back to confirm it is gone.
  virtual Status delete_entry(std::string_view identifier) = 0;
};

// The OS keychain under one service name.
class OsNativeKeychain final : public NativeKeychain {
 public:
  explicit OsNativeKeychain(std::string service) : service_(std::move(service)) {}
  Status store(std::string_view identifier, std::string_view text) override;
  Status delete_entry(std::string_view identifier) override;
  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

// The values as one compact JSON object, keys in byte order (the map's order).
Result<SecretString> encode_native_values(const std::map<std::string, SecretString>& values);

// The value of `field` in the entry that `locator` names, under `host_directory`'s service.
rt::Task<Result<std::string>> read_native_secret_field(std::filesystem::path host_directory, std::string locator,
                                                       std::string field);

// The read permits taken now (diagnostics and tests).
std::size_t native_reads_in_flight();

}  // namespace dorv::edge
