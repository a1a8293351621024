/*
 * Checks four things: which `McpServerSpec` fields take part in equality, that a spec built from a
 * server configuration ignores name, tools and tags, how the keychain service name is derived from
 * an app identifier, and the limits `validate_protected_browser_config` enforces on module paths
 * and certificate pins.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorv/common/base64.hpp"
#include "dorv/edge/mcp/server_config.hpp"
#include "dorv/edge/secrets/browser_config.hpp"

namespace dorv::edge {
namespace {

McpServerSpec base_spec() {
  // Command, two args, no protected-browser settings and two env entries: the reference that each
  // case below changes in one place.
  return McpServerSpec{"npx", {"-y", "server"}, std::nullopt, {{"A", "1"}, {"B", "2"}}};
}

ProtectedBrowserConfig browser(std::string module = "/opt/pw/index.js") {
  ProtectedBrowserConfig config;
  // Only the module path is set; the other browser fields keep their defaults.
  config.playwright_module = std::move(module);
  return config;
}

TEST(McpServerSpec, EqualityCoversLaunchSettingsOnly) {
  struct Case {
    const char* name;
    McpServerSpec other;
    bool equal;
  };
  // Copies the base spec and applies one change, so each case differs from the base in exactly one
  // field.
  auto with = [](auto change) {
    McpServerSpec server_spec = base_spec();
    change(server_spec);
    return server_spec;
  };
  const std::vector<Case> cases = {
      {"identical", base_spec(), true},
      {"env built in another order", with([](auto& s) { s.env = {{"B", "2"}, {"A", "1"}}; }), true},
      {"other command", with([](auto& s) { s.command = "node"; }), false},
      {"args in another order", with([](auto& s) { s.args = {"server", "-y"}; }), false},
      {"one arg more", with([](auto& s) { s.args.push_back("x"); }), false},
      {"env value changed", with([](auto& s) { s.env["B"] = "3"; }), false},
      {"env entry added", with([](auto& s) { s.env["C"] = ""; }), false},
      {"browser settings added", with([](auto& s) { s.protected_browser = browser(); }), false},
  };
  // Each case is compared with a fresh base spec, so a change in one case cannot leak into the
  // next.
  for (const auto& c : cases) EXPECT_EQ(base_spec() == c.other, c.equal) << c.name;

  McpServerSpec a = base_spec(), b = base_spec();
  // With browser settings on both sides, equality also follows headless, pins and module. `b = a`
  // restores equality before each single change.
  a.protected_browser = b.protected_browser = browser();
  EXPECT_TRUE(a == b);
  b.protected_browser->headless = false;
  EXPECT_FALSE(a == b) << "headless";
  b = a;
  b.protected_browser->certificate_spki = {"x"};
  EXPECT_FALSE(a == b) << "pins";
  b = a;
  b.protected_browser->playwright_module = "/other";
  EXPECT_FALSE(a == b) << "module";
}

TEST(McpServerSpec, ComesFromTheConfigurationWithoutNameToolsOrTags) {
  auto config = McpServerConfig::from_json(Json::parse(R"({"id":"a","name":"A","command":"c","args":["x"],
      "env":{"K":"v"},"enabled":true,"tools":["t"],"tags":["g"]})"));
  ASSERT_TRUE(config) << config.error();
  McpServerSpec server_spec = mcp_server_spec_from_config(*config);
  // Renaming and replacing tools and tags leaves the spec equal, so these fields never reach it.
  config->name = "renamed";
  config->tools = std::vector<std::string>{"other"};
  config->tags.reset();
  EXPECT_TRUE(server_spec == mcp_server_spec_from_config(*config));
  EXPECT_EQ(server_spec.command, "c");
  EXPECT_EQ(server_spec.args, std::vector<std::string>{"x"});
  EXPECT_EQ(server_spec.env.at("K"), "v");
}

TEST(KeychainServiceName, MapsOnlyTheMakersDefaultIdentifier) {
  struct Case {
    const char* identifier;
    const char* service;
  };
  // Only the exact default identifier is mapped. A longer identifier sharing its prefix, another
  // identifier and the empty string all come back unchanged.
  const Case cases[] = {
      {"com.zyq.desktop", "dorv-desktop"},
      {"com.zyq.desktop.beta", "com.zyq.desktop.beta"},
      {"org.example.app", "org.example.app"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keychain_service_name(c.identifier), c.service) << c.identifier;
}

TEST(ValidateProtectedBrowserConfig, AcceptsAbsoluteModulesAndExactPins) {
  const std::string pin32 = base64_encode(std::string(32, 'a'));
  const std::string pin31 = base64_encode(std::string(31, 'a'));
  const std::string pin33 = base64_encode(std::string(33, 'a'));
  // 32 bytes encode to 44 base64 characters ending in one '=' (32 = 10 × 3 + 2), so dropping that
  // '=' leaves a 43-character unpadded pin.
  std::string unpadded = base64_encode(std::string(32, 'b'));
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();

  struct Case {
    const char* name;
    std::string module;
    std::vector<std::string> pins;
    bool ok;
  };
  // The module length limit counts the leading slash: "/" plus 4095 bytes is 4096 and passes, one
  // more fails. At most 8 pins are allowed. The URL-safe case has the padded length of 44 but uses
  // '_', which the standard alphabet lacks.
  const std::vector<Case> cases = {
      {"plain", "/m.js", {}, true},
      {"4,096 bytes", "/" + std::string(4095, 'a'), {}, true},
      {"4,097 bytes", "/" + std::string(4096, 'a'), {}, false},
      {"empty", "", {}, false},
      {"relative", "node_modules/playwright", {}, false},
      {"8 pins", "/m", std::vector<std::string>(8, pin32), true},
      {"9 pins", "/m", std::vector<std::string>(9, pin32), false},
      {"31-byte pin", "/m", {pin31}, false},
      {"33-byte pin", "/m", {pin33}, false},
      {"unpadded pin", "/m", {unpadded}, false},
      {"URL-safe alphabet", "/m", {std::string(43, '_') + "="}, false},
      {"one bad pin among good", "/m", {pin32, "!!", pin32}, false},
  };
  for (const auto& c : cases) {
    ProtectedBrowserConfig config = browser(c.module);
    config.certificate_spki = c.pins;
    config.headless = false;  // never examined
    auto result = validate_protected_browser_config(config);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      // Every refusal carries the same text, whichever rule failed.
      EXPECT_EQ(result.error(), "invalid protected browser configuration") << c.name;
    }
  }
}

}  // namespace
}  // namespace dorv::edge
