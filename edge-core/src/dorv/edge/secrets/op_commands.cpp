/*
 * Runs the fixed `op` command lines behind the front end's listings and turns their output into
 * reply JSON. Each reply function builds its argument vector, hands it to run_op_command with a
 * byte cap and an optional account, awaits the run, then passes the text to an op_records reader.
 * An error from the run or from the reader is returned unchanged, so a reply is either the whole
 * array or one error text. op_status instead folds every failure into its fields.
 */
#include "dorv/edge/secrets/op_commands.hpp"

namespace dorv::edge {
namespace {

// Converts each record with the to_json overload for its type, keeping their order; an empty
// vector gives an empty array.
template <class T>
Json array_of(const std::vector<T>& records) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return out;
}

}  // namespace

// Each run is made first and awaited apart: g++ 12 mishandles class temporaries inside a
// co_await expression.

rt::Task<Result<std::vector<OpAccount>>> list_op_accounts(OpRunOptions options) {
  std::vector<std::string> args = {"account", "list", "--format", "json"};
  // No account is passed, so this runs the same way whichever accounts are signed in.
  auto run = run_op_command(std::move(args), std::nullopt, kOpListingCap, std::move(options));
  auto output = co_await std::move(run);
  if (!output) co_return Err(std::move(output.error()));
  co_return read_op_accounts(*output);
}

rt::Task<Json> op_status(OpRunOptions options) {
  std::vector<std::string> args = {"--version"};
  // `options` is copied rather than moved because the account listing below runs with it again.
  auto probe = run_op_command(std::move(args), std::nullopt, kOpVersionCap, options);
  // Only success counts: the version text is dropped, and any failure (no program, timeout,
  // non-zero exit, output over the cap) reads as not installed, after which no listing is
  // attempted.
  const bool installed = static_cast<bool>(co_await std::move(probe));
  std::vector<OpAccount> accounts;
  if (installed) {
    auto listing = list_op_accounts(std::move(options));
    auto listed = co_await std::move(listing);
    if (listed) accounts = std::move(*listed);  // a failed listing reads as no account
  }
  Json status = Json::object();
  status["installed"] = installed;
  status["account"] = !accounts.empty();
  // With several accounts, "email" is the first one's as `op` listed it; with none it is null.
  status["email"] = accounts.empty() ? Json(nullptr) : Json(accounts.front().email);
  status["accounts"] = write_op_accounts(accounts);
  co_return status;
}

rt::Task<Result<Json>> op_accounts_reply(OpRunOptions options) {
  auto listing = list_op_accounts(std::move(options));
  auto accounts = co_await std::move(listing);
  if (!accounts) co_return Err(std::move(accounts.error()));
  co_return write_op_accounts(*accounts);
}

rt::Task<Result<Json>> op_vaults_reply(std::optional<std::string> account, OpRunOptions options) {
  std::vector<std::string> args = {"vault", "list", "--format", "json"};
  auto run = run_op_command(std::move(args), std::move(account), kOpListingCap, std::move(options));
  auto output = co_await std::move(run);
  if (!output) co_return Err(std::move(output.error()));
  auto vaults = read_op_vaults(*output);
  if (!vaults) co_return Err(std::move(vaults.error()));
  co_return array_of(*vaults);
}

rt::Task<Result<Json>> op_items_reply(std::string vault, std::optional<std::string> account, OpRunOptions options) {
  // The vault goes onto `op`'s command line, so it is checked before the command is built;
  // check_op_selector refuses, for example, a leading "-", so a vault named "--help" is never read
  // as an option.
  if (auto checked = check_op_selector(vault); !checked) co_return Err(std::move(checked.error()));
  std::vector<std::string> args = {"item", "list", "--vault", vault, "--format", "json"};
  auto run = run_op_command(std::move(args), std::move(account), kOpListingCap, std::move(options));
  auto output = co_await std::move(run);
  if (!output) co_return Err(std::move(output.error()));
  auto items = read_op_items(*output);
  if (!items) co_return Err(std::move(items.error()));
  co_return array_of(*items);
}

rt::Task<Result<Json>> op_fields_reply(std::string vault, std::string item, std::optional<std::string> account,
                                       OpRunOptions options) {
  if (auto checked = check_op_selector(vault); !checked) co_return Err(std::move(checked.error()));
  // The item is a command-line argument too and gets the same check; either failure ends the reply
  // before anything runs.
  if (auto checked = check_op_selector(item); !checked) co_return Err(std::move(checked.error()));
  std::vector<std::string> args = {"item", "get", item, "--vault", vault, "--format", "json"};
  auto run = run_op_command(std::move(args), std::move(account), kOpListingCap, std::move(options));
  auto output = co_await std::move(run);
  if (!output) co_return Err(std::move(output.error()));
  auto fields = read_op_fields(*output);
  if (!fields) co_return Err(std::move(fields.error()));
  co_return array_of(*fields);
}

}  // namespace dorv::edge
