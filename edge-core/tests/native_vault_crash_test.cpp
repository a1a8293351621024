// Crash consistency of the native vault on the real keychain: a helper program runs a store
// or a remove and SIGKILLs itself at each point (journal written, keychain entry written,
// catalog written, one cleanup delete done); after a recovery every native alias's entry holds
// its values, no entry is unreferenced, the journal is null and the catalog validates.
#include <gtest/gtest.h>

#include "dorv/common/child_process.hpp"
#include "dorv/edge/secrets/native.hpp"
#include "native_vault_test_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge {
namespace {

using vault_testing::Vault;

// Runs the helper; true when it died by SIGKILL where asked.
bool run_until_killed(const Vault& v, const std::string& op, const std::string& alias, const std::string& point,
                      std::vector<std::string> values = {}) {
  ChildCommand command;
  command.program = (::dorv::build_tree::binary_dir() + "/" DORV_NATIVE_VAULT_CRASH);
  command.args = {v.dir().string(), v.revision(), op, alias, point};
  for (auto& value : values) command.args.push_back(std::move(value));
  command.stderr_mode = Stdio::Pipe;
  auto run = run_child(command);
  if (!run) return false;
  EXPECT_TRUE(run->status.signaled()) << point << ": " << run->status.describe() << " " << run->err;
  return run->status.signaled() && run->status.signal() == 9;
}

struct Case {
  std::string op, point;
  std::string expected_text;  // gh's entry after recovery; "" when gh is gone
};

TEST(NativeVaultCrash, RecoveryAfterAStopAtEveryPoint) {
  const std::vector<Case> cases = {
      {"store", "before-store", R"({"token":"old"})"},
      {"store", "after-store", R"({"token":"old"})"},
      {"store", "before-delete", R"({"token":"new"})"},
      {"store", "after-delete", R"({"token":"new"})"},
      {"remove", "before-delete", ""},
      {"remove", "after-delete", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.point);
    Vault v;
    v.create({vault_testing::op_alias("op1")});
    auto stored = native_store_blocking(v.dir(), v.revision(), "gh", std::nullopt, {{"token", "old"}});
    ASSERT_TRUE(stored) << stored.error();
    v.take(*stored);
    ASSERT_TRUE(run_until_killed(v, c.op, "gh", c.point, {"token=new"}));
    // The catalog may have been written: recover with what is stored now.
    auto now = load_catalog_with_recovery(v.dir(), false);
    ASSERT_TRUE(now) << now.error();
    EXPECT_TRUE(now->cleanup_pending);
    auto recovered = native_recover_blocking(v.dir(), now->revision);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_FALSE(recovered->cleanup_pending);
    v.take(*recovered);
    v.expect_consistent();
    const SecretAlias* gh = v.find("gh");
    if (c.expected_text.empty()) {
      EXPECT_EQ(gh, nullptr);
    } else {
      ASSERT_TRUE(gh);
      EXPECT_EQ(v.entry_text(*gh), c.expected_text);
    }
    ASSERT_TRUE(v.find("op1"));
  }
}

TEST(NativeVaultCrash, NewAliasAndRemoveBeforeTheCatalogWrite) {
  Vault v;
  v.create({});
  // A new alias stopped after its entry was written: the entry is an orphan, then deleted.
  ASSERT_TRUE(run_until_killed(v, "store", "gh", "after-store", {"token=new"}));
  auto recovered = native_recover_blocking(v.dir(), v.revision());
  ASSERT_TRUE(recovered) << recovered.error();
  v.take(*recovered);
  EXPECT_TRUE(v.aliases().empty());
  v.expect_consistent();

  // A remove stopped after its journal write, before the catalog write (the keychain is not
  // reached in between, so the journal is written here as the remove wrote it): kept.
  auto stored = native_store_blocking(v.dir(), v.revision(), "gh", std::nullopt, {{"token", "kept"}});
  ASSERT_TRUE(stored) << stored.error();
  v.take(*stored);
  v.put_journal(R"({"created":null,"obsolete":")" + v.find("gh")->locator.substr(9) + R"("})");
  recovered = native_recover_blocking(v.dir(), v.revision());
  ASSERT_TRUE(recovered) << recovered.error();
  v.take(*recovered);
  ASSERT_TRUE(v.find("gh"));
  EXPECT_EQ(v.entry_text(*v.find("gh")), R"({"token":"kept"})");
  v.expect_consistent();
}

}  // namespace
}  // namespace dorv::edge
