#include "commands/secrets.hpp"

#include "dorv/edge/secrets/browser_config.hpp"
#include "dorv/edge/secrets/catalog_store.hpp"
#include "dorv/edge/secrets/validation.hpp"
#include "secrets/data_dir.hpp"

// The secret administration commands. Those whose subsystem has not landed yet answer
// "{command}: not available in this build".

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
Result<Json> secrets_catalog_save(const CommandContext& context, std::string revision,
                                  std::vector<edge::SecretAlias> aliases) {
  return not_available(context);
}
Result<Json> secrets_set_catalog(const CommandContext& context, bool enabled) {
  return not_available(context);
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
Result<Json> secrets_native_store(const CommandContext& context, std::string revision,
                                  std::string alias, std::optional<std::string> label,
                                  json_read::StringMap values) {
  return not_available(context);
}
Result<Json> secrets_native_remove(const CommandContext& context, std::string revision,
                                   std::string alias) {
  return not_available(context);
}
Result<Json> secrets_native_recover(const CommandContext& context, std::string revision) {
  return not_available(context);
}

}  // namespace dorv::app::commands
