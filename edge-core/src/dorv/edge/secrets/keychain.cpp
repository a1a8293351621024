#include "dorv/edge/secrets/keychain.hpp"

// The item-path calls (search giving locked and unlocked items apart, unlock, delete by path)
// are the part of libsecret it marks as subject to change; they have been stable since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace dorv::edge {
namespace {

constexpr std::string_view kLocked = "keychain: the keyring holding the entry is locked";

// The generic schema's name, as `secret-tool` writes it; never matched on.
const SecretSchema* schema() {
  static const SecretSchema instance = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &instance;
}

std::string take_error(GError* error) {
  // A service's own error names reach us as "GDBus.Error:{name}: {text}": keep the text.
  if (error) g_dbus_error_strip_remote_error(error);
  std::string text = error && error->message ? error->message : "unknown keychain error";
  if (error) g_error_free(error);
  return fmt::format("keychain: {}", text);
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
using Strv = std::unique_ptr<gchar*, StrvFree>;

bool empty(const Strv& paths) { return !paths || paths.get()[0] == nullptr; }

// The shared connection to the Secret Service with an open transfer session.
Result<std::unique_ptr<SecretService, GObjectUnref>> service_connection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error || !service) {
    if (service) g_object_unref(service);
    return Err(take_error(error));
  }
  return std::unique_ptr<SecretService, GObjectUnref>(service);
}

std::unique_ptr<GHashTable, HashUnref> attributes(const std::string& service, const std::string& account) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(table, g_strdup("account"), g_strdup(account.c_str()));
  return std::unique_ptr<GHashTable, HashUnref>(table);
}

struct Found {
  Strv unlocked;
  Strv locked;
};

Result<Found> search(SecretService* service, std::string_view s, std::string_view a) {
  auto attrs = attributes(std::string(s), std::string(a));
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* error = nullptr;
  secret_service_search_for_dbus_paths_sync(service, schema(), attrs.get(), nullptr, &unlocked, &locked, &error);
  Found found{Strv(unlocked), Strv(locked)};
  if (error) return Err(take_error(error));
  return found;
}

// Asks the Secret Service to unlock `paths` (it may prompt); the paths now unlocked, or the
// locked error when any stays locked.
Result<Strv> unlock_all(SecretService* service, const Strv& paths) {
  gchar** unlocked = nullptr;
  GError* error = nullptr;
  secret_service_unlock_dbus_paths_sync(service, const_cast<const gchar**>(paths.get()), nullptr, &unlocked, &error);
  Strv result(unlocked);
  if (error) return Err(take_error(error));
  const guint wanted = g_strv_length(paths.get());
  if (!result || g_strv_length(result.get()) < wanted) return Err(std::string(kLocked));
  return result;
}

// The store asks the service to replace an entry with the same attributes, but gnome-keyring
// can miss the entry while it reloads a keyring file that another client just wrote, and then
// adds a second one. A (service, account) must stay one entry holding the value just stored:
// other copies are removed (only the one whose value is `secret` is kept). Copies that are
// locked or unreadable are left alone; a read unlocks and uses the first entry it finds.
Status drop_replaced_copies(SecretService* service, std::string_view s, std::string_view a, std::string_view secret) {
  auto found = search(service, s, a);
  if (!found) return Err(std::move(found).error());
  if (empty(found->unlocked) || g_strv_length(found->unlocked.get()) < 2) return {};
  bool kept = false;
  for (gchar** path = found->unlocked.get(); *path != nullptr; ++path) {
    GError* error = nullptr;
    SecretValue* value = secret_service_get_secret_for_dbus_path_sync(service, *path, nullptr, &error);
    if (error) {
      g_error_free(error);
      continue;
    }
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    const bool same = std::string_view(bytes, length) == secret;
    secret_value_unref(value);
    if (same && !kept) {
      kept = true;
      continue;
    }
    if (!secret_service_delete_item_dbus_path_sync(service, *path, nullptr, &error)) {
      return Err(take_error(error));
    }
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> keychain_read(std::string_view service, std::string_view account) {
  auto connection = service_connection();
  if (!connection) return Err(std::move(connection).error());
  auto found = search(connection->get(), service, account);
  if (!found) return Err(std::move(found).error());
  Strv readable = std::move(found->unlocked);
  if (empty(readable)) {
    if (empty(found->locked)) return std::optional<std::string>();
    auto unlocked = unlock_all(connection->get(), found->locked);
    if (!unlocked) return Err(std::move(unlocked).error());
    readable = std::move(*unlocked);
  }
  GError* error = nullptr;
  SecretValue* value =
      secret_service_get_secret_for_dbus_path_sync(connection->get(), readable.get()[0], nullptr, &error);
  if (error || !value) {
    if (value) secret_value_unref(value);
    // An item listed as unlocked whose secret is not handed out was locked meanwhile.
    return Err(error ? take_error(error) : std::string(kLocked));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> text(std::string(bytes, length));
  secret_value_unref(value);
  return text;
}

Status keychain_store(std::string_view service, std::string_view account, std::string_view secret) {
  auto connection = service_connection();
  if (!connection) return Err(std::move(connection).error());
  const std::string s(service), a(account);
  const std::string label = fmt::format("{} {}", s, a);
  auto attrs = attributes(s, a);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  const gboolean ok = secret_service_store_sync(connection->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  if (error || !ok) return Err(take_error(error));
  return drop_replaced_copies(connection->get(), s, a, secret);
}

Result<KeychainDeleted> keychain_delete(std::string_view service, std::string_view account) {
  auto connection = service_connection();
  if (!connection) return Err(std::move(connection).error());
  auto found = search(connection->get(), service, account);
  if (!found) return Err(std::move(found).error());
  if (empty(found->unlocked) && empty(found->locked)) return KeychainDeleted::NoEntry;
  // A locked item would be skipped silently by a plain clear: unlock it first, or fail.
  std::vector<Strv> batches;
  batches.push_back(std::move(found->unlocked));
  if (!empty(found->locked)) {
    auto unlocked = unlock_all(connection->get(), found->locked);
    if (!unlocked) return Err(std::move(unlocked).error());
    batches.push_back(std::move(*unlocked));
  }
  for (const auto& batch : batches) {
    if (empty(batch)) continue;
    for (gchar** path = batch.get(); *path != nullptr; ++path) {
      GError* error = nullptr;
      const gboolean ok = secret_service_delete_item_dbus_path_sync(connection->get(), *path, nullptr, &error);
      if (error || !ok) return Err(take_error(error));
    }
  }
  return KeychainDeleted::Deleted;
}

Result<bool> keychain_entry_exists(std::string_view service, std::string_view account) {
  auto connection = service_connection();
  if (!connection) return Err(std::move(connection).error());
  auto found = search(connection->get(), service, account);
  if (!found) return Err(std::move(found).error());
  return !empty(found->unlocked) || !empty(found->locked);
}

}  // namespace dorv::edge
