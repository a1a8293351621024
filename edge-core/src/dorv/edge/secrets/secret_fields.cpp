/*
 * Routes one field read to its provider once the field passes the selection check. A OnePassword
 * alias goes to op_read_secret with the context's op options; any other alias goes to a native
 * reader. That reader is the context's own or, when the context has none, the process-wide one,
 * which install and lookup guard with one shared mutex.
 */
#include "dorv/edge/secrets/secret_fields.hpp"

#include "dorv/edge/secrets/native_backend.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace dorv::edge {
namespace {

std::mutex& reader_mutex() {
  static std::mutex mutex;
  return mutex;
}

NativeSecretReader& installed_reader() {
  // The vault's own reader unless a test or bench installs another; lives until the process ends.
  static auto* reader = new NativeSecretReader(read_native_secret_field);
  return *reader;
}

NativeSecretReader native_reader_of(const SecretProviderContext& context) {
  if (context.read_native) return context.read_native;
  // The copy is made under the lock, so an install racing with this read cannot swap the reader
  // while it runs.
  std::lock_guard lock(reader_mutex());
  return installed_reader();
}

}  // namespace

void install_native_secret_reader(NativeSecretReader reader) {
  std::lock_guard lock(reader_mutex());
  installed_reader() = std::move(reader);
}

rt::Task<Result<std::string>> fetch_secret_field(const SecretProviderContext& context, const SecretAlias& alias,
                                                 std::string field) {
  // No provider is asked for a field that the alias does not list.
  if (std::find(alias.fields.begin(), alias.fields.end(), field) == alias.fields.end()) {
    co_return Err(std::string(kSecretFieldNotSelected));
  }
  if (alias.provider.value == SecretProvider::OnePassword) {
    auto read = op_read_secret(alias, std::move(field), context.op);
    co_return co_await std::move(read);
  }
  NativeSecretReader reader = native_reader_of(context);
  if (!reader) co_return Err(std::string(kNativeVaultUnavailable));
  auto read = reader(context.data_dir, alias.locator, std::move(field));
  co_return co_await std::move(read);
}

}  // namespace dorv::edge
