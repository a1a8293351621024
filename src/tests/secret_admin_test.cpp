// The secret administration's owner task and its four transactional commands through the real
// dispatcher: settling of work × activation, work and activation finishing without a waiter,
// save / stale revision / busy, native store and remove on the session's real keyring, recover,
// and the active catalog after each (the file when enabled, empty when disabled).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/edge/secrets/catalog_store.hpp"
#include "dorv/edge/secrets/keychain.hpp"
#include "dorv/edge/secrets/native_backend.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "active_secret_names.hpp"
#include "lib/dispatcher.hpp"
#include "recorded_call.hpp"
#include "secrets/admin.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using shell::testing::FakeApp;
using testing::RecordedCall;

// Runs one transaction to the end on the runtime and flattens its outcome to the reply's JSON dump
// or "error: " plus text, so the table can compare results as strings. The supplied work and
// activation ignore the path.
std::string settle(SecretWork work, SecretActivation activation) {
  auto result = rt::block_on(run_secret_transaction("/nonexistent", std::move(work), std::move(activation)));
  return result ? result->dump() : "error: " + result.error();
}

// Crosses three outcomes of work with three of activation. The table shows these rules. Activation
// runs whatever the work did, since a throwing activation gives the owner text in every row. Work
// that throws gives the task text otherwise. A work error outranks an activation error. The
// activation's own error shows only after successful work.
TEST(SecretAdminOwner, SettlesWorkAndActivation) {
  enum Kind { Ok, Error, Throws };
  auto work = [](Kind kind) -> SecretWork {
    return [kind]() -> Result<Json> {
      if (kind == Throws) throw std::runtime_error("work");
      if (kind == Error) return Err(std::string("work failed"));
      return Json("reply");
    };
  };
  auto activation = [](Kind kind) -> SecretActivation {
    return [kind](fs::path) -> rt::Task<Status> {
      if (kind == Throws) throw std::runtime_error("activation");
      if (kind == Error) co_return Err(std::string("activation failed"));
      co_return Status{};
    };
  };
  const std::string owner = "error: native secret transaction owner failed";
  const std::string task = "error: native secret transaction task failed";
  const std::vector<std::tuple<Kind, Kind, std::string>> table = {
      {Ok, Ok, "\"reply\""},       {Ok, Error, "error: activation failed"}, {Ok, Throws, owner},
      {Error, Ok, "error: work failed"}, {Error, Error, "error: work failed"}, {Error, Throws, owner},
      {Throws, Ok, task},          {Throws, Error, task},                   {Throws, Throws, owner},
  };
  // The `<< w << a` message prints the two enum values of the failing row.
  for (const auto& [w, a, expected] : table) EXPECT_EQ(settle(work(w), activation(a)), expected) << w << a;
}

// Shows that dropping the awaiting task does not cancel the transaction. Work blocked until after
// the waiter's frame is gone still runs, and the activation still follows it.
TEST(SecretAdminOwner, WorkAndActivationFinishWithoutAWaiter) {
  struct Progress {
    std::promise<void> go;
    // Becomes ready when the test sets `go`; the work blocks on it.
    std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> worked{false}, activated{false};
  };
  // Held through a shared_ptr by both callables, so the flags stay alive on whatever thread
  // finishes the work after the waiter is gone.
  auto progress = std::make_shared<Progress>();
  // The work runs once the test lets it: after the waiter has been dropped.
  SecretWork work = [progress]() -> Result<Json> {
    // Blocks until the test sets `go`, which happens only after the waiter's scope has closed.
    progress->released.wait();
    progress->worked = true;
    return Json();
  };
  SecretActivation activation = [progress](fs::path) -> rt::Task<Status> {
    progress->activated = true;
    co_return Status{};
  };
  // The waiter is a task that is dropped (its frame destroyed) before the work ends.
  {
    auto waiter = run_secret_transaction("/nonexistent", std::move(work), std::move(activation));
    // The spawned coroutine awaits the transaction and discards its result. It is the only holder
    // of the waiter.
    rt::spawn([](rt::Task<Result<Json>> w) -> rt::Task<void> { (void)co_await std::move(w); }(std::move(waiter)));
  }
  progress->go.set_value();
  // Activation follows the work, so once `activated` is seen, `worked` must already be true.
  EXPECT_TRUE(dorv::testing::eventually([&] { return progress->activated.load(); }));
  EXPECT_TRUE(progress->worked);
}

// A fake app whose data folder lives in its own temporary directory. `call` sends a command
// through the dispatcher and waits for its answer.
struct Desk {
  dorv::testing::TempDir dir{"dorv-secret-admin"};
  std::shared_ptr<FakeApp> app = FakeApp::create();
  Desk() { app->set_data_dir(dir.path() / "data"); }
  fs::path data() const { return dir.path() / "data"; }
  testing::Answer call(const char* command, const Json& args) {
    RecordedCall recorded(app, command, args);
    EXPECT_TRUE(invoke_handler(recorded.request()));
    // A default Answer stands in when no answer arrives, so later checks fail instead of
    // dereferencing an empty optional.
    return recorded.wait().value_or(testing::Answer{});
  }
  // Throws if the body is not an object with a string `revision`; used only on successful replies.
  std::string revision_of(const testing::Answer& answer) { return Json::parse(answer.body)["revision"]; }
};

std::vector<std::string> active_names() { return testing::active_secret_names(); }

const Json kOpAlias = Json::parse(R"({"alias":"op1","provider":"one_password","locator":"op://v/i","fields":["password"]})");

// Walks one catalog through a sequence of commands. Each change needs the revision from the
// previous reply, so the local `revision` is refreshed after every successful change.
TEST(SecretAdminCommands, SaveStoreRemoveRecoverAndTheActiveCatalog) {
  Desk d;
  auto loaded = d.call("secrets_catalog_load", {{"initial", Json::array()}});
  ASSERT_TRUE(loaded.ok) << loaded.body;
  std::string revision = d.revision_of(loaded);

  // Disabled: the change is stored, the active catalog stays empty.
  auto saved = d.call("secrets_catalog_save", {{"revision", revision}, {"aliases", Json::array({kOpAlias})}});
  ASSERT_TRUE(saved.ok) << saved.body;
  EXPECT_TRUE(active_names().empty());
  // Reuses the revision the first save already consumed, so it is stale and the save is refused.
  auto stale = d.call("secrets_catalog_save", {{"revision", revision}, {"aliases", Json::array()}});
  EXPECT_EQ(stale.body, "\"secret catalog changed in another window; reload before retrying\"");
  revision = d.revision_of(saved);

  // Enabled: the file's list is installed, and each later change at once.
  auto enabled = d.call("secrets_set_catalog", {{"enabled", true}});
  ASSERT_TRUE(enabled.ok) << enabled.body;
  EXPECT_EQ(enabled.body, "null");
  EXPECT_EQ(active_names(), std::vector<std::string>{"op1"});

  const std::string marker = "marker-value-5f2c";
  auto stored = d.call("secrets_native_store", {{"revision", revision},
                                                {"alias", "gh"},
                                                {"label", nullptr},
                                                {"values", {{"token", marker}}}});
  ASSERT_TRUE(stored.ok) << stored.body;
  // The reply must not carry the stored secret value anywhere in its text.
  EXPECT_EQ(stored.body.find(marker), std::string::npos);
  EXPECT_EQ(active_names(), (std::vector<std::string>{"op1", "gh"}));
  auto reply = Json::parse(stored.body);
  revision = reply["revision"];
  // Index 1 because the stored native alias comes after `op1` in the reply's list.
  const std::string locator = reply["aliases"][1]["locator"];
  const std::string service = *edge::native_vault_service(d.data());
  // The keychain account is "native_secret." followed by the locator from its tenth character on.
  // The entry holds the stored values as one JSON object.
  EXPECT_EQ(*edge::keychain_read(service, "native_secret." + locator.substr(9)), R"({"token":")" + marker + "\"}");

  // Busy: another holder of the catalog lock gets the busy text at once.
  {
    // While this scope holds the catalog lock, the remove answers busy at once instead of waiting.
    // The revision stays valid because the busy call changed nothing.
    auto lock = edge::lock_catalog(d.data());
    ASSERT_TRUE(lock);
    auto busy = d.call("secrets_native_remove", {{"revision", revision}, {"alias", "gh"}});
    EXPECT_EQ(busy.body, "\"secret catalog is busy; retry\"");
  }
  auto removed = d.call("secrets_native_remove", {{"revision", revision}, {"alias", "gh"}});
  ASSERT_TRUE(removed.ok) << removed.body;
  EXPECT_EQ(*edge::keychain_entry_exists(service, "native_secret." + locator.substr(9)), false);
  EXPECT_EQ(active_names(), std::vector<std::string>{"op1"});
  revision = d.revision_of(removed);

  auto recovered = d.call("secrets_native_recover", {{"revision", revision}});
  ASSERT_TRUE(recovered.ok) << recovered.body;
  EXPECT_EQ(Json::parse(recovered.body)["cleanup_pending"], false);
  // "0" is not the current revision, so recover gives the same stale text as a save.
  auto wrong = d.call("secrets_native_recover", {{"revision", "0"}});
  EXPECT_EQ(wrong.body, "\"secret catalog changed in another window; reload before retrying\"");

  // Argument errors before any work.
  auto bad = d.call("secrets_native_store",
                    {{"revision", revision}, {"alias", "gh"}, {"label", nullptr}, {"values", {{"token", 1}}}});
  // A non-string value is rejected while the arguments are parsed, before any work starts.
  EXPECT_FALSE(bad.ok);
  // rfind at position 0 equal to 0 is a prefix test.
  EXPECT_EQ(bad.body.rfind("\"invalid args `values` for command `secrets_native_store`", 0), 0u) << bad.body;

  auto disabled = d.call("secrets_set_catalog", {{"enabled", false}});
  ASSERT_TRUE(disabled.ok) << disabled.body;
  EXPECT_TRUE(active_names().empty());
}

}  // namespace
}  // namespace dorv::app
