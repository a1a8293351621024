#include "dorv/edge/secrets/keychain.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace dorv::edge {
namespace {

const SecretSchema* schema() {
  static const SecretSchema instance = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &instance;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown keychain error";
  if (error) g_error_free(error);
  return fmt::format("keychain: {}", text);
}

}  // namespace

Result<std::optional<std::string>> keychain_read(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* error = nullptr;
  gchar* password =
      secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "username", a.c_str(), nullptr);
  if (error) return Err(take_error(error));
  if (!password) return std::optional<std::string>();
  std::optional<std::string> value(password);
  secret_password_free(password);
  return value;
}

Status keychain_store(std::string_view service, std::string_view account, std::string_view password) {
  std::string s(service), a(account), p(password);
  std::string label = fmt::format("{} {}", s, a);
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(), nullptr,
                                           &error, "service", s.c_str(), "username", a.c_str(), nullptr);
  if (error || !ok) return Err(take_error(error));
  return {};
}

Status keychain_delete(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "username", a.c_str(), nullptr);
  if (error) return Err(take_error(error));
  return {};
}

}  // namespace dorv::edge

namespace dorv::edge {

Result<bool> keychain_entry_exists(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* error = nullptr;
  GList* found = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service", s.c_str(),
                                             "username", a.c_str(), nullptr);
  if (error) return Err(take_error(error));
  bool exists = found != nullptr;
  g_list_free_full(found, g_object_unref);
  return exists;
}

}  // namespace dorv::edge
