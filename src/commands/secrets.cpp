#include "commands/secrets.hpp"

#include "dorv/edge/secrets/browser_config.hpp"

// Stubs until the subsystem lands: each answers "{command}: not available in this build".

namespace dorv::app::commands {

Result<Json> secrets_catalog_load(const CommandContext& context,
                                  std::vector<edge::SecretAlias> initial) {
  return not_available(context);
}
Result<Json> secrets_catalog_save(const CommandContext& context, std::string revision,
                                  std::vector<edge::SecretAlias> aliases) {
  return not_available(context);
}
Result<Json> secrets_set_catalog(const CommandContext& context, bool enabled) {
  return not_available(context);
}
Result<Json> secrets_validate_catalog(const CommandContext& context,
                                      std::vector<edge::SecretAlias> aliases) {
  return not_available(context);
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
