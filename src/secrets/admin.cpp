#include "secrets/admin.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "dorv/common/async_sync.hpp"
#include "dorv/edge/secrets/activation.hpp"
#include "dorv/edge/secrets/catalog_store.hpp"

namespace dorv::app {

namespace {

// The outcome of a detached task, handed to whoever still waits for it.
template <class T>
struct Handoff {
  rt::AsyncEvent done;
  std::mutex mutex;
  std::optional<T> outcome;
  void settle(T value) {
    {
      std::lock_guard lock(mutex);
      if (!outcome) outcome = std::move(value);
    }
    done.set();
  }
};

// Starts `task` detached and waits for its outcome; an abnormal end gives `failure`. Dropping
// the wait leaves the task running to its end.
template <class T>
rt::Task<T> await_detached(rt::Task<T> task, std::string_view failure) {
  auto handoff = std::make_shared<Handoff<T>>();
  auto on_end = [handoff, failure = std::string(failure)](std::exception_ptr error, auto&&... value) {
    if (error) {
      handoff->settle(Err(failure));
    } else {
      (handoff->settle(std::move(value)), ...);
    }
  };
  boost::asio::co_spawn(rt::io(), std::move(task), std::move(on_end));
  co_await handoff->done.wait();
  std::lock_guard lock(handoff->mutex);
  co_return std::move(*handoff->outcome);
}

rt::Task<Result<Json>> owner(std::filesystem::path directory, SecretWork work, SecretActivation activation) {
  Result<Json> outcome = Err(std::string(kTransactionTaskFailed));
  try {
    outcome = co_await rt::run_blocking(std::move(work));
  } catch (...) {
    outcome = Err(std::string(kTransactionTaskFailed));
  }
  // Whatever the work did, the active catalog is brought in line with the file. A throw here
  // ends the owner abnormally.
  Status activated = co_await activation(std::move(directory));
  if (!outcome) co_return outcome;
  if (!activated) co_return Err(std::move(activated).error());
  co_return outcome;
}

rt::Task<Result<Json>> activation_reply(std::filesystem::path directory) {
  auto activated = co_await edge::catalog_activation(std::move(directory));
  if (!activated) co_return Err(std::move(activated).error());
  co_return Json();
}

}  // namespace

rt::Task<Result<Json>> run_secret_transaction(std::filesystem::path directory, SecretWork work,
                                              SecretActivation activation) {
  if (!activation) activation = [](std::filesystem::path dir) { return edge::catalog_activation(std::move(dir)); };
  auto task = owner(std::move(directory), std::move(work), std::move(activation));
  co_return co_await await_detached(std::move(task), kTransactionOwnerFailed);
}

rt::Task<Result<Json>> set_secret_catalog_enabled(std::filesystem::path directory, bool enabled) {
  edge::secrets_admin_state_init().catalog_enabled.store(enabled);
  auto task = activation_reply(std::move(directory));
  co_return co_await await_detached(std::move(task), kActivationTaskFailed);
}

}  // namespace dorv::app
