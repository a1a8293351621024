// The URL parser against node's URL and URLSearchParams (run as a child, so node must be
// installed: without it these tests fail, they never skip), plus the few results that matter
// to the program written out by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/url.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv {
namespace {

// Asks node about every input of `request` ({"parse": [...], "set_scheme": [...], "form":
// [...]}); the answer has the same keys.
Json ask_node(const Json& request) {
  testing::TempDir dir("dorv-url-oracle");
  auto file = dir.path() / "request.json";
  std::ofstream(file) << request.dump();
  auto result = testing::run_command(std::string("node ") + ::dorv::build_tree::source_dir() + "/common/tests/url_oracle.mjs '" +
                                     file.string() + "'");
  EXPECT_EQ(result.status, 0) << "node is needed as the URL parser's reference";
  auto answer = Json::parse(result.output, nullptr, false);
  EXPECT_TRUE(answer.is_object()) << result.output.substr(0, 200);
  return answer.is_object() ? answer : Json::object();
}

Json pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json out = Json::array();
  for (const auto& [name, value] : pairs) out.push_back(Json::array({name, value}));
  return out;
}

// Our result in the shape of the oracle's: the components as the URL API shows them, null for
// a failure.
Json components(const std::expected<Url, UrlError>& url) {
  if (!url) return nullptr;
  const auto& query = url->query();
  const auto& fragment = url->fragment();
  Json out = Json::object();
  out["href"] = url->href();
  out["protocol"] = url->scheme() + ":";
  out["username"] = url->username();
  out["password"] = url->password();
  out["hostname"] = url->hostname();
  out["port"] = url->port() ? std::to_string(*url->port()) : "";
  out["pathname"] = url->pathname();
  out["search"] = query && !query->empty() ? "?" + *query : "";
  out["hash"] = fragment && !fragment->empty() ? "#" + *fragment : "";
  out["pairs"] = pairs_json(parse_form_urlencoded(query.value_or("")));
  return out;
}

// Inputs over every part of the supported subset, a group per part.
std::vector<std::string> table_inputs() {
  std::vector<std::string> inputs = {
      // trimming of C0 controls and spaces; tabs and newlines anywhere
      " http://a.example/ ", "\x01\x1f http://a.example/x\x1f ", "\thttp://a.exa\nmple/p\rq",
      "ht\ttp://a/", "http://a/\n?\tq=1#\rf", "  \x7fhttp://a/",
      // schemes
      "HTTP://A.example/", "HtTpS://a/", "Ws://a/ws", "WSS://a/ws", "FtP://a/", "foo+bar-1.2://a",
      "a1://b", "1a://b", "-a://b", "http", "http:", "https:", "ws:", "foo:", ":", "://a",
      "http//a", "mailto:someone@example.com", "javascript:alert(1)", "data:text/plain,hi",
      "urn:isbn:0451450523", "git+ssh://git@example.com/r.git",
      // special authority slashes
      "http:a.example/x", "http:/a.example/x", "http:///a.example/x", "http:\\\\a.example\\x",
      "https:\\/a/b", "ws:/\\a/b", "http:////////a/", "http:", "http://", "http:///",
      "http://?q", "http://#f", "foo:///x", "foo:////x", "foo://", "foo://?q", "foo://#f",
      // credentials
      "http://user@a/", "http://user:pass@a/", "http://:pass@a/", "http://user:@a/",
      "http://@a/", "http://a@b@c/", "http://u:p:q@a/", "http://u%40:p%3A@a/",
      "http://us er:pa ss@a/", "http://\xc3\xa9:\xc3\xa8@a/", "http://[u]:^|@a/", "http://u;=@a/",
      "http://@/", "http://u@/", "http://u@:80/", "foo://u:p@h/x", "foo://u@/", "foo://@h",
      "wss://user:pw@svc.example.com/ws?device_id=d&acp_manageable=true",
      // hosts of special URLs: percent-decoding, lower-casing, forbidden code points
      "http://EXAMPLE.COM/", "http://ex%41mple.com/", "http://ex%2541mple.com/",
      "http://ex%2fmple.com/", "http://ex%20mple/", "http://a<b/", "http://a>b/", "http://a^b/",
      "http://a|b/", "http://a%00b/", "http://a%7fb/", "http://a%/", "http://a%zz/",
      "http://a_b.example/", "http://-a-.example/", "http://a..b/", "http://./", "http://../",
      "http://a./", "http://.a/", "http://a.b.c.d.e.f/", "http://a!$&'()*+,;=b/", "http://a~b/",
      "http://a{b}/", "http://a\"b/", "http://a`b/", "http://a b/", "http://a%09b/",
      // IPv4 in all its forms
      "http://127.0.0.1/", "http://127.1/", "http://127.0.1/", "http://2130706433/",
      "http://0x7f000001/", "http://0x7F.1/", "http://0177.0.0.1/", "http://0177.1/",
      "http://00/", "http://0/", "http://0x/", "http://0x.0x.0x.0x/", "http://0X10/",
      "http://1.2.3.4./", "http://1.2.3.4../", "http://1.2.3.4.5/", "http://1.2.3.256/",
      "http://1.2.3.255/", "http://1.2.65535/", "http://1.2.65536/", "http://1.16777215/",
      "http://1.16777216/", "http://4294967295/", "http://4294967296/", "http://256.1.1.1/",
      "http://09/", "http://08.1/", "http://0x1g/", "http://1.2.3.0x4/", "http://1.a/",
      "http://a.1/", "http://a.0x1/", "http://1.2.3.09/", "http://999999999999999999999/",
      "http://0x00000000000000000000001/", "http://000000000000000000001/", "http://1..2/",
      "http://.1/", "http://1.2.3.4.example/", "http://example.4/", "http://%31%32%37.0.0.1/",
      "http://0x7f.0.0.1:8080/p", "foo://127.1/", "foo://0x7f000001/",
      // IPv6
      "http://[::1]/", "http://[::]/", "http://[0:0:0:0:0:0:0:1]/", "http://[1:0:0:0:0:0:0:0]/",
      "http://[1::]/", "http://[::1:2]/", "http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2:0:0:3:4]/", "http://[0:0:1:0:0:1:0:0]/",
      "http://[ABCD:EF01::]/", "http://[::ffff:127.0.0.1]/", "http://[::127.0.0.1]/",
      "http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[::1.2.3]/",
      "http://[::1.2.3.4.5]/", "http://[::01.2.3.4]/", "http://[::1.2.3.256]/", "http://[:1]/",
      "http://[1:]/", "http://[1:::2]/", "http://[1::2::3]/", "http://[12345::]/",
      "http://[::g]/", "http://[::1]:8080/x", "http://[::1/", "http://::1]/", "http://[]/",
      "http://[::1]x/", "http://[0000:0000::01]/", "foo://[::1]/", "foo://[1:2::3:4]:9/",
      "foo://[x]/", "http://[::%31]/", "ws://[::1]/ws",
      // opaque hosts of other schemes
      "foo://Example.COM/", "foo://ex%41mple/", "foo://a b/", "foo://a<b/", "foo://a%zz/",
      "foo://\xc3\xa9t\xc3\xa9/", "foo://a!$&'()*+,;=/", "foo://a\x7f/", "foo://a\"b/",
      "foo://a{b}`/", "foo://h:/", "foo://h:0/", "foo://h:x/", "sftp://h:22/p",
      // ports
      "http://a:80/", "http://a:080/", "http://a:0/", "http://a:65535/", "http://a:65536/",
      "http://a:/", "http://a:1x/", "http://a: 1/", "http://a:-1/", "http://a:99999999999/",
      "https://a:443/", "https://a:80/", "ws://a:80/", "ws://a:443/", "wss://a:443/",
      "wss://a:80/", "ftp://a:21/", "ftp://a:80/", "http://a:8080?q", "http://a:8080#f",
      "http://a:8080\\p", "foo://a:80/", "http://:80/", "http://a:00000000000080/",
      // paths and dot segments
      "http://a/b/c/../d", "http://a/b/./c", "http://a/b/c/..", "http://a/b/c/.", "http://a/..",
      "http://a/../../x", "http://a/b/%2e/c", "http://a/b/%2E%2e/c", "http://a/b/.%2e/c",
      "http://a/b/%2e./c", "http://a/b/%2e%2e", "http://a/b/...", "http://a/b/.../c",
      "http://a/b/..%2f/c", "http://a/b\\c\\..\\d", "http://a/b//c", "http://a//", "http://a",
      "http://a?x", "http://a#x", "http://a/%", "http://a/%zz", "http://a/%41",
      "http://a/ b\"c<d>e`f{g}h^i|j", "http://a/\xc3\xa9\xe4\xb8\xad", "http://a/?a b",
      "http://a/[]@:;=&$+,!'()*~", "foo://a/b/../c", "foo://a/./b", "foo:/a/../b",
      "foo:/.//b", "foo:/..//b", "foo:/./b", "foo:/%2e//b", "foo:/", "foo://a/b\\c",
      "foo:/a\\b", "foo://a", "foo://a/", "ws://h/base/ws", "ws://h/base/ws/", "ws://h/ws/x/../",
      "wss://h/base/./ws", "wss://h/base/x/..%2fws",
      // queries: query and special-query sets, decoded pairs
      "http://a/?q=1&r=2", "http://a/?q='x'", "foo://a/?q='x'", "http://a/?\"<>` #f",
      "foo://a/?\"<>` #f", "http://a/?%zz&%41=%42", "http://a/?a+b=c+d", "http://a/?a=b=c",
      "http://a/?=x&y=&&z", "http://a/?\xc3\xa9=\xe4\xb8\xad", "http://a/?%ff=%C3%A9",
      "http://a/?%c3%28=1", "http://a/?{}|^\\[]", "http://a/??", "http://a/?#", "http://a/?",
      "http://a/?device_id=x&acp_manageable=true", "http://a/?acp_manageable=True",
      "http://a/?device%5Fid=d", "http://a/?x=%00", "http://a/?x=\x01",
      // fragments
      "http://a/#f g", "http://a/#\"<>`", "http://a/#{}|^", "http://a/##", "http://a/#",
      "http://a/#\xc3\xa9", "http://a/#%zz", "foo:x#y z", "http://a/#a?b",
      // opaque paths
      "foo:bar", "foo:b ar", "foo:bar ", "foo:bar ?q", "foo:bar #f", "foo:b\"r<>", "foo:\xc3\xa9",
      "foo:%zz", "mailto:a@b?subject=hi%20there", "foo:?q", "foo:#f", "foo:\\x",
      "about:blank", "blob:http://a/uuid", "tel:+1-555",
  };
  // Every host form under each special scheme, with and without a port.
  for (const char* scheme : {"http", "https", "ws", "wss", "ftp"}) {
    for (const char* host : {"Host.Example", "127.1", "[::1]", "0x7f.1", "a%2Eb"}) {
      inputs.push_back(std::string(scheme) + "://" + host + "/p/../q?x=1#y");
      inputs.push_back(std::string(scheme) + "://" + host + ":8080/");
      inputs.push_back(std::string(scheme) + "://" + host + ":21/");
    }
  }
  return inputs;
}

// Node agrees with us on every input of the table, component by component.
TEST(Url, TableAgreesWithNode) {
  auto inputs = table_inputs();
  Json request = {{"parse", inputs}};
  Json answers = ask_node(request)["parse"];
  ASSERT_EQ(answers.size(), inputs.size());
  int parsed = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = Url::parse(inputs[i]);
    EXPECT_EQ(components(ours), answers[i]) << "input: " << Json(inputs[i]).dump();
    if (ours) ++parsed;
  }
  // The table must exercise both outcomes well.
  std::printf("table %zu: %d parsed\n", inputs.size(), parsed);
  EXPECT_GT(parsed, 200);
  EXPECT_GT(static_cast<int>(inputs.size()) - parsed, 60);
}

// International host names go through IDNA to their ASCII form as node's do, A-labels in the
// input are checked, and names IDNA refuses fail.
TEST(Url, InternationalHostsAgreeWithNode) {
  const std::vector<std::string> inputs = {
      "http://\xc3\xa9xample.com/", "http://ex%C3%A9mple/", "https://xn--nxasmq6b.example/",
      "http://a.XN--p1ai/", "https://B\xc3\xbc" "CHER.example/p", "https://\xe4\xb8\xad\xe6\x96\x87.example./",
      "wss://\xef\xbc\xa1.example/", "https://fa\xc3\x9f.de/", "https://xn--zca.example/",
      "https://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84/",
      "https://a\xe3\x80\x82" "b.example/", "https://files.\xc3\xa9xample.test:8443/x",
      "http://\xe2\x80\x8b.example/", "ws://xn--/", "http://%ff/", "https://xn--a-ecp.ru/",
      // symbols, emoji and hyphen placement: IDNA2008 refuses them, the standard reads them
      "https://xn--ls8h.example/", "https://\xc3\xa9{.example/", "wss://\xc3\xa9" "127-/",
  };
  Json answers = ask_node({{"parse", inputs}})["parse"];
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = Url::parse(inputs[i]);
    EXPECT_EQ(components(ours), answers[i]) << "input: " << Json(inputs[i]).dump()
                                            << (ours ? "" : " ours: " + ours.error().message);
  }
  // Opaque hosts need no IDNA: other schemes keep them percent-encoded.
  auto opaque = Url::parse("foo://xn--\xc3\xa9/");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->hostname(), "xn--%C3%A9");
  // Input that is not UTF-8 is invalid.
  auto bad = Url::parse("http://a/\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, UrlError::Kind::Invalid);
}

// File URLs and international names that the parser once refused as out of its reach: a
// table against node's URL (every component, so host, port and path, and failure for
// failure), then the same inputs relative to a file base.
TEST(Url, FileUrlsAndIdnaNamesAgreeWithNode) {
  const std::vector<std::string> inputs = {
      // file URLs: hosts, localhost, drive letters, dot segments, queries and fragments
      "file:///etc/passwd", "FILE:///etc/passwd", "file:/etc/passwd", "file:etc/passwd", "file:",
      "file://", "file:///", "file:////x", "file://host/share/x", "file://HOST.Example/x",
      "file://localhost/etc", "file://LOCALHOST/etc", "file://localhost", "file://%6c%6fcalhost/x",
      "file://127.0.0.1/x", "file://0x7f.1/x", "file://[::1]/x", "file://[::1", "file://h:80/x",
      "file://u@h/x", "file://u:p@h/x", "file://h%20/x", "file://\xc3\xa9.example/x", "file://a<b/x",
      "file:///C:/Windows/x", "file:///c|/x", "file://C:/x", "file:C:/x", "file:/C|/x", "file:c:",
      "file:///C:/../../x", "file:///C:/a/../..", "file:///a/b/../../..", "file:///a/./b/%2e/c",
      "file:///a/%2e%2E/b", "file:\\\\h\\x", "file:/\\h/x", "file:///a b/c?d e#f g",
      "file:///x?q#f", "file://?q", "file://#f", "file:///\xc3\xa9", "file:..", "file:///..",
      "file://x/C:/y", "file:///C:", "file:///C:/", "file://h/C|", "file:#frag", "file:?query",
      // domain to ASCII as UTS #46 has it
      "https://\xe2\x98\x83.net/", "https://\xe2\x98\x83.NET:8443/a", "http://\xf0\x9f\x98\x80.example/",
      "https://-a.example/", "https://a-.example/", "https://ab--c.example/", "https://\xc3\xa9-.example/",
      "https://xn--n3h.net/", "https://XN--N3H.net/", "https://xn--ls8h.example/",
      "https://\xe2\x84\xa6.example/", "https://\xef\xac\x81.example/", "https://\xc3\x9f.example/",
      "https://\xcf\x82.example/", "https://a\xe2\x80\x8d" "b.example/", "https://a\xe2\x80\x8c" "b.example/",
      "https://\xd7\x90" "1.example/", "https://\xcc\x81" "a.example/",
      "https://xn--a.example/", "https://a.xn--/", "https://\xe2\x92\x88.example/",
      "https://\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.example/", "https://\xe3\x80\x82/",
      "https://a\xef\xbc\x8e" "b/", "https://\xe2\x80\x8b/", "https://\xc2\xad.example/",
      "https://\xc3\xa9" "256.1/", "https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/",
      "https://0x\xef\xbd\x86\xef\xbd\x86.1/", "https://\xc3\xa9_\xc3\xa9.example/",
      "https://\xe2\x80\xae" "a.example/", "https://a..\xc3\xa9/",
  };
  ASSERT_GE(inputs.size(), 60u);
  Json request = {{"parse", inputs}, {"relative", Json::array()}};
  const std::vector<std::string> relatives = {"", "x", "../y", "/z", "//h/w", "?q", "#f", "C:/d", "/C|/e", "..\\..\\v",
                                              "//localhost/u", "\\\\h\\s", "file:k", "file:/C:/m", "https://a/"};
  const std::vector<std::string> bases = {"file:///a/b/c", "file:///C:/a/b", "file://h/a/b?q#f"};
  for (const auto& base : bases) {
    for (const auto& input : relatives) request["relative"].push_back({input, base});
  }
  Json answers = ask_node(request);
  ASSERT_EQ(answers["parse"].size(), inputs.size());
  int parsed = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = Url::parse(inputs[i]);
    EXPECT_EQ(components(ours), answers["parse"][i]) << "input: " << Json(inputs[i]).dump()
                                                     << (ours ? "" : " ours: " + ours.error().message);
    if (ours) ++parsed;
  }
  EXPECT_GT(parsed, 40);
  std::size_t k = 0;
  for (const auto& base : bases) {
    auto parsed_base = Url::parse(base);
    ASSERT_TRUE(parsed_base) << base;
    for (const auto& input : relatives) {
      auto ours = Url::parse(input, *parsed_base);
      EXPECT_EQ(components(ours), answers["relative"][k]) << Json(input).dump() << " against " << base;
      ++k;
    }
  }
  // Where node's parser lags the current UTS #46 we follow UTS #46: a Punycode label that
  // decodes to ASCII only is an error, and so is a right-to-left label that begins with a
  // digit (the Bidi rule). Node 20 reads both.
  for (const char* input : {"https://xn--zz-.example/", "https://xn--f655360xn--/", "https://1\xd7\x90.example/"}) {
    auto url = Url::parse(input);
    ASSERT_FALSE(url) << input;
    EXPECT_NE(url.error().message.find("IDNA"), std::string::npos) << url.error().message;
  }
  // A file URL's origin is opaque.
  EXPECT_EQ(Url::parse("file:///etc/passwd")->origin(), "null");
  EXPECT_EQ(Url::parse("file://h/x")->origin(), "null");
}

// References against a base URL (what a Location header holds), against node's URL(input, base).
TEST(Url, RelativeReferencesAgreeWithNode) {
  const std::vector<std::string> bases = {"https://files.example.test:8443/a/b/c?q=1#f",
                                          "http://u:p@h/x", "foo://h/a/b"};
  const std::vector<std::string> references = {
      "", "/", "d", "./d", "../d", "../../../../d", "/d/e?x#y", "?z", "#g", "//other.test/p",
      "//other.test", "\\other.test\\p", "\\d", "https:d", "https:/d", "https://o/",
      "http:d", "HTTPS://x.test:443/", "//[::1]:8080/", "//127.0.0.1/", "//0x7f.1/",
      "//files.example.test\\@127.0.0.1/", "d e", " /t\td\n ", "ftp:x", "//\xc3\xa9.test/",
      ":", "//", "///x", "..", ".", "%2e%2e/x", "//u@h/",
  };
  Json request = {{"relative", Json::array()}};
  std::vector<std::pair<std::string, std::string>> cases;
  for (const auto& base : bases) {
    for (const auto& reference : references) {
      cases.emplace_back(reference, base);
      request["relative"].push_back({reference, base});
    }
  }
  Json answers = ask_node(request)["relative"];
  ASSERT_EQ(answers.size(), cases.size());
  int parsed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto base = Url::parse(cases[i].second);
    ASSERT_TRUE(base) << cases[i].second;
    auto ours = Url::parse(cases[i].first, *base);
    EXPECT_EQ(components(ours), answers[i])
        << "input " << Json(cases[i].first).dump() << " against " << cases[i].second;
    if (ours) ++parsed;
  }
  EXPECT_GT(parsed, 80);
}

// The scheme setter: ws -> http and wss -> https with the default-port rule, the special /
// Origins the program compares (secret grants and destinations).
TEST(Url, OriginsTheProgramCompares) {
  EXPECT_EQ(Url::parse("HTTPS://API.Example:443/x?y#z")->origin(), "https://api.example");
  EXPECT_EQ(Url::parse("https://\xc3\xa9xample.com:8443/")->origin(), "https://xn--xample-9ua.com:8443");
  EXPECT_EQ(Url::parse("http://user:pw@127.0.0.1:8080/p")->origin(), "http://127.0.0.1:8080");
  EXPECT_EQ(Url::parse("foo://h/x")->origin(), "null");
  EXPECT_EQ(Url::parse("blob:https://a.example/uuid")->origin(), "https://a.example");
  EXPECT_EQ(Url::parse("blob:foo://a/uuid")->origin(), "null");
}

// non-special boundary; node's protocol setter agrees.
TEST(Url, SchemeChangeAgreesWithNode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://h/base/ws", "http"},      {"wss://h/base/ws", "https"}, {"ws://h:80/ws", "http"},
      {"ws://h:443/ws", "http"},       {"wss://h:443/ws", "https"},  {"wss://h:80/ws", "https"},
      {"ws://h:8080/ws", "http"},      {"http://h:443/", "https"},   {"https://h:80/", "http"},
      {"ftp://h:80/", "http"},         {"http://h:21/", "ftp"},      {"ws://h/ws", "foo"},
      {"foo://h/x", "http"},           {"foo://h/x", "bar"},         {"ws://u:p@h:1/ws?q#f", "HTTP"},
      {"http://h/x", "file"},          {"http://u@h/x", "file"},     {"http://h:81/x", "file"},
      {"file:///x", "http"},           {"file://h/x", "https"},      {"file://h/x", "foo"},
  };
  Json request = {{"set_scheme", Json::array()}};
  for (const auto& [input, scheme] : cases) request["set_scheme"].push_back({input, scheme});
  Json answers = ask_node(request)["set_scheme"];
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto url = Url::parse(cases[i].first);
    ASSERT_TRUE(url) << cases[i].first;
    auto before = url->href();
    auto changed = url->set_scheme(cases[i].second);
    // The setter leaves a URL alone where it refuses the change; so do we, with a reason.
    EXPECT_EQ(url->href(), answers[i].get<std::string>()) << cases[i].first << " -> " << cases[i].second;
    EXPECT_EQ(changed.has_value(), url->href() != before || url->scheme() == cases[i].second)
        << cases[i].first;
  }
}

// The form-urlencoded parser on its own, against URLSearchParams.
TEST(Url, FormUrlencodedAgreesWithNode) {
  const std::vector<std::string> inputs = {
      "", "a", "a=", "=a", "=", "&", "&&a=1&&", "a=1&a=2", "a=b=c", "a+b=c+d", "a%20b=c%2Bd",
      "%41%42=%43", "%zz=%4", "%=%%", "%e9=%C3%A9", "%c3%28=%ed%a0%80", "%f0%9f%98%80=%f0%9f",
      "\xc3\xa9=\xe4\xb8\xad", "a=%00", "%26=%3D", "device_id=dev-1&acp_manageable=true",
      "acp_manageable=TRUE", "a==b", "a=b&c", " a = b ", "%2B=+",
  };
  Json answers = ask_node({{"form", inputs}})["form"];
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(pairs_json(parse_form_urlencoded(inputs[i])), answers[i]) << Json(inputs[i]).dump();
  }
}

// Generated strings from URL-significant pieces: node and we agree on failure or on every
// component.
TEST(Url, GeneratedStringsAgreeWithNode) {
  const std::vector<std::string> heads = {
      "http://", "https://", "ws://", "wss://", "ftp://", "foo://", "foo:", "http:", "HTTP:\\\\",
      "mailto:", "", "http://[", "ws://u:p@", "file://",
  };
  const std::vector<std::string> pieces = {
      "a", "B", "z", "0", "1", "9", "7", "f", "x", "X", "0x", ".", "..", "/", "\\", ":", "@",
      "?", "#", "[", "]", "%", "%2e", "%41", "%2F", "%zz", "%c3%a9", " ", "\t", "\n", "\x01",
      "\x7f", "-", "_", "~", "!", "$", "&", "'", "(", ")", "*", "+", ",", ";", "=", "^", "|",
      "{", "}", "`", "\"", "<", ">", "\xc3\xa9", "\xe4\xb8\xad", "xn--", "::", "255", "256",
      "127", "65535", "65536", "localhost", "ws",
  };
  // A fixed generator (not std's distributions, whose results differ between libraries).
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&](std::size_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % bound);
  };
  constexpr std::size_t kCount = 12000;
  std::vector<std::string> inputs;
  inputs.reserve(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    std::string s = heads[next(heads.size())];
    for (std::size_t k = 0, n = next(14); k < n; ++k) s += pieces[next(pieces.size())];
    inputs.push_back(std::move(s));
  }
  Json answers = ask_node({{"parse", inputs}})["parse"];
  ASSERT_EQ(answers.size(), inputs.size());
  std::size_t agreed_parses = 0;
  std::size_t disagreements = 0;
  std::size_t lagging = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = Url::parse(inputs[i]);
    Json mine = components(ours);
    // An "xn--" label that is not valid Punycode of a non-ASCII label: an error in the
    // current UTS #46, still read by node 20 (see FileUrlsAndIdnaNamesAgreeWithNode).
    if (!ours && !answers[i].is_null() && ours.error().message.find("IDNA") != std::string::npos &&
        inputs[i].find("xn--") != std::string::npos) {
      ++lagging;
      continue;
    }
    if (mine != answers[i]) {
      if (++disagreements <= 20) {
        ADD_FAILURE() << "input " << Json(inputs[i]).dump() << "\n ours: " << mine.dump()
                      << "\n node: " << answers[i].dump();
      }
    } else if (ours) {
      ++agreed_parses;
    }
  }
  EXPECT_EQ(disagreements, 0u);
  std::printf("generated %zu: %zu parsed alike, %zu failed alike, %zu A-labels node still reads\n", kCount,
              agreed_parses, kCount - agreed_parses - disagreements - lagging, lagging);
  EXPECT_GT(agreed_parses, kCount / 4);
  EXPECT_LT(lagging, kCount / 100);
}

// What the program relies on, written out: components, loopback hosts, query pairs.
TEST(Url, ComponentsTheProgramReads) {
  auto url = Url::parse("wss://U:P@Svc.Example:443/base/ws?device_id=a%2Bb&acp_manageable=true#x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "wss");
  EXPECT_EQ(url->username(), "U");
  EXPECT_EQ(url->password(), "P");
  EXPECT_EQ(url->hostname(), "svc.example");
  EXPECT_EQ(url->port(), std::nullopt);
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"base", "ws"}));
  EXPECT_EQ(url->query(), "device_id=a%2Bb&acp_manageable=true");
  EXPECT_EQ(url->fragment(), "x");
  auto pairs = parse_form_urlencoded(*url->query());
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"device_id", "a+b"}));

  ASSERT_TRUE(url->set_scheme("https"));
  url->set_path_segments({"base", "api"});
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  EXPECT_EQ(url->href(), "https://U:P@svc.example/base/api");

  const std::pair<const char*, bool> loopback[] = {
      {"ws://127.0.0.1/", true},    {"ws://127.255.1.2/", true}, {"ws://0x7f.1/", true},
      {"ws://2130706433/", true},   {"ws://[::1]/", true},       {"ws://LOCALHOST/", true},
      {"ws://localhost./", false},  {"ws://128.0.0.1/", false},  {"ws://[::2]/", false},
      {"ws://[::ffff:127.0.0.1]/", false}, {"ws://localhost.example/", false},
      {"foo://localhost/", false},
  };
  for (auto [input, expected] : loopback) {
    auto parsed = Url::parse(input);
    ASSERT_TRUE(parsed && parsed->host()) << input;
    EXPECT_EQ(parsed->host()->is_loopback(), expected) << input;
  }
}

}  // namespace
}  // namespace dorv
