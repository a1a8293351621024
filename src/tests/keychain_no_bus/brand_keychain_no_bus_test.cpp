// What the brand keychain commands answer when there is no Secret Service at all. A program of
// its own: libsecret (through GLib's session bus) keeps the bus it first reached for the whole
// process, so in a program whose other tests reached the real keyring this would ask that one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "brand/brand_keychain.hpp"
#include "dorv/common/testing/scoped.hpp"

namespace dorv::app {
namespace {

std::string service() { return "dorv-brand-keychain-test-" + std::to_string(::getpid()); }

std::string outcome(const Result<Json>& result) { return result ? result->dump() : "error: " + result.error(); }

// No session bus: an allowed key gets the keychain's own error (never the value); a refused
// key gets the gate's text.
TEST(BrandKeychain, WithoutASecretService) {
  testing::TempDir dir("dorv-brand-nobus");
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  const std::string s = service();
  for (auto result : {brand_keychain_get(s, "brand_a"), brand_keychain_set(s, "brand_a", "the-secret-value"),
                      brand_keychain_delete(s, "brand_a")}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("keychain: ")) << result.error();
    EXPECT_EQ(result.error().find("the-secret-value"), std::string::npos);
  }
  EXPECT_EQ(outcome(brand_keychain_get(s, "not_brand")), "error: keychain key not allowed: not_brand");
}

}  // namespace
}  // namespace dorv::app
