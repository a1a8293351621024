// The OS keychain over the Secret Service (libsecret): passwords of entries named by
// (service, account).
//
// Entries use the generic secret schema with the attributes "service" and "username", the
// layout other desktop programs use for such entries. Every call blocks on D-Bus: run it on
// the blocking pool. Error texts are the Secret Service's own messages; no secret value ever
// appears in one, nor in a log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"

namespace dorv::edge {

// The password, nullopt when there is no such entry.
Result<std::optional<std::string>> keychain_read(std::string_view service, std::string_view account);
Status keychain_store(std::string_view service, std::string_view account, std::string_view password);
// Succeeds also when there was no entry.
Status keychain_delete(std::string_view service, std::string_view account);

}  // namespace dorv::edge

namespace dorv::edge {

// Whether an entry exists, searched without unlocking anything (no prompt): a delete leaves
// entries of a locked collection in place and still reports success.
Result<bool> keychain_entry_exists(std::string_view service, std::string_view account);

}  // namespace dorv::edge
