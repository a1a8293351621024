// The 1Password commands: thin handlers over the listings of edge/secrets/op_commands.hpp.
#include "commands/secrets.hpp"

#include "dorv/edge/secrets/op_commands.hpp"

namespace dorv::app::commands {

rt::Task<Result<Json>> secrets_op_status(const CommandContext&) {
  auto status = edge::op_status();
  // The edge task is named first and then moved into the co_await, following the rule on
  // temporaries in co_await; the context is never read.
  co_return co_await std::move(status);
}

rt::Task<Result<Json>> secrets_list_accounts(const CommandContext&) {
  auto reply = edge::op_accounts_reply();
  co_return co_await std::move(reply);
}

rt::Task<Result<Json>> secrets_list_vaults(const CommandContext&, std::optional<std::string> account) {
  // The optional account is moved on as given, so an absent one stays absent for the edge listing.
  auto reply = edge::op_vaults_reply(std::move(account));
  co_return co_await std::move(reply);
}

rt::Task<Result<Json>> secrets_list_items(const CommandContext&, std::string vault,
                                          std::optional<std::string> account) {
  auto reply = edge::op_items_reply(std::move(vault), std::move(account));
  co_return co_await std::move(reply);
}

rt::Task<Result<Json>> secrets_list_fields(const CommandContext&, std::string vault, std::string item,
                                           std::optional<std::string> account) {
  // Fields need both the vault and the item, and both are moved into the edge call along with the
  // account.
  auto reply = edge::op_fields_reply(std::move(vault), std::move(item), std::move(account));
  co_return co_await std::move(reply);
}

}  // namespace dorv::app::commands
