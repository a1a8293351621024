// The native vault on the test session's real gnome-keyring: transactions (after each, the
// service's entries are exactly those the catalog references and the journal is null), limits,
// an invalid stored catalog and busy locks refusing before the journal or the keychain is
// touched, recovery, and the field reader's texts. Then, on the fake Secret Service: a locked
// keyring, a failing store, a delete that removes nothing, and the read limiter.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "dorv/common/runtime.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/keychain.hpp"
#include "dorv/edge/secrets/native.hpp"
#include "dorv/edge/secrets/validation.hpp"
#include "keychain_test_helpers.hpp"
#include "lock_holder_helpers.hpp"
#include "native_vault_test_helpers.hpp"

namespace dorv::edge {
namespace {

namespace msg = native_vault_messages;
using vault_testing::Vault;

TEST(NativeVault, StoreReplaceMoveAndRemove) {
  Vault v;
  v.create({vault_testing::op_alias("op1")});

  // A new alias: fields in byte order, the entry's text compact with keys in that order.
  auto stored = native_store_blocking(v.dir(), v.revision(), "gh", std::string("GitHub"), {{"b", "2"}, {"a", "1"}});
  ASSERT_TRUE(stored) << stored.error();
  v.take(*stored);
  const SecretAlias* gh = v.find("gh");
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gh->label, std::optional<std::string>("GitHub"));
  EXPECT_EQ(v.entry_text(*gh), R"({"a":"1","b":"2"})");
  v.expect_consistent();
  const std::string first_locator = gh->locator;

  // New values: a new entry under a new identifier, the old one gone; the label stays.
  stored = native_store_blocking(v.dir(), v.revision(), "gh", std::nullopt, {{"a", "3"}, {"b", "4"}});
  ASSERT_TRUE(stored) << stored.error();
  v.take(*stored);
  EXPECT_NE(v.find("gh")->locator, first_locator);
  EXPECT_EQ(v.find("gh")->label, std::optional<std::string>("GitHub"));
  EXPECT_EQ(v.entry_text(*v.find("gh")), R"({"a":"3","b":"4"})");
  v.expect_consistent();

  // Not exactly the selected fields: refused, nothing changed.
  for (const NativeValues& wrong : {NativeValues{{"a", "x"}}, NativeValues{{"a", "x"}, {"b", "y"}, {"c", "z"}},
                                    NativeValues{{"a", "x"}, {"c", "y"}}}) {
    auto refused = native_store_blocking(v.dir(), v.revision(), "gh", std::nullopt, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), msg::kExactFields);
  }
  v.expect_unchanged_since_last_take();

  // A 1Password alias moved to the vault keeps its place, fields and url; its account goes.
  stored = native_store_blocking(v.dir(), v.revision(), "op1", std::string("moved"), {{"password", "p"}});
  ASSERT_TRUE(stored) << stored.error();
  v.take(*stored);
  EXPECT_EQ(v.aliases().front().alias, "op1");
  EXPECT_EQ(v.aliases().front().provider.value, SecretProvider::Native);
  EXPECT_EQ(v.aliases().front().account, std::nullopt);
  EXPECT_EQ(v.entry_text(v.aliases().front()), R"({"password":"p"})");
  v.expect_consistent();

  // Removals.
  auto removed = native_remove_blocking(v.dir(), v.revision(), "missing");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), msg::kNotConfigured);
  removed = native_remove_blocking(v.dir(), v.revision(), "gh");
  ASSERT_TRUE(removed) << removed.error();
  v.take(*removed);
  EXPECT_EQ(v.find("gh"), nullptr);
  v.expect_consistent();
  removed = native_remove_blocking(v.dir(), v.revision(), "op1");
  ASSERT_TRUE(removed) << removed.error();
  v.take(*removed);
  EXPECT_TRUE(v.aliases().empty());
  v.expect_consistent();
}

TEST(NativeVault, LimitsAtTheirBoundaries) {
  Vault v;
  v.create({});
  auto fields = [](std::size_t count, std::size_t size) {
    NativeValues values;
    for (std::size_t i = 0; i < count; ++i) values["f" + std::to_string(i)] = std::string(size, 'x');
    return values;
  };
  const std::vector<std::pair<std::string, NativeValues>> refused = {
      {"no field", {}},
      {"65 fields", fields(65, 1)},
      {"empty value", {{"token", ""}}},
      {"65537 bytes", {{"token", std::string(65'537, 'x')}}},
      {"262145 in total", {{"a", std::string(65'536, 'x')}, {"b", std::string(65'536, 'x')},
                           {"c", std::string(65'536, 'x')}, {"d", std::string(65'536, 'x')}, {"e", "x"}}},
      {"bad field name", {{"a?b", "x"}}},
  };
  for (const auto& [name, values] : refused) {
    auto result = native_store_blocking(v.dir(), v.revision(), "gh", std::nullopt, values);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), msg::kLimits) << name;
  }
  v.expect_unchanged_since_last_take();
  EXPECT_TRUE(keychain_testing::keychain_accounts(v.service()).empty());
  // 64 fields of 4,096 bytes (262,144 in all) and one value of 65,536 bytes pass.
  for (const NativeValues& values : {fields(64, 4096), NativeValues{{"token", std::string(65'536, 'y')}}}) {
    auto stored = native_store_blocking(v.dir(), v.revision(), "gh", std::nullopt, values);
    ASSERT_TRUE(stored) << stored.error();
    v.take(*stored);
    auto removed = native_remove_blocking(v.dir(), v.revision(), "gh");
    ASSERT_TRUE(removed) << removed.error();
    v.take(*removed);
  }
  v.expect_consistent();
}

TEST(NativeVault, InvalidCatalogAndBusyLocksRefuseBeforeJournalAndKeychain) {
  Vault v;
  v.create({});
  auto stored = native_store_blocking(v.dir(), v.revision(), "gh", std::nullopt, {{"token", "t"}});
  ASSERT_TRUE(stored) << stored.error();
  v.take(*stored);
  const std::string entry = v.find("gh")->locator.substr(9);
  // A journal that would delete the entry, and a stored catalog that does not validate.
  auto broken = v.aliases();
  broken[0].account = "someone";
  v.put_catalog(broken);
  const std::string journal = R"({"created":")" + entry + R"(","obsolete":null})";
  v.put_journal(journal);
  const std::string expected = validate_secret_catalog(broken).error();
  for (int which = 0; which < 3; ++which) {
    auto result = which == 0   ? native_store_blocking(v.dir(), v.revision(), "x", std::nullopt, {{"t", "v"}})
                  : which == 1 ? native_remove_blocking(v.dir(), v.revision(), "gh")
                               : native_recover_blocking(v.dir(), v.revision());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected);
  }
  EXPECT_EQ(v.journal(), journal);
  EXPECT_EQ(keychain_testing::keychain_accounts(v.service()), std::set<std::string>{"native_secret." + entry});

  // Busy: the writer lock held elsewhere, the catalog lock held elsewhere, a stale revision.
  v.put_catalog(v.aliases());
  v.put_journal("null");
  {
    lock_testing::ProcessHolder holder(v.dir() / "native-secrets" / "writer.lock");
    auto result = native_recover_blocking(v.dir(), v.revision());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), msg::kWriterBusy);
  }
  {
    lock_testing::FdHolder holder(v.dir() / "secret-catalog.lock");
    auto result = native_remove_blocking(v.dir(), v.revision(), "gh");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "secret catalog is busy; retry");
  }
  auto stale = native_remove_blocking(v.dir(), std::string(32, '0'), "gh");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "secret catalog changed in another window; reload before retrying");
  EXPECT_TRUE(native_recover_blocking(v.dir(), v.revision()));  // every lock was given back
  v.expect_consistent();
}

TEST(NativeVault, RecoveryFinishesWhatAJournalNames) {
  Vault v;
  v.create({});
  // An empty record: pending until the next transaction's cleanup, which deletes nothing.
  v.put_journal("{}");
  auto loaded = load_catalog_with_recovery(v.dir(), false);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->cleanup_pending);
  auto recovered = native_recover_blocking(v.dir(), v.revision());
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_FALSE(recovered->cleanup_pending);
  EXPECT_EQ(v.journal(), "null");
  // An orphan entry named by the journal is deleted; a missing one counts as deleted.
  const std::string orphan(32, 'a'), missing(32, 'b');
  ASSERT_TRUE(keychain_store(v.service(), "native_secret." + orphan, R"({"t":"v"})"));
  v.put_journal(R"({"created":")" + orphan + R"(","obsolete":")" + missing + R"("})");
  recovered = native_recover_blocking(v.dir(), v.revision());
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_FALSE(recovered->cleanup_pending);
  v.expect_consistent();
  // An entry nobody names is never touched.
  const std::string stray(32, 'c');
  ASSERT_TRUE(keychain_store(v.service(), "native_secret." + stray, "{}"));
  ASSERT_TRUE(native_recover_blocking(v.dir(), v.revision()));
  EXPECT_EQ(keychain_testing::keychain_accounts(v.service()), std::set<std::string>{"native_secret." + stray});
  (void)keychain_delete(v.service(), "native_secret." + stray);
}

TEST(NativeVault, FieldReaderTexts) {
  Vault v;
  const std::string id(32, 'd');
  const std::string locator = "native://" + id;
  auto read = [&](const std::string& field, const std::string& loc) {
    auto result = rt::block_on(read_native_secret_field(v.dir(), loc, field));
    return result ? "value: " + *result : result.error();
  };
  EXPECT_EQ(read("token", locator), msg::kAbsent);
  EXPECT_EQ(read("token", "native://" + std::string(32, 'D')), "invalid native secret locator");
  const std::vector<std::pair<std::string, std::string>> table = {
      {R"({"token":"t","user":"u"})", "value: t"},
      {R"({"token":"first","token":"later"})", "value: later"},
      {R"({"user":"u"})", std::string(msg::kFieldAbsent)},
      {R"({"token":1})", std::string(msg::kInvalidData)},
      {R"(["token"])", std::string(msg::kInvalidData)},
      {R"({"token":"t"} x)", std::string(msg::kInvalidData)},
      {R"({"token":)", std::string(msg::kInvalidData)},
      {R"({"token":")" + std::string(524'288 - 12, 'x') + R"("})", "value: " + std::string(524'288 - 12, 'x')},
      {R"({"token":")" + std::string(524'288 - 11, 'x') + R"("})", std::string(msg::kStoredSize)},
  };
  for (const auto& [text, expected] : table) {
    ASSERT_TRUE(keychain_store(v.service(), "native_secret." + id, text));
    EXPECT_EQ(read("token", locator), expected) << text.substr(0, 40);
  }
  (void)keychain_delete(v.service(), "native_secret." + id);
}

TEST(NativeVaultFake, LockedFailingStoreAndSilentDelete) {
  DORV_ON_PRIVATE_SECRET_BUS();
  keychain_testing::FakeSecretService fake;
  ASSERT_TRUE(fake.started());
  Vault v;
  v.create({});
  auto stored = native_store_blocking(v.dir(), v.revision(), "gh", std::nullopt, {{"token", "t1"}});
  ASSERT_TRUE(stored) << stored.error();
  v.take(*stored);

  // Locked: reads and the keychain's writes give the vault's text; a store fails before the
  // catalog changes and leaves its journal.
  fake.set_flags({"locked"});
  auto read = rt::block_on(read_native_secret_field(v.dir(), v.find("gh")->locator, "token"));
  EXPECT_EQ(read.error(), msg::kUnavailable);
  EXPECT_EQ(OsNativeKeychain(v.service()).store(std::string(32, 'e'), "{}").error(), msg::kUnavailable);
  auto refused = native_store_blocking(v.dir(), v.revision(), "gh", std::nullopt, {{"token", "t2"}});
  EXPECT_EQ(refused.error(), msg::kWriteFailed);
  v.expect_unchanged_since_last_take();
  auto pending = read_native_pending(v.dir() / "native-secrets" / "pending.json");
  ASSERT_TRUE(pending && *pending);
  // The journal names only the entry that was never written: even while locked, its cleanup
  // completes (a missing entry counts as deleted).
  auto recover = native_recover_blocking(v.dir(), v.revision());
  ASSERT_TRUE(recover) << recover.error();
  EXPECT_FALSE(recover->cleanup_pending);

  // A failing store, then a recovery once stores work again.
  fake.set_flags({"fail-store"});
  refused = native_store_blocking(v.dir(), v.revision(), "gh", std::nullopt, {{"token", "t2"}});
  EXPECT_EQ(refused.error(), msg::kWriteFailed);
  EXPECT_TRUE(load_catalog_with_recovery(v.dir(), false)->cleanup_pending);
  fake.set_flags({});
  recover = native_recover_blocking(v.dir(), v.revision());
  ASSERT_TRUE(recover) << recover.error();
  EXPECT_FALSE(recover->cleanup_pending);
  v.expect_consistent();

  // A delete that removes nothing: the store succeeds with its cleanup pending.
  fake.set_flags({"silent-delete"});
  stored = native_store_blocking(v.dir(), v.revision(), "gh", std::nullopt, {{"token", "t3"}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->cleanup_pending);
  v.take(*stored);
  EXPECT_EQ(native_recover_blocking(v.dir(), v.revision()).error(), msg::kCleanupPending);
  fake.set_flags({});
  recover = native_recover_blocking(v.dir(), v.revision());
  ASSERT_TRUE(recover) << recover.error();
  EXPECT_FALSE(recover->cleanup_pending);
  v.expect_consistent();
}

TEST(NativeVaultFake, AFifthReadIsRefusedWhileFourRun) {
  DORV_ON_PRIVATE_SECRET_BUS();
  keychain_testing::FakeSecretService fake;
  ASSERT_TRUE(fake.started());
  Vault v;
  v.create({});
  auto stored = native_store_blocking(v.dir(), v.revision(), "gh", std::nullopt, {{"token", "t"}});
  ASSERT_TRUE(stored) << stored.error();
  v.take(*stored);
  const std::string locator = v.find("gh")->locator;
  fake.set_flags({"held-read"});
  // Four reads whose callers never wait for them (detached): their permits stay taken until
  // the keychain calls return, which the fake holds back until its flag is cleared.
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 4; ++i) {
    rt::spawn([](std::filesystem::path dir, std::string loc, std::shared_ptr<std::atomic<int>> count) -> rt::Task<void> {
      (void)co_await read_native_secret_field(dir, loc, "token");
      ++*count;
    }(v.dir(), locator, done));
  }
  EXPECT_TRUE(dorv::testing::eventually([] { return native_reads_in_flight() == kNativeReadPermits; }));
  // Refused at once: it cannot return while the others are held unless it was refused.
  auto fifth = std::async(std::launch::async, [&] { return rt::block_on(read_native_secret_field(v.dir(), locator, "token")); });
  const bool answered = fifth.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  fake.set_flags({});  // the held reads answer
  EXPECT_TRUE(answered) << "the fifth read waited";
  auto fifth_result = fifth.get();
  EXPECT_FALSE(fifth_result);
  if (!fifth_result) EXPECT_EQ(fifth_result.error(), msg::kReadBusy);
  ASSERT_TRUE(dorv::testing::eventually([&] { return *done == 4; }));
  auto again = rt::block_on(read_native_secret_field(v.dir(), locator, "token"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "t");
}

}  // namespace
}  // namespace dorv::edge
