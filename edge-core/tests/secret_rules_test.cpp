// The pure rules of secret references, requests and native locators, and the recovery journal.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/http.hpp"
#include "dorv/edge/secrets/native.hpp"
#include "dorv/edge/secrets/references.hpp"

namespace dorv::edge {
namespace {

// Each case either gives the expected alias and field, or gives nullptr for a malformed reference,
// and every malformed reference reports one text. An alias accepts letters, digits, '-', '_', ':'
// and '.', but refuses space, '@', '+' and the non-ASCII case. A field may hold slashes, spaces
// and non-control UTF-8, but no empty, "." or ".." segment, no '?' or '#', no C0, DEL or C1
// control, and no invalid UTF-8. The scheme is case-sensitive.
TEST(SecretReferences, ParseAndCharacterRules) {
  struct Case {
    std::string text;
    const char* alias;  // nullptr: malformed
    const char* field;
  };
  // 128 alias bytes and 256 field bytes are the accepted maxima, and the cases refuse one byte
  // more of each.
  const std::string alias128(128, 'a');
  const std::string field256(256, 'f');
  const Case cases[] = {
      {"secret://github/token", "github", "token"},
      {"secret://gh:work.prod/api/token", "gh:work.prod", "api/token"},
      {"secret://A-b_c/a/.b", "A-b_c", "a/.b"},
      {"secret://a/a..b", "a", "a..b"},
      {"secret://a/with space", "a", "with space"},
      {"secret://a/p\xc3\xa4ss", "a", "p\xc3\xa4ss"},
      {"secret://a/\xc2\xa0", "a", "\xc2\xa0"},  // U+00A0 is no control
      {"secret://" + alias128 + "/t", alias128.c_str(), "t"},
      {"secret://a/" + field256, "a", field256.c_str()},
      {"secret://" + alias128 + "a/t", nullptr, nullptr},
      {"secret://a/" + field256 + "f", nullptr, nullptr},
      {"secret://github", nullptr, nullptr},
      {"secret:///token", nullptr, nullptr},
      {"secret://github/", nullptr, nullptr},
      {"SECRET://github/token", nullptr, nullptr},
      {"secret:/", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"secret://a b/t", nullptr, nullptr},
      {"secret://a@b/t", nullptr, nullptr},
      {"secret://a+b/t", nullptr, nullptr},
      {"secret://\xc3\xa4/t", nullptr, nullptr},
      {"secret://a/a//b", nullptr, nullptr},
      {"secret://a//a", nullptr, nullptr},
      {"secret://a/a/", nullptr, nullptr},
      {"secret://a/a/./b", nullptr, nullptr},
      {"secret://a/a/../b", nullptr, nullptr},
      {"secret://a/.", nullptr, nullptr},
      {"secret://a/..", nullptr, nullptr},
      {"secret://a/a?b", nullptr, nullptr},
      {"secret://a/a#b", nullptr, nullptr},
      {"secret://a/a\tb", nullptr, nullptr},
      {std::string("secret://a/a\0b", 14), nullptr, nullptr},
      {"secret://a/a\x7f", nullptr, nullptr},
      {"secret://a/a\xc2\x85", nullptr, nullptr},  // U+0085, a C1 control
      {"secret://a/a\xc2\x9f", nullptr, nullptr},
      {"secret://a/a\xff", nullptr, nullptr},  // not UTF-8
  };
  // The cases are checked in the listed order, and each one expected to be refused skips the alias
  // and field checks.
  for (const auto& c : cases) {
    auto reference = parse_secret_reference(c.text);
    if (c.alias == nullptr) {
      ASSERT_FALSE(reference) << c.text;
      EXPECT_EQ(reference.error(), "malformed secret reference");
      continue;
    }
    ASSERT_TRUE(reference) << c.text;
    EXPECT_EQ(reference->alias, c.alias);
    EXPECT_EQ(reference->field, c.field);
  }
}

// `find_alias` compares names case-sensitively and returns the first match. `reference_available`
// checks the field only in that first alias, so "gh/other" is unavailable even though aliases[2]
// lists "other".
TEST(SecretReferences, LookupAndAvailability) {
  std::vector<SecretAlias> aliases(3);
  aliases[0].alias = "gh";
  aliases[0].fields = {"token"};
  aliases[1].alias = "GH";
  aliases[1].fields = {"api/token"};
  aliases[2].alias = "gh";  // unvalidated list: the first one wins
  aliases[2].fields = {"other"};
  // The result is compared by address, so it points into the given vector.
  EXPECT_EQ(find_alias(aliases, "gh"), &aliases[0]);
  EXPECT_EQ(find_alias(aliases, "GH"), &aliases[1]);
  EXPECT_EQ(find_alias(aliases, "Gh"), nullptr);
  EXPECT_EQ(find_alias({}, "gh"), nullptr);

  EXPECT_TRUE(reference_available(aliases, *parse_secret_reference("secret://gh/token")));
  EXPECT_TRUE(reference_available(aliases, *parse_secret_reference("secret://GH/api/token")));
  EXPECT_FALSE(reference_available(aliases, *parse_secret_reference("secret://gh/other")));
  // Field names are matched case-sensitively, just as alias names are.
  EXPECT_FALSE(reference_available(aliases, *parse_secret_reference("secret://gh/Token")));
  EXPECT_FALSE(reference_available({}, *parse_secret_reference("secret://gh/token")));
}

// `check_secret_path_chars` requires a leading '/' and at most 1,024 bytes. It allows a trailing
// slash and a segment such as "..b", and refuses dot segments, empty segments, '%', space, '?' and
// non-ASCII bytes.
TEST(SecretRequestRules, PathsMethodsAndHeaders) {
  // 1 + 1,023 = 1,024 bytes is the longest accepted path.
  const std::string path1024 = "/" + std::string(1023, 'p');
  const std::pair<std::string, bool> paths[] = {
      {"/", true},          {"/a/b/", true},       {"/a-b_c.d~e/F9", true}, {path1024, true},
      {path1024 + "p", false}, {"", false},       {"a/b", false},          {"/a/../b", false},
      {"/a/./b", false},    {"/..", false},        {"/a//b", false},        {"/a%20b", false},
      {"/a b", false},      {"/a?b", false},       {"/\xc3\xa4", false},    {"/a/..b", true},
  };
  for (const auto& [path, ok] : paths) EXPECT_EQ(check_secret_path_chars(path), ok) << path;

  // `written_url_path` returns the path exactly as written, up to the first '?' or '#', whichever
  // comes first, and returns "/" when the path is empty. It also accepts text with no scheme:
  // "/rel/path?x" gives "/rel/path" and "h/x" gives "/x".
  const std::pair<std::string_view, std::string_view> written[] = {
      {"https://h?q=/x", "/"},
      {"https://h/a/b?q#f", "/a/b"},
      {"https://h/a/b#f?q", "/a/b"},
      {"https://h", "/"},
      {"https://h#/x", "/"},
      {"https://h/%2e%2e/a//b", "/%2e%2e/a//b"},  // as written, nothing normalized
      {"/rel/path?x", "/rel/path"},
      {"h/x", "/x"},
  };
  for (const auto& [text, path] : written) EXPECT_EQ(written_url_path(text), path) << text;

  // Exactly these seven methods are supported. The match is case-sensitive and exact, so "GET "
  // with a trailing space is refused.
  for (auto method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    EXPECT_TRUE(is_supported_method(method)) << method;
  for (auto method : {"get", "Get", "TRACE", "CONNECT", "", "GET "})
    EXPECT_FALSE(is_supported_method(method)) << method;

  // Header names of up to 128 bytes pass. The deny list of routing and authentication headers is
  // matched case-insensitively, as "AUTHORIZATION" and "set-cookie" show. Empty, too-long, spaced,
  // colon-holding and non-ASCII names get the same error text as the deny list.
  const std::string name128(128, 'x');
  const std::pair<std::string, bool> headers[] = {
      {"X-Request-Id", true},         {"Accept", true},       {name128, true},
      {"Host", false},                {"AUTHORIZATION", false}, {"Cookie", false},
      {"set-cookie", false},          {"TE", false},          {"Forwarded", false},
      {"Proxy-Authorization", false}, {"X-Forwarded-For", false}, {"x-original-url", false},
      {"X-Rewrite-URL", false},       {"X-HTTP-Method-Override", false},
      {"Method-Override", false},     {name128 + "x", false}, {"", false},
      {"X Y", false},                 {"X:Y", false},         {"\xc3\xa4", false},
  };
  for (const auto& [name, ok] : headers) {
    auto checked = check_header_name(name);
    EXPECT_EQ(checked.has_value(), ok) << name;
    if (!checked) {
      EXPECT_EQ(checked.error(), "HTTP header could override authentication or routing");
    }
  }

  using Fields = std::vector<std::string>;
  // Bearer and header auth each give their one field. Basic is built as {password, user} but lists
  // user first, and a field used for both appears once.
  EXPECT_EQ(auth_secret_fields(HttpAuth{HttpAuthBearer{"t"}}), Fields{"t"});
  EXPECT_EQ(auth_secret_fields(HttpAuth{HttpAuthHeader{"t", "X-K"}}), Fields{"t"});
  EXPECT_EQ(auth_secret_fields(HttpAuth{HttpAuthBasic{"pw", "user"}}), (Fields{"user", "pw"}));
  EXPECT_EQ(auth_secret_fields(HttpAuth{HttpAuthBasic{"same", "same"}}), Fields{"same"});
}

// An empty expected error means the destination is accepted, with scheme and host
// case-insensitive. Any text that parses as a URL but is not HTTPS, or holds userinfo, gets the
// HTTPS text, file and mailto included. Text that does not parse gets the invalid-URL text.
TEST(SecretRequestRules, DestinationsAndPreflight) {
  const std::pair<std::string_view, std::string_view> destinations[] = {
      {"https://api.example/x?y", ""},
      {"HTTPS://API.example:443", ""},
      {"https://user@api.example", "secret destinations require HTTPS without userinfo"},
      {"https://:pw@api.example", "secret destinations require HTTPS without userinfo"},
      {"http://api.example", "secret destinations require HTTPS without userinfo"},
      {"wss://api.example", "secret destinations require HTTPS without userinfo"},
      {"mailto:x@example", "secret destinations require HTTPS without userinfo"},
      {"file:///etc/passwd", "secret destinations require HTTPS without userinfo"},
      {"file://api.example/x", "secret destinations require HTTPS without userinfo"},
      {"/relative", "invalid secret destination URL"},
      {"https://", "invalid secret destination URL"},
      {"https://exa mple", "invalid secret destination URL"},
      {"not a url", "invalid secret destination URL"},
  };
  for (const auto& [text, error] : destinations) {
    auto url = parse_secret_destination(text);
    EXPECT_EQ(url ? "" : url.error(), error) << text;
  }

  // `browser_preflight_grant` turns a browser grant into a HEAD-only HTTP grant for the page's
  // path. It resolves "/a/./b" to "/a/b", drops the query, uses bearer auth on the browser field,
  // and copies origin, allow_private and ca_pem. Every other member keeps its default.
  BrowserGrant browser;
  browser.field = "pw";
  browser.origin = "https://login.example";
  browser.page_url = "https://login.example/a/./b?next=1";
  browser.allow_private = true;
  browser.ca_pem = "pem";
  auto preflight = browser_preflight_grant(browser);
  ASSERT_TRUE(preflight);
  HttpGrant expected;
  expected.origin = "https://login.example";
  expected.methods = {"HEAD"};
  expected.paths = {"/a/b"};
  expected.auth = HttpAuth{HttpAuthBearer{"pw"}};
  expected.allow_private = true;
  expected.ca_pem = "pem";
  EXPECT_EQ(*preflight, expected);
  // A page_url that is not HTTPS refuses the preflight with the destination error.
  browser.page_url = "http://login.example/a";
  EXPECT_EQ(browser_preflight_grant(browser).error(),
            "secret destinations require HTTPS without userinfo");
}

TEST(NativeVaultNames, Locators) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(parse_native_locator("native://" + hex).value(), hex);
  for (const std::string& bad : std::vector<std::string>{"native://0123456789ABCDEF0123456789abcdef", "native://" + hex.substr(1),
                          "native://" + hex + "0", "NATIVE://" + hex, "native:/" + hex + "0",
                          "native://0123456789abcdeg0123456789abcdef", std::string()}) {
    auto id = parse_native_locator(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error(), "invalid native secret locator");
  }
}

// A journal file that does not exist reads as nothing pending, not as an error. The text "null"
// also means nothing pending. Otherwise the file is an object with optional "created" and
// "obsolete" members, each null or a 32-character lower-case identifier, within 4,096 bytes.
// Unknown or repeated members, wrong types, trailing text and empty text are invalid, while a bad
// identifier has its own text.
TEST(NativeVaultJournal, ReadsWritesAndRefuses) {
  dorv::testing::TempDir dir;
  const auto path = dir.path() / "pending.json";
  const std::string a(32, 'a');
  const std::string b = "0123456789abcdef0123456789abcdef";

  EXPECT_EQ(read_native_pending(path).value(), std::nullopt);  // no file: nothing pending

  auto write_text = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  // The object {"created":null} is 16 bytes, so 16 + 4,080 spaces makes exactly 4,096 bytes, which
  // is accepted, and one more space is refused.
  const std::string padded4096 = R"({"created":null})" + std::string(4096 - 16, ' ');
  struct Case {
    std::string text;
    // The outer optional is empty when the read is refused, and the inner one is empty when
    // nothing is pending.
    std::optional<std::optional<Pending>> read;  // nullopt: refused with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {"null", std::optional<Pending>(), ""},
      {" null \n", std::optional<Pending>(), ""},
      {"{}", Pending{}, ""},
      {R"({"obsolete":")" + a + R"("})", Pending{std::nullopt, a}, ""},
      {R"({"created":")" + a + R"(","obsolete":")" + b + R"("})", Pending{a, b}, ""},
      {R"({"obsolete":null,"created":")" + b + R"("})", Pending{b, std::nullopt}, ""},
      {padded4096, Pending{}, ""},
      {padded4096 + " ", std::nullopt, "native vault recovery metadata exceeds its limit"},
      {R"({"created":null,"other":null})", std::nullopt, "native vault recovery metadata is invalid"},
      {R"({"created":null,"created":null})", std::nullopt, "native vault recovery metadata is invalid"},
      {R"({"created":1})", std::nullopt, "native vault recovery metadata is invalid"},
      {R"({"created":[]})", std::nullopt, "native vault recovery metadata is invalid"},
      {R"([])", std::nullopt, "native vault recovery metadata is invalid"},
      {R"("x")", std::nullopt, "native vault recovery metadata is invalid"},
      {"null x", std::nullopt, "native vault recovery metadata is invalid"},
      {"", std::nullopt, "native vault recovery metadata is invalid"},
      {R"({"created":")" + std::string(32, 'A') + R"("})", std::nullopt,
       "native vault recovery identifiers are invalid"},
      {R"({"obsolete":")" + a.substr(1) + R"("})", std::nullopt,
       "native vault recovery identifiers are invalid"},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file before it is read.
    write_text(c.text);
    auto read = read_native_pending(path);
    if (!c.read) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.read) << c.text;
    }
  }

  // Written forms, byte for byte, and read back.
  auto text_of = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The written form always holds "created" before "obsolete" and writes null for an absent
  // identifier, while writing no pending record writes "null".
  ASSERT_TRUE(write_native_pending(path, Pending{std::nullopt, a}));
  EXPECT_EQ(text_of(), R"({"created":null,"obsolete":")" + a + R"("})");
  EXPECT_EQ(read_native_pending(path).value(), (Pending{std::nullopt, a}));
  ASSERT_TRUE(write_native_pending(path, Pending{b, a}));
  EXPECT_EQ(text_of(), R"({"created":")" + b + R"(","obsolete":")" + a + R"("})");
  ASSERT_TRUE(write_native_pending(path, std::nullopt));
  EXPECT_EQ(text_of(), "null");
  EXPECT_EQ(read_native_pending(path).value(), std::nullopt);

  // A folder that cannot hold the file: the save text.
  EXPECT_EQ(write_native_pending(dir.path() / "missing" / "pending.json", std::nullopt).error(),
            "native vault recovery metadata could not be saved");
  // A path that cannot be opened as a file (a folder): unavailable or unreadable, never pending.
  auto folder = read_native_pending(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "native vault recovery metadata could not be read");
}

}  // namespace
}  // namespace dorv::edge
