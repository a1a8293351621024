#include "commands/secrets.hpp"

#include "dorv/edge/secrets/browser_config.hpp"
#include "dorv/edge/secrets/catalog_store.hpp"
#include "dorv/edge/secrets/native.hpp"
#include "dorv/edge/secrets/validation.hpp"
#include "secrets/admin.hpp"
#include "secrets/data_dir.hpp"

// The secret administration commands. The four that change the catalog or the vault hand their
// blocking work to an owner task (secrets/admin) that also re-activates the edge's catalog; the
// command only waits for it. Values given to a native store never reach a reply, an error or a
// log: the work's reply is the catalog as stored.

namespace dorv::app::commands {

Result<Json> secrets_catalog_load(const CommandContext& context,
                                  std::vector<edge::SecretAlias> initial) {
  // Blocking file work on the pool (the dispatcher runs this handler there). The first load
  // creates the catalog file from `initial`; later loads ignore it.
  auto dir = secret_data_dir(*context.app);
  if (!dir) return Err(std::move(dir).error());
  auto loaded = edge::catalog_load_blocking(*dir, initial);
  if (!loaded) return Err(std::move(loaded).error());
  return loaded->to_json();
}
namespace {

Result<Json> reply(Result<edge::LoadedCatalog> loaded) {
  if (!loaded) return Err(std::move(loaded).error());
  return loaded->to_json();
}

// The work is named before the co_await (see run_blocking on temporaries in co_await).
rt::Task<Result<Json>> transaction(const CommandContext& context,
                                   std::move_only_function<Result<Json>(const std::filesystem::path&)> body) {
  auto dir = secret_data_dir(*context.app);
  if (!dir) co_return Err(std::move(dir).error());
  SecretWork work = [body = std::move(body), dir = *dir]() mutable { return body(dir); };
  co_return co_await run_secret_transaction(*dir, std::move(work));
}

}  // namespace

rt::Task<Result<Json>> secrets_catalog_save(const CommandContext& context, std::string revision,
                                            std::vector<edge::SecretAlias> aliases) {
  auto body = [revision = std::move(revision), aliases = std::move(aliases)](const std::filesystem::path& dir) {
    return reply(edge::catalog_save_blocking(dir, revision, aliases));
  };
  co_return co_await transaction(context, std::move(body));
}
rt::Task<Result<Json>> secrets_set_catalog(const CommandContext& context, bool enabled) {
  auto dir = secret_data_dir(*context.app);
  if (!dir) co_return Err(std::move(dir).error());
  co_return co_await set_secret_catalog_enabled(*dir, enabled);
}
Result<Json> secrets_validate_catalog(const CommandContext& /*context*/,
                                      std::vector<edge::SecretAlias> aliases) {
  // On the calling thread: a pure check of the given list, no file is read or written.
  auto valid = edge::validate_secret_catalog(aliases);
  if (!valid) return Err(std::move(valid).error());
  return Json();
}
Result<Json> secrets_validate_browser_config(const CommandContext& /*context*/,
                                             edge::ProtectedBrowserConfig config) {
  auto valid = edge::validate_protected_browser_config(config);
  if (!valid) return Err(std::move(valid).error());
  return Json();
}
rt::Task<Result<Json>> secrets_native_store(const CommandContext& context, std::string revision,
                                            std::string alias, std::optional<std::string> label,
                                            json_read::SecretMap values) {
  auto body = [revision = std::move(revision), alias = std::move(alias), label = std::move(label),
               values = std::move(values)](const std::filesystem::path& dir) {
    return reply(edge::native_store_blocking(dir, revision, alias, label, values));
  };
  co_return co_await transaction(context, std::move(body));
}
rt::Task<Result<Json>> secrets_native_remove(const CommandContext& context, std::string revision,
                                             std::string alias) {
  auto body = [revision = std::move(revision), alias = std::move(alias)](const std::filesystem::path& dir) {
    return reply(edge::native_remove_blocking(dir, revision, alias));
  };
  co_return co_await transaction(context, std::move(body));
}
rt::Task<Result<Json>> secrets_native_recover(const CommandContext& context, std::string revision) {
  auto body = [revision = std::move(revision)](const std::filesystem::path& dir) {
    return reply(edge::native_recover_blocking(dir, revision));
  };
  co_return co_await transaction(context, std::move(body));
}

}  // namespace dorv::app::commands
