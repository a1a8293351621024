// Secret commands: the secret catalog, the native vault and the 1Password command line.
//
// Handlers of the dispatcher's table (lib/command_table.cpp): each takes the call's context and
// its arguments, already read, in the order the front end's contract lists them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/common/json_read.hpp"
#include "dorv/edge/mcp/server_config.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"

namespace dorv::app::commands {

// Returns a plain result, not a task: its file work runs on whichever thread the dispatcher calls
// it on, and the reply is the loaded catalog's JSON.
Result<Json> secrets_catalog_load(const CommandContext& context,
                                  std::vector<edge::SecretAlias> initial);
// Like the three native commands below, this awaits one owner transaction and answers the catalog
// as stored, or the transaction's or data directory's error.
rt::Task<Result<Json>> secrets_catalog_save(const CommandContext& context, std::string revision,
                                            std::vector<edge::SecretAlias> aliases);
// Resolves the data directory first; a failure there answers its error without awaiting the
// switch.
rt::Task<Result<Json>> secrets_set_catalog(const CommandContext& context, bool enabled);
// Both validations read no file. They answer an empty Json when the input passes, and the
// checker's error otherwise.
Result<Json> secrets_validate_catalog(const CommandContext& context,
                                      std::vector<edge::SecretAlias> aliases);
Result<Json> secrets_validate_browser_config(const CommandContext& context,
                                             edge::ProtectedBrowserConfig config);
// All four arguments are moved into the transaction's work, so they live until the blocking edge
// call has run.
rt::Task<Result<Json>> secrets_native_store(const CommandContext& context, std::string revision,
                                            std::string alias, std::optional<std::string> label,
                                            json_read::SecretMap values);
rt::Task<Result<Json>> secrets_native_remove(const CommandContext& context, std::string revision,
                                             std::string alias);
// Takes only a revision, because the transaction supplies the data directory.
rt::Task<Result<Json>> secrets_native_recover(const CommandContext& context, std::string revision);
// The 1Password commands (commands/secrets_op.cpp).
rt::Task<Result<Json>> secrets_op_status(const CommandContext& context);
// Each listing awaits the matching edge op_*_reply and answers its result as it is; `account`
// passes through unchanged, present or not.
rt::Task<Result<Json>> secrets_list_accounts(const CommandContext& context);
rt::Task<Result<Json>> secrets_list_vaults(const CommandContext& context, std::optional<std::string> account);
rt::Task<Result<Json>> secrets_list_items(const CommandContext& context, std::string vault,
                                          std::optional<std::string> account);
rt::Task<Result<Json>> secrets_list_fields(const CommandContext& context, std::string vault, std::string item,
                                           std::optional<std::string> account);

}  // namespace dorv::app::commands
