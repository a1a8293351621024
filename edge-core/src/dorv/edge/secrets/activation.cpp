/*
 * Puts aliases into the active catalog and runs the activation sequence that decides which list
 * that is. catalog_activation holds admin_lock, reloads the file on the blocking pool through
 * reload, and hands the result to install_catalog_in_edge. It falls back to install_empty whenever
 * the catalog is disabled or a step fails. After each swap, install_catalog_in_edge runs the
 * browser-session retirement hook, which tests can replace through set_browser_session_retirement.
 */
#include "dorv/edge/secrets/activation.hpp"

#include <mutex>

#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/edge/secrets/browser_session.hpp"
#include "dorv/edge/secrets/catalog_store.hpp"
#include "dorv/edge/secrets/validation.hpp"

namespace dorv::edge {

namespace {

std::mutex g_retirement_mutex;
BrowserSessionRetirement& retirement() {
  // Allocated once and never destroyed, so the hook stays valid for tasks still running at exit;
  // g_retirement_mutex guards both replacing and copying it.
  static auto* hook = new BrowserSessionRetirement(retire_browser_session_if_changed);
  return *hook;
}

// The reload on the blocking pool; a throw there is the task's failure text.
rt::Task<Result<std::vector<SecretAlias>>> reload(std::filesystem::path directory) {
  auto work = [directory = std::move(directory)]() -> Result<std::vector<SecretAlias>> {
    auto loaded = catalog_activation_reload(directory);
    if (!loaded) return Err(std::move(loaded).error());
    return std::move(loaded->aliases);
  };
  try {
    co_return co_await rt::run_blocking(std::move(work));
  } catch (...) {
    co_return Err(std::string(kCatalogTaskFailed));
  }
}

// Installs the empty list (named first: a temporary argument inside co_await is unsafe here).
rt::Task<Status> install_empty() {
  std::vector<SecretAlias> none;
  co_return co_await install_catalog_in_edge(std::move(none));
}

}  // namespace

void set_browser_session_retirement(BrowserSessionRetirement retire) {
  std::lock_guard lock(g_retirement_mutex);
  retirement() = std::move(retire);
}

rt::Task<Status> install_catalog_in_edge(std::vector<SecretAlias> aliases) {
  if (auto valid = validate_secret_catalog(aliases); !valid) co_return Err(std::move(valid).error());
  {
    auto& catalog = edge_secret_catalog();
    auto guard = co_await catalog.lock.lock();
    catalog.aliases = std::move(aliases);
  }
  // Copies the hook under the mutex and awaits it only after releasing the mutex, so no std::mutex
  // is held across a suspension and a concurrent replacement cannot swap out the callable being
  // run.
  BrowserSessionRetirement retire;
  {
    std::lock_guard lock(g_retirement_mutex);
    retire = retirement();
  }
  if (retire) co_await retire();
  co_return Status{};
}

rt::Task<Status> catalog_activation(std::filesystem::path directory) {
  auto& state = secrets_admin_state_init();
  auto admin = co_await state.admin_lock.lock();
  if (!state.catalog_enabled.load()) co_return co_await install_empty();

  auto loaded = co_await reload(std::move(directory));
  // A disable that arrived during the reload wins.
  if (!state.catalog_enabled.load()) co_return co_await install_empty();
  // A failed reload empties the catalog first; if even the emptying fails, that error is returned
  // instead of the reload's.
  if (!loaded) {
    auto emptied = co_await install_empty();
    if (!emptied) co_return emptied;
    co_return Err(std::move(loaded).error());
  }
  // When validation rejects the list, the catalog is emptied and the validation error is still
  // returned, unless the emptying itself fails.
  auto installed = co_await install_catalog_in_edge(std::move(*loaded));
  if (installed) co_return installed;
  auto emptied = co_await install_empty();
  if (!emptied) co_return emptied;
  co_return installed;
}

}  // namespace dorv::edge
