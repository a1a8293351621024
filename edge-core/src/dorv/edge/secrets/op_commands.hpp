// The 1Password listings behind the front end's commands: status, accounts, vaults, items of
// a vault, fields of an item. Each runs `op` through `run_op_command` with its fixed command
// line and cap and reads the output with the strict readers of op_records.hpp. None of them
// returns a secret value, and no partial list is ever answered.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/secrets/op_records.hpp"
#include "dorv/edge/secrets/op_runner.hpp"

namespace dorv::edge {

// `op account list --format json`, never with an account.
rt::Task<Result<std::vector<OpAccount>>> list_op_accounts(OpRunOptions options = {});

// {"installed","account","email","accounts"}; never fails.
rt::Task<Json> op_status(OpRunOptions options = {});
// The replies of the listing commands (arrays), or one error text.
rt::Task<Result<Json>> op_accounts_reply(OpRunOptions options = {});
rt::Task<Result<Json>> op_vaults_reply(std::optional<std::string> account, OpRunOptions options = {});
rt::Task<Result<Json>> op_items_reply(std::string vault, std::optional<std::string> account,
                                      OpRunOptions options = {});
rt::Task<Result<Json>> op_fields_reply(std::string vault, std::string item, std::optional<std::string> account,
                                       OpRunOptions options = {});

}  // namespace dorv::edge
