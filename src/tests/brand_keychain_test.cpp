// The brand keychain commands' work on the session's real keyring (gnome-keyring of the test
// session; one service name per test process, so parallel tests never meet), the key gate
// over installed, empty and absent brand key lists (each test installs its own, in a scope of
// its own). What the commands answer with no Secret Service at all is asked in a program of its
// own (keychain_no_bus/): libsecret keeps the bus it first reached for the whole process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "brand/brand_keychain.hpp"
#include "brand/brand_policy.hpp"
#include "dorv/common/testing/scoped.hpp"

namespace dorv::app {
namespace {

std::string service() { return "dorv-brand-keychain-test-" + std::to_string(::getpid()); }

std::string outcome(const Result<Json>& result) { return result ? result->dump() : "error: " + result.error(); }

void expect_gate(const std::vector<std::pair<std::string, bool>>& table) {
  for (const auto& [key, allowed] : table) {
    auto checked = check_keychain_key_allowed(key);
    EXPECT_EQ(checked.has_value(), allowed) << key;
    if (!allowed && !checked) EXPECT_EQ(checked.error(), "keychain key not allowed: " + key);
  }
}

TEST(BrandKeychain, RoundTripOnTheRealKeyring) {
  const std::string s = service();
  for (const std::string key : {std::string("brand_token"), std::string("tool_secret.github"), std::string(kApiTokenKey)}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(outcome(brand_keychain_get(s, key)), "null");
    EXPECT_EQ(outcome(brand_keychain_set(s, key, "first value")), "null");
    EXPECT_EQ(outcome(brand_keychain_get(s, key)), "\"first value\"");
    EXPECT_EQ(outcome(brand_keychain_set(s, key, "second \xc3\xa9 value")), "null");
    EXPECT_EQ(outcome(brand_keychain_get(s, key)), "\"second \xc3\xa9 value\"");
    EXPECT_EQ(outcome(brand_keychain_delete(s, key)), "null");
    EXPECT_EQ(outcome(brand_keychain_delete(s, key)), "null");
    EXPECT_EQ(outcome(brand_keychain_get(s, key)), "null");
  }
  // Keys of one service do not see each other, nor another service's.
  ASSERT_TRUE(brand_keychain_set(s, "brand_a", "A"));
  ASSERT_TRUE(brand_keychain_set(s + "-other", "brand_a", "B"));
  EXPECT_EQ(outcome(brand_keychain_get(s, "brand_b")), "null");
  EXPECT_EQ(outcome(brand_keychain_get(s, "brand_a")), "\"A\"");
  EXPECT_EQ(outcome(brand_keychain_get(s + "-other", "brand_a")), "\"B\"");
  EXPECT_TRUE(brand_keychain_delete(s, "brand_a"));
  EXPECT_TRUE(brand_keychain_delete(s + "-other", "brand_a"));
  // A refused key never reaches the keychain.
  EXPECT_EQ(outcome(brand_keychain_set(s, "other", "x")), "error: keychain key not allowed: other");
}

TEST(BrandKeychain, GateWithInstalledKeys) {
  ScopedBrandGuardRecords before_setup;
  ASSERT_TRUE(install_brand_secret_keys({"brand_zyq_access", "brand_zyq_refresh", "custom_key"}));
  expect_gate({{"brand_zyq_access", true},
               {"brand_zyq_refresh", true},
               {"custom_key", true},
               {"brand_other", false},
               {"BRAND_ZYQ_ACCESS", false},
               {"euol_tfw_vbgwr", true},
               {"EUOL_TFW_VBGWR", false},
               {"tool_secret.", true},
               {"tool_secret.any thing", true},
               {"tool_secret", false},
               {"", false}});
}

TEST(BrandKeychain, GateWithAnEmptyList) {
  ScopedBrandGuardRecords before_setup;
  ASSERT_TRUE(install_brand_secret_keys({}));
  expect_gate({{"brand_other", true}, {"brand_", true}, {"brand", false}, {"Brand_x", false}, {"tool_secret.x", true}});
}

TEST(BrandKeychain, GateBeforeInstallation) {
  ScopedBrandGuardRecords before_setup;
  expect_gate({{"brand_other", true}, {"brand_", true}, {"x_brand_", false}, {"euol_tfw_vbgwr", true}});
}

}  // namespace
}  // namespace dorv::app
