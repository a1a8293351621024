/*
 * Gates a keychain key, then reads, stores or deletes its entry under the given service.
 */
#include "brand/brand_keychain.hpp"

#include <fmt/format.h>

#include "brand/brand_policy.hpp"
#include "dorv/edge/secrets/keychain.hpp"

namespace dorv::app {

Status check_keychain_key_allowed(std::string_view key) {
  if (key == kApiTokenKey || key.starts_with("tool_secret.")) return {};
  const std::vector<std::string>* keys = brand_secret_keys();
  // A non-empty installed list replaces the "brand_" prefix rule; with ["brand_a"] installed,
  // "brand_b" is refused.
  if (keys && !keys->empty()) {
    for (const auto& declared : *keys) {
      if (declared == key) return {};
    }
  } else if (key.starts_with("brand_")) {
    return {};
  }
  return Err(fmt::format("keychain key not allowed: {}", key));
}

Result<Json> brand_keychain_get(std::string_view service, std::string_view key) {
  if (auto allowed = check_keychain_key_allowed(key); !allowed) return Err(std::move(allowed).error());
  auto value = edge::keychain_read(service, key);
  if (!value) return Err(std::move(value).error());
  // A successful read with no entry gives JSON null, not an error.
  if (!*value) return Json(nullptr);
  return Json(std::move(**value));
}

Result<Json> brand_keychain_set(std::string_view service, std::string_view key, std::string_view value) {
  if (auto allowed = check_keychain_key_allowed(key); !allowed) return Err(std::move(allowed).error());
  if (auto stored = edge::keychain_store(service, key, value); !stored) return Err(std::move(stored).error());
  return Json(nullptr);
}

Result<Json> brand_keychain_delete(std::string_view service, std::string_view key) {
  if (auto allowed = check_keychain_key_allowed(key); !allowed) return Err(std::move(allowed).error());
  if (auto deleted = edge::keychain_delete(service, key); !deleted) return Err(std::move(deleted).error());
  // A delete can report success and still leave the entry in a locked collection, so existence is
  // checked again afterwards.
  auto still = edge::keychain_entry_exists(service, key);
  if (!still) return Err(std::move(still).error());
  if (*still) return Err("keychain: the entry is in a locked keyring and was not deleted");
  return Json(nullptr);
}

}  // namespace dorv::app
