// Reading one field of an alias from where its values live, at the moment a secret executor
// uses it: the native vault in the OS keychain or 1Password. The value is handed to the
// executor alone; it never reaches a log, an error text or a reply.
//
// The native vault's reader belongs to the vault; it reaches this file through the
// `NativeSecretReader` seam, so that the executors and their tests do not depend on how the
// vault is built. A context without one uses the process's installed reader.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"
#include "dorv/edge/secrets/op_runner.hpp"

namespace dorv::edge {

inline constexpr std::string_view kSecretFieldNotSelected = "secret field is not selected";
// What a native read answers when the installed reader was cleared.
inline constexpr std::string_view kNativeVaultUnavailable = "native vault unavailable; unlock or configure the OS keychain";

// (host directory, locator, field) → the value or the vault's own error text.
using NativeSecretReader =
    std::function<rt::Task<Result<std::string>>(std::filesystem::path host_dir, std::string locator, std::string field)>;

// What the edge passes with a secret tool call: its data directory (the edge log's and the
// native vault's host directory) and, for tests and benches, the providers' seams.
struct SecretProviderContext {
  std::filesystem::path data_dir;
  NativeSecretReader read_native;  // empty: the installed reader
  OpRunOptions op;
};

// The process-wide native reader used by contexts that bring none: the vault's
// `read_native_secret_field` unless replaced here (an empty reader answers "unavailable").
void install_native_secret_reader(NativeSecretReader reader);

// The value of `field` of `alias`: "secret field is not selected" unless the alias lists it;
// otherwise the provider's value or its error text, unchanged.
rt::Task<Result<std::string>> fetch_secret_field(const SecretProviderContext& context, const SecretAlias& alias,
                                                 std::string field);

}  // namespace dorv::edge
