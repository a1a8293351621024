/*
 * Gives the keychain tests three helpers: a libsecret search for the accounts stored under a
 * service, a rerun of the current test under its own session bus, and a fake Secret Service run as
 * a Python child. The rerun starts this binary filtered to the one test under `dbus-run-session`
 * with DORV_PRIVATE_SECRET_BUS set, so on_private_bus is true in the child and the test body runs
 * there. The fake's constructor waits for the child's ready file, and set_flags then changes the
 * fake's behaviour through a D-Bus call on the same session bus.
 */
#include "keychain_test_helpers.hpp"

// Defined before libsecret's header, which otherwise hides the parts it marks as unstable.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::keychain_testing {

namespace {
constexpr const char* kPrivateBusVariable = "DORV_PRIVATE_SECRET_BUS";
}

std::set<std::string> keychain_accounts(const std::string& service) {
  // Only the "service" attribute is matched, and SECRET_SCHEMA_DONT_MATCH_NAME also finds entries
  // stored under other schema names, such as those planted by `secret-tool`.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  std::set<std::string> accounts;
  GError* error = nullptr;
  // SECRET_SEARCH_ALL returns every match instead of the first one, and without the unlock flag
  // locked entries are listed but not unlocked.
  GList* found = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             service.c_str(), nullptr);
  // A failed search fails the test but still returns an empty set, so callers need no error path.
  if (error) {
    ADD_FAILURE() << "keychain search: " << error->message;
    g_error_free(error);
    return accounts;
  }
  for (GList* at = found; at; at = at->next) {
    GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(at->data));
    // Entries without an "account" attribute are skipped, and the set folds duplicates into one.
    if (auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"))) accounts.insert(account);
    g_hash_table_unref(attributes);
  }
  // Each list item holds an object reference, so the list is freed along with its items.
  g_list_free_full(found, g_object_unref);
  return accounts;
}

// Only the variable's presence counts; the rerun sets it to "1".
bool on_private_bus() { return std::getenv(kPrivateBusVariable) != nullptr; }

Rerun rerun_on_private_bus() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  ChildCommand command;
  command.program = "/usr/bin/dbus-run-session";
  // /proc/self/exe resolves to this test binary, and the filter names "Suite.Test" so the child
  // runs only the current test.
  command.args = {"--", std::filesystem::read_symlink("/proc/self/exe").string(),
                  std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  std::vector<std::string> env = dorv::testing::environment_for_test_child();
  env.push_back(std::string(kPrivateBusVariable) + "=1");
  command.env = std::move(env);
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  auto run = run_child(command, RunLimits{std::chrono::milliseconds(120'000)});
  if (!run) return {false, run.error()};
  // Both output streams are joined so a failing rerun shows all of the child's output in the
  // parent's assertion.
  return {run->status.success(), run->out + run->err};
}

FakeSecretService::FakeSecretService() {
  // The process id keeps concurrent test processes apart, and a stale file is removed first so it
  // cannot signal readiness early.
  const auto ready = std::filesystem::temp_directory_path() / ("dorv-fake-secret-" + std::to_string(::getpid()));
  std::filesystem::remove(ready);
  ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {std::string(::dorv::build_tree::source_dir()) + "/tests/peers/secret_service.py", "--ready-file", ready.string()};
  command.stderr_mode = Stdio::Inherit;
  auto child = spawn_child(command);
  if (!child) {
    ADD_FAILURE() << child.error();
    return;
  }
  child_.emplace(std::move(*child));
  // The wait ends when the ready file appears or the child exits; started_ is true only if the
  // file exists, so an early exit counts as failure.
  started_ = dorv::testing::eventually([&] { return std::filesystem::exists(ready) || child_->try_wait(); }) &&
             std::filesystem::exists(ready);
  std::filesystem::remove(ready);
  if (!started_) ADD_FAILURE() << "the fake Secret Service did not start";
}

void FakeSecretService::set_flags(const std::vector<std::string>& flags) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // ASSERT_TRUE returns early from this void function, so no call is made without a bus.
  ASSERT_TRUE(bus) << (error ? error->message : "no bus");
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& flag : flags) g_variant_builder_add(&builder, "s", flag.c_str());
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.dorv.test.SecretService", "SetFlags",
                                                g_variant_new("(as)", &builder), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                60000, nullptr, &error);
  // The bus reference is released before the reply is checked, so a failing assertion still
  // releases it.
  g_object_unref(bus);
  ASSERT_TRUE(reply) << (error ? error->message : "SetFlags failed");
  g_variant_unref(reply);
}

}  // namespace dorv::edge::keychain_testing
