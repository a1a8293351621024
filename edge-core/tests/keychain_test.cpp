// The keychain client against the test session's real gnome-keyring (one service name per
// test process), interoperating with `secret-tool`, and against the fake Secret Service for
// what gnome-keyring cannot be made to do unattended (locked with the prompt dismissed, every
// call failing, a delete that removes nothing).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/keychain.hpp"
#include "keychain_test_helpers.hpp"

namespace dorv::edge {
namespace {

using keychain_testing::keychain_accounts;

std::string service(std::string_view what) {
  return "dorv-keychain-test-" + std::string(what) + "-" + std::to_string(::getpid());
}

std::string read_outcome(const Result<std::optional<std::string>>& read) {
  if (!read) return "error: " + read.error();
  return *read ? "text: " + **read : "no entry";
}

TEST(Keychain, ReadStoreDeleteOnTheRealKeyring) {
  const std::string s = service("round-trip");
  EXPECT_EQ(read_outcome(keychain_read(s, "a")), "no entry");
  ASSERT_TRUE(keychain_store(s, "a", "first"));
  EXPECT_EQ(read_outcome(keychain_read(s, "a")), "text: first");
  // Replacing keeps one entry.
  ASSERT_TRUE(keychain_store(s, "a", "second \xc3\xa9"));
  EXPECT_EQ(read_outcome(keychain_read(s, "a")), "text: second \xc3\xa9");
  EXPECT_EQ(keychain_accounts(s), std::set<std::string>{"a"});
  // Accounts and services are apart.
  EXPECT_EQ(read_outcome(keychain_read(s, "b")), "no entry");
  EXPECT_EQ(read_outcome(keychain_read(s + "-x", "a")), "no entry");
  EXPECT_EQ(*keychain_entry_exists(s, "a"), true);

  auto deleted = keychain_delete(s, "a");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, KeychainDeleted::Deleted);
  EXPECT_EQ(*keychain_delete(s, "a"), KeychainDeleted::NoEntry);
  EXPECT_EQ(read_outcome(keychain_read(s, "a")), "no entry");
  EXPECT_EQ(*keychain_entry_exists(s, "a"), false);
}

TEST(Keychain, SameEntryAsSecretTool) {
  const std::string s = service("secret-tool");
  // Planted by secret-tool, read by the client, and the other way round.
  auto planted = dorv::testing::run_command("printf 'from tool' | secret-tool store --label=planted service '" + s +
                                            "' account planted");
  ASSERT_EQ(planted.status, 0);
  EXPECT_EQ(read_outcome(keychain_read(s, "planted")), "text: from tool");
  ASSERT_TRUE(keychain_store(s, "ours", "from client"));
  auto looked = dorv::testing::run_command("secret-tool lookup service '" + s + "' account ours");
  EXPECT_EQ(looked.output, "from client");
  // A store replaces the tool's entry rather than adding a second one.
  ASSERT_TRUE(keychain_store(s, "planted", "replaced"));
  auto listed = dorv::testing::run_command("secret-tool search --all service '" + s + "' account planted 2>&1");
  EXPECT_EQ(listed.output.find("from tool"), std::string::npos);
  EXPECT_NE(listed.output.find("secret = replaced"), std::string::npos);
  // The label names the entry, never its value.
  auto ours = dorv::testing::run_command("secret-tool search --all service '" + s + "' account ours 2>&1");
  EXPECT_NE(ours.output.find("label = " + s + " ours"), std::string::npos) << ours.output;
  EXPECT_EQ(*keychain_delete(s, "planted"), KeychainDeleted::Deleted);
  EXPECT_EQ(*keychain_delete(s, "ours"), KeychainDeleted::Deleted);
  EXPECT_TRUE(keychain_accounts(s).empty());
}

TEST(KeychainFake, LockedIsAnErrorNeverNoEntry) {
  DORV_ON_PRIVATE_SECRET_BUS();
  keychain_testing::FakeSecretService fake;
  ASSERT_TRUE(fake.started());
  ASSERT_TRUE(keychain_store("svc", "a", "value"));
  fake.set_flags({"locked"});
  const std::string locked = "keychain: the keyring holding the entry is locked";
  EXPECT_EQ(read_outcome(keychain_read("svc", "a")), "error: " + locked);
  auto deleted = keychain_delete("svc", "a");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), locked);
  auto stored = keychain_store("svc", "b", "value");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "keychain: the collection is locked");
  EXPECT_EQ(*keychain_entry_exists("svc", "a"), true);  // listed without unlocking
  // An absent entry of a locked keyring is still "no entry".
  EXPECT_EQ(read_outcome(keychain_read("svc", "missing")), "no entry");
  fake.set_flags({});
  EXPECT_EQ(read_outcome(keychain_read("svc", "a")), "text: value");
}

TEST(KeychainFake, FailuresCarryTheServiceDescription) {
  DORV_ON_PRIVATE_SECRET_BUS();
  keychain_testing::FakeSecretService fake;
  ASSERT_TRUE(fake.started());
  ASSERT_TRUE(keychain_store("svc", "a", "value"));
  fake.set_flags({"fail"});
  const std::string failed = "keychain: the fake Secret Service refuses every call";
  EXPECT_EQ(read_outcome(keychain_read("svc", "a")), "error: " + failed);
  EXPECT_EQ(keychain_store("svc", "a", "v").error(), failed);
  EXPECT_EQ(keychain_delete("svc", "a").error(), failed);
  EXPECT_EQ(keychain_entry_exists("svc", "a").error(), failed);

  fake.set_flags({"fail-store"});
  EXPECT_EQ(keychain_store("svc", "b", "v").error(), "keychain: the fake Secret Service refuses to store");
  // A delete the service answers without removing anything: reported deleted, still there.
  fake.set_flags({"silent-delete"});
  EXPECT_EQ(*keychain_delete("svc", "a"), KeychainDeleted::Deleted);
  EXPECT_EQ(*keychain_entry_exists("svc", "a"), true);
}

}  // namespace
}  // namespace dorv::edge
