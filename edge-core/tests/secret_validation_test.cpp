// The catalog validation: a valid base catalog, one row per rule changing one thing, and the
// order in which rules are tested.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dorv/edge/secrets/validation.hpp"

namespace dorv::edge {
namespace {

namespace m = catalog_messages;

constexpr std::string_view kPem =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUXa\n-----END CERTIFICATE-----";

HttpGrant& http_of(SecretAlias& alias, std::size_t usage = 0) {
  return std::get<HttpGrant>(alias.usages.at(usage).grant);
}
BrowserGrant& browser_of(SecretAlias& alias, std::size_t usage = 1) {
  return std::get<BrowserGrant>(alias.usages.at(usage).grant);
}

std::vector<SecretAlias> base_catalog() {
  SecretAlias native;
  native.alias = "gh";
  native.provider.value = SecretProvider::Native;
  native.locator = "native://0123456789abcdef0123456789abcdef";
  native.fields = {"token", "user"};
  HttpGrant http;
  http.origin = "https://api.example";
  http.methods = {"GET", "POST"};
  http.paths = {"/v1/repos", "/v1/"};
  http.auth = HttpAuth{HttpAuthBearer{"token"}};
  http.allowed_headers = {"X-Request-Id"};
  http.ca_pem = std::string(kPem);
  BrowserGrant browser;
  browser.server = "pw";
  browser.field = "token";
  browser.origin = "https://login.example";
  browser.page_url = "https://login.example/in";
  browser.submit_url = "https://login.example/session";
  browser.form_selector = "form#login";
  browser.bindings = {{"token", "#password"}, {"user", "#user"}};
  browser.actions = {{"next", "#next"}};
  native.usages = {SecretUsage{http}, SecretUsage{browser}};

  SecretAlias op;
  op.alias = "op1";
  op.provider.value = SecretProvider::OnePassword;
  op.locator = "op://vault/item";
  op.fields = {"password"};
  op.account = "me@example";
  return {native, op};
}

using Change = std::function<void(std::vector<SecretAlias>&)>;

struct Row {
  const char* name;
  Change change;
  std::string_view expected;  // "" when valid
};

std::string outcome(const std::vector<SecretAlias>& aliases) {
  auto status = validate_secret_catalog(aliases);
  return status ? "" : status.error();
}

TEST(SecretCatalogValidation, OneRowPerRule) {
  const Row rows[] = {
      {"base catalog", [](auto&) {}, ""},
      {"empty catalog", [](auto& c) { c.clear(); }, ""},
      // Aliases and names.
      {"256 aliases", [](auto& c) {
         c.resize(1);
         for (int i = 1; i < 256; ++i) {
           c.push_back(c[0]);
           c.back().alias = "a" + std::to_string(i);
         }
       }, ""},
      {"empty name", [](auto& c) { c[0].alias = ""; }, m::kAliasNames},
      {"129-byte name", [](auto& c) { c[0].alias = std::string(129, 'a'); }, m::kAliasNames},
      {"128-byte name", [](auto& c) { c[0].alias = std::string(128, 'a'); }, ""},
      {"name with a slash", [](auto& c) { c[0].alias = "a/b"; }, m::kAliasNames},
      {"repeated name", [](auto& c) { c[1].alias = "gh"; }, m::kAliasNames},
      {"names differing in case", [](auto& c) { c[1].alias = "GH"; }, ""},
      // Counts and fields.
      {"no field", [](auto& c) { c[1].fields.clear(); }, m::kCounts},
      {"64 fields", [](auto& c) {
         for (int i = 1; i < 64; ++i) c[1].fields.push_back("f" + std::to_string(i));
       }, ""},
      {"65 fields", [](auto& c) {
         for (int i = 1; i < 65; ++i) c[1].fields.push_back("f" + std::to_string(i));
       }, m::kCounts},
      {"65 usages", [](auto& c) { c[0].usages.resize(65, c[0].usages[0]); }, m::kCounts},
      {"64 http usages", [](auto& c) { c[0].usages.resize(64, c[0].usages[0]); }, ""},
      {"repeated field", [](auto& c) { c[0].fields.push_back("user"); }, m::kFields},
      {"field with a dot segment", [](auto& c) { c[1].fields[0] = "a/../b"; }, m::kFields},
      // Locators.
      {"native locator in upper case", [](auto& c) {
         c[0].locator = "native://0123456789ABCDEF0123456789abcdef";
       }, "invalid native secret locator"},
      {"native with an account", [](auto& c) { c[0].account = "me"; }, m::kNativeAccount},
      {"bare op prefix", [](auto& c) { c[1].locator = "op://"; }, ""},
      {"op prefix in capitals", [](auto& c) { c[1].locator = "OP://vault/item"; }, m::kOpLocator},
      {"op locator with a line break", [](auto& c) { c[1].locator = "op://v/i\n"; }, m::kOpLocator},
      {"op locator with a C1 control", [](auto& c) { c[1].locator = "op://v/\xc2\x85"; }, m::kOpLocator},
      {"op locator of 1,025 bytes", [](auto& c) { c[1].locator = "op://" + std::string(1020, 'x'); }, m::kOpLocator},
      {"op locator of 1,024 bytes", [](auto& c) { c[1].locator = "op://" + std::string(1019, 'x'); }, ""},
      // HTTP grants.
      {"origin with a trailing slash", [](auto& c) { http_of(c[0]).origin = "https://api.example/"; }, ""},
      {"origin in upper case", [](auto& c) { http_of(c[0]).origin = "https://API.Example"; }, ""},
      {"origin with port 443", [](auto& c) { http_of(c[0]).origin = "https://api.example:443"; }, ""},
      {"origin with port 8443", [](auto& c) { http_of(c[0]).origin = "https://api.example:8443"; }, ""},
      {"origin with a path", [](auto& c) { http_of(c[0]).origin = "https://api.example/v1"; }, m::kExactOrigin},
      {"origin with a query", [](auto& c) { http_of(c[0]).origin = "https://api.example?x"; }, m::kExactOrigin},
      {"origin with a fragment", [](auto& c) { http_of(c[0]).origin = "https://api.example#x"; }, m::kExactOrigin},
      {"plain http origin", [](auto& c) { http_of(c[0]).origin = "http://api.example"; },
       "secret destinations require HTTPS without userinfo"},
      {"file origin", [](auto& c) { http_of(c[0]).origin = "file:///etc"; },
       "secret destinations require HTTPS without userinfo"},
      {"file origin of the browser", [](auto& c) { browser_of(c[0]).origin = "file://login.example"; },
       "secret destinations require HTTPS without userinfo"},
      {"origin with a user", [](auto& c) { http_of(c[0]).origin = "https://me@api.example"; },
       "secret destinations require HTTPS without userinfo"},
      {"origin not a URL", [](auto& c) { http_of(c[0]).origin = "api.example"; },
       "invalid secret destination URL"},
      {"no method", [](auto& c) { http_of(c[0]).methods.clear(); }, m::kMethods},
      {"8 methods", [](auto& c) { http_of(c[0]).methods.resize(8, "GET"); }, m::kMethods},
      {"7 methods with repeats", [](auto& c) { http_of(c[0]).methods.resize(7, "GET"); }, ""},
      {"method in lower case", [](auto& c) { http_of(c[0]).methods = {"get"}; }, m::kMethods},
      {"no path", [](auto& c) { http_of(c[0]).paths.clear(); }, m::kPaths},
      {"33 paths", [](auto& c) { http_of(c[0]).paths.resize(33, "/"); }, m::kPaths},
      {"32 paths", [](auto& c) { http_of(c[0]).paths.resize(32, "/"); }, ""},
      {"encoded path", [](auto& c) { http_of(c[0]).paths = {"/a%2Fb"}; }, m::kPaths},
      {"bearer of an unselected field", [](auto& c) {
         http_of(c[0]).auth = HttpAuth{HttpAuthBearer{"other"}};
       }, m::kAuthFields},
      {"basic with an unselected user field", [](auto& c) {
         http_of(c[0]).auth = HttpAuth{HttpAuthBasic{"token", "login"}};
       }, m::kAuthFields},
      {"basic of selected fields", [](auto& c) {
         http_of(c[0]).auth = HttpAuth{HttpAuthBasic{"token", "user"}};
       }, ""},
      {"header auth named Authorization", [](auto& c) {
         http_of(c[0]).auth = HttpAuth{HttpAuthHeader{"token", "AuthoriZation"}};
       }, "HTTP header could override authentication or routing"},
      {"17 allowed headers", [](auto& c) { http_of(c[0]).allowed_headers.resize(17, "X-A"); }, m::kTooManyHeaders},
      {"16 allowed headers", [](auto& c) { http_of(c[0]).allowed_headers.resize(16, "X-A"); }, ""},
      {"allowed header Host", [](auto& c) { http_of(c[0]).allowed_headers = {"Host"}; },
       "HTTP header could override authentication or routing"},
      {"header auth name allowed in other case", [](auto& c) {
         http_of(c[0]).auth = HttpAuth{HttpAuthHeader{"token", "X-Api-Key"}};
         http_of(c[0]).allowed_headers = {"x-api-KEY"};
       }, m::kAuthHeaderByCaller},
      {"CA with blank lines around", [](auto& c) {
         http_of(c[0]).ca_pem = "\n\n  " + std::string(kPem) + "\n\n";
       }, ""},
      {"CA bundle of two", [](auto& c) {
         http_of(c[0]).ca_pem = std::string(kPem) + "\n" + std::string(kPem);
       }, m::kCaPem},
      {"private key", [](auto& c) {
         http_of(c[0]).ca_pem = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----";
       }, m::kCaPem},
      {"certificate body only", [](auto& c) { http_of(c[0]).ca_pem = "MIIBszCCAVmgAwIBAgIUXa"; }, m::kCaPem},
      {"CA over 32,768 bytes", [](auto& c) {
         http_of(c[0]).ca_pem = "-----BEGIN CERTIFICATE-----\n" + std::string(32768, 'A') +
                                "\n-----END CERTIFICATE-----";
       }, m::kCaPem},
      // Browser usages.
      {"second browser usage for the same field", [](auto& c) {
         c[0].usages.push_back(c[0].usages[1]);
         browser_of(c[0], 2).server = "pw2";
       }, m::kOneBrowserPolicy},
      {"browser and http usage for the same field", [](auto& c) {
         c[0].usages.push_back(c[0].usages[0]);
       }, ""},
      {"server with a slash", [](auto& c) { browser_of(c[0]).server = "a/b"; }, m::kBrowserPolicy},
      {"field not selected", [](auto& c) { browser_of(c[0]).field = "x"; }, m::kBrowserPolicy},
      {"no binding", [](auto& c) { browser_of(c[0]).bindings.clear(); }, m::kBrowserPolicy},
      {"5 bindings", [](auto& c) {
         auto& b = browser_of(c[0]).bindings;
         b.resize(5, b[0]);
       }, m::kBrowserPolicy},
      {"17 actions", [](auto& c) {
         auto& a = browser_of(c[0]).actions;
         a.resize(17, a[0]);
       }, m::kBrowserPolicy},
      {"form selector of spaces", [](auto& c) { browser_of(c[0]).form_selector = " \xe3\x80\x80 "; }, m::kBrowserPolicy},
      {"form selector of 513 bytes", [](auto& c) { browser_of(c[0]).form_selector = std::string(513, 'f'); }, m::kBrowserPolicy},
      {"form selector with a tab", [](auto& c) { browser_of(c[0]).form_selector = "form\tx"; }, m::kBrowserPolicy},
      {"page url over plain http", [](auto& c) { browser_of(c[0]).page_url = "http://login.example/in"; },
       "secret destinations require HTTPS without userinfo"},
      {"page url with encoded path (preflight paths)", [](auto& c) {
         browser_of(c[0]).page_url = "https://login.example/a%20b";
       }, m::kPaths},
      {"origin with a path (preflight)", [](auto& c) {
         browser_of(c[0]).origin = "https://login.example/x";
       }, m::kExactOrigin},
      {"page url with a query", [](auto& c) { browser_of(c[0]).page_url = "https://login.example/in?x=1"; }, m::kBrowserPages},
      {"page url with a fragment", [](auto& c) { browser_of(c[0]).page_url = "https://login.example/in#x"; }, m::kBrowserPages},
      {"page url with an upper-case host", [](auto& c) { browser_of(c[0]).page_url = "https://LOGIN.example/in"; }, m::kBrowserPages},
      {"page url on another origin", [](auto& c) { browser_of(c[0]).page_url = "https://other.example/in"; }, m::kBrowserPages},
      {"page url on another port", [](auto& c) { browser_of(c[0]).page_url = "https://login.example:8443/in"; }, m::kBrowserPages},
      {"submit url with a backslash", [](auto& c) { browser_of(c[0]).submit_url = "https://login.example\\session"; }, m::kBrowserPages},
      {"submit url with a query", [](auto& c) { browser_of(c[0]).submit_url = "https://login.example/session?a"; }, m::kBrowserPages},
      {"submit url over http", [](auto& c) { browser_of(c[0]).submit_url = "http://login.example/session"; },
       "secret destinations require HTTPS without userinfo"},
      {"submit url with a dot segment", [](auto& c) { browser_of(c[0]).submit_url = "https://login.example/a/../s"; }, m::kBrowserPages},
      {"binding of an unselected field", [](auto& c) { browser_of(c[0]).bindings[1].field = "x"; }, m::kBrowserBindings},
      {"bindings with one field twice", [](auto& c) { browser_of(c[0]).bindings[1].field = "token"; }, m::kBrowserBindings},
      {"bindings with one selector twice", [](auto& c) { browser_of(c[0]).bindings[1].selector = "#password"; }, m::kBrowserBindings},
      {"reference field not bound", [](auto& c) {
         browser_of(c[0]).bindings = {{"user", "#user"}};
       }, m::kBrowserFieldBound},
      {"action names repeated", [](auto& c) {
         auto& a = browser_of(c[0]).actions;
         a.push_back({"next", "#other"});
       }, m::kBrowserActions},
      {"action name with a space", [](auto& c) { browser_of(c[0]).actions[0].name = "go on"; }, m::kBrowserActions},
      {"action selector empty", [](auto& c) { browser_of(c[0]).actions[0].selector = ""; }, m::kBrowserActions},
      {"16 actions", [](auto& c) {
         auto& a = browser_of(c[0]).actions;
         for (int i = 1; i < 16; ++i) a.push_back({"a" + std::to_string(i), "#a"});
       }, ""},
  };
  for (const auto& row : rows) {
    auto catalog = base_catalog();
    row.change(catalog);
    EXPECT_EQ(outcome(catalog), row.expected) << row.name;
  }
}

TEST(SecretCatalogValidation, TheFirstFailingRuleWins) {
  const Row rows[] = {
      {"257 invalid aliases", [](auto& c) {
         c.resize(257, SecretAlias{});
       }, m::kTooManyAliases},
      {"an earlier alias's fault first", [](auto& c) {
         c[0].fields.push_back("token");  // fields rule in the first alias
         c[1].alias = "";                 // name rule in the second
       }, m::kFields},
      {"counts before fields", [](auto& c) {
         c[0].fields.resize(65, "bad//field");
       }, m::kCounts},
      {"name before counts", [](auto& c) {
         c[0].alias = "a b";
         c[0].fields.clear();
       }, m::kAliasNames},
      {"fields before locator", [](auto& c) {
         c[0].fields.push_back("a#b");
         c[0].locator = "x";
       }, m::kFields},
      {"locator before usages", [](auto& c) {
         c[0].locator = "x";
         http_of(c[0]).methods.clear();
       }, "invalid native secret locator"},
      {"deny list before the auth-header comparison", [](auto& c) {
         http_of(c[0]).allowed_headers = {"AUTHORIZATION"};
       }, "HTTP header could override authentication or routing"},
      {"17 headers before any is tested", [](auto& c) {
         http_of(c[0]).allowed_headers.resize(17, "Host");
       }, m::kTooManyHeaders},
      {"preflight grant before origin", [](auto& c) {
         browser_of(c[0]).origin = "ftp://login.example";  // fails the preflight's origin rule
       }, "secret destinations require HTTPS without userinfo"},
      {"preflight page path before the page rules", [](auto& c) {
         browser_of(c[0]).page_url = "https://other.example/%7E";  // path and origin both wrong
       }, m::kPaths},
      {"shape before preflight", [](auto& c) {
         browser_of(c[0]).server = "";
         browser_of(c[0]).page_url = "http://x";
       }, m::kBrowserPolicy},
      {"usages in order", [](auto& c) {
         browser_of(c[0]).bindings.clear();
         c[0].usages.push_back(c[0].usages[0]);
         http_of(c[0], 2).methods.clear();
         std::swap(c[0].usages[1], c[0].usages[2]);  // the http fault now comes first
       }, m::kMethods},
  };
  for (const auto& row : rows) {
    auto catalog = base_catalog();
    row.change(catalog);
    EXPECT_EQ(outcome(catalog), row.expected) << row.name;
  }
}

TEST(SecretCatalogValidation, SelectorTexts) {
  EXPECT_TRUE(check_selector_text("#a"));
  EXPECT_TRUE(check_selector_text(" input[name='p\xc3\xa4ss'] "));
  EXPECT_TRUE(check_selector_text(std::string(512, 's')));
  EXPECT_FALSE(check_selector_text(std::string(513, 's')));
  EXPECT_FALSE(check_selector_text(""));
  EXPECT_FALSE(check_selector_text(" \xc2\xa0\xe2\x80\x83 "));  // Unicode spaces only
  EXPECT_FALSE(check_selector_text("#a\n"));
  EXPECT_FALSE(check_selector_text("#a\xc2\x9b"));
}

}  // namespace
}  // namespace dorv::edge
