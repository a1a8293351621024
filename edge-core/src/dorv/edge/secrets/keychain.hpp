// The program's one OS keychain client, over the Secret Service (libsecret): one secret text
// per entry named by (service, account). The native vault, the tool servers' environment and
// the brand keychain commands all go through it.
//
// Entries carry exactly the attributes "service" and "account" and are matched on them alone,
// without the schema name, so `secret-tool store --label=… service S account A` makes the
// same entry as `keychain_store(S, A, …)` and each finds the other's. Labels name the entry
// ("{service} {account}"), never its value.
//
// A locked keyring or item is an error, never "no entry": the Secret Service lists locked
// items apart and the client asks it to unlock them (the desktop's prompt); what stays locked
// fails with "keychain: the keyring holding the entry is locked".
//
// Every call blocks on D-Bus: run it on the blocking pool, never on a runtime thread. Calls
// from several threads at once are fine. Error texts are "keychain: " + the Secret Service's
// own description; no secret value ever appears in one, nor in a log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"

namespace dorv::edge {

// The secret text, nullopt when there is no such entry.
Result<std::optional<std::string>> keychain_read(std::string_view service, std::string_view account);

// Creates the entry in the default collection, or replaces its secret.
Status keychain_store(std::string_view service, std::string_view account, std::string_view secret);

enum class KeychainDeleted { Deleted, NoEntry };
// Deletes every entry of (service, account). Some Secret Services report success and keep the
// entry: callers that must be sure read it back with `keychain_entry_exists`.
Result<KeychainDeleted> keychain_delete(std::string_view service, std::string_view account);

// Whether an entry exists, locked or not, without unlocking anything (no prompt).
Result<bool> keychain_entry_exists(std::string_view service, std::string_view account);

}  // namespace dorv::edge
