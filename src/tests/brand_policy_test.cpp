// The brand network policy on its own: every step of the URL check and its text, the private
// address blocks at their edges (also inside IPv6 forms that carry an IPv4 address), the host
// patterns, and the gate before and after the policy is installed. Pure: nothing is contacted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brand/brand_policy.hpp"

namespace dorv::app {
namespace {

const BrandNetPolicy kShipped{{Exact{"files.example.test"}, Suffix{"blob.example.test"}}, false};
const BrandNetPolicy kOpen{{}, false};
const BrandNetPolicy kPrivateAllowed{{Exact{"files.example.test"}}, true};
const BrandNetPolicy kIdn{{Exact{"xn--bcher-kva.example"}}, false};

std::string verdict(const BrandNetPolicy& policy, const std::string& text) {
  auto url = Url::parse(text);
  if (!url) return "unparsed: " + url.error().message;
  auto checked = brand_url_policy_check(policy, *url);
  return checked ? "ok" : checked.error();
}

TEST(BrandPolicy, EachStepAndItsText) {
  struct Case {
    const BrandNetPolicy* policy;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      // 1. scheme
      {&kShipped, "ftp://files.example.test/x", "brand_net: scheme not allowed: ftp"},
      {&kOpen, "wss://files.example.test/", "brand_net: scheme not allowed: wss"},
      {&kPrivateAllowed, "foo://127.0.0.1/", "brand_net: scheme not allowed: foo"},
      // file URLs parse, and are then refused by their scheme like any other
      {&kOpen, "file:///etc/passwd", "brand_net: scheme not allowed: file"},
      {&kPrivateAllowed, "FILE://localhost/etc/passwd", "brand_net: scheme not allowed: file"},
      {&kOpen, "file:C:/x", "brand_net: scheme not allowed: file"},
      // 2. host
      {&kOpen, "mailto:someone@example.test", "brand_net: scheme not allowed: mailto"},
      // 3–5. private names, case and trailing dots removed in the text
      {&kShipped, "https://LOCALHOST./x", "brand_net: private or loopback destination refused: localhost"},
      {&kShipped, "https://a.home.arpa/", "brand_net: private or loopback destination refused: a.home.arpa"},
      {&kShipped, "https://printer.local../", "brand_net: private or loopback destination refused: printer.local"},
      {&kShipped, "https://db.internal/", "brand_net: private or loopback destination refused: db.internal"},
      {&kShipped, "https://x.localhost/", "brand_net: private or loopback destination refused: x.localhost"},
      {&kOpen, "https://home.arpa.example/", "ok"},
      {&kOpen, "https://notlocalhost/", "ok"},
      {&kShipped, "https://0x7f.1/", "brand_net: private or loopback destination refused: 127.0.0.1"},
      {&kShipped, "https://[::1]/", "brand_net: private or loopback destination refused: [::1]"},
      // private_allowed admits a private destination at once, also over http and off-list
      {&kPrivateAllowed, "http://127.0.0.1:8080/", "ok"},
      {&kPrivateAllowed, "http://files.example.test/", "brand_net: plaintext http refused for files.example.test"},
      // 6. plaintext to a public host, even a listed one
      {&kShipped, "http://files.example.test/", "brand_net: plaintext http refused for files.example.test"},
      {&kShipped, "http://127.0.0.1/", "brand_net: private or loopback destination refused: 127.0.0.1"},
      // 7–8. host list
      {&kOpen, "https://anything.example.org/", "ok"},
      {&kShipped, "https://files.example.test:8443/a?b#c", "ok"},
      {&kShipped, "https://FILES.example.test./", "ok"},
      {&kShipped, "https://x.files.example.test/", "brand_net: host not allowed: x.files.example.test"},
      {&kShipped, "https://a.blob.example.test/", "ok"},
      {&kShipped, "https://a.b.blob.example.test/", "ok"},
      {&kShipped, "https://blob.example.test/", "brand_net: host not allowed: blob.example.test"},
      {&kShipped, "https://xblob.example.test/", "brand_net: host not allowed: xblob.example.test"},
      {&kShipped, "https://evil.test/", "brand_net: host not allowed: evil.test"},
      // user information plays no part; the host is what WHATWG reads
      // "\\" ends the authority in WHATWG's reading: the host is the listed name
      {&kShipped, "https://files.example.test\\@127.0.0.1/", "ok"},
      {&kShipped, "https://files.example.test@127.0.0.1/", "brand_net: private or loopback destination refused: 127.0.0.1"},
      {&kShipped, "https://u:p@files.example.test/", "ok"},
      // an IDN host is judged in its ASCII form
      {&kOpen, "https://b\xc3\xbc" "cher.example/", "ok"},
      {&kIdn, "https://B\xc3\x9c" "CHER.example/", "ok"},
      // names IDNA2008 refuses but UTS #46 reads, as the standard does
      {&kShipped, "https://\xe2\x98\x83.net/", "brand_net: host not allowed: xn--n3h.net"},
      {&kOpen, "https://\xe2\x98\x83.net/", "ok"},
      {&kShipped, "https://\xf0\x9f\x98\x80.localhost/", "brand_net: private or loopback destination refused: xn--e28h.localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(*c.policy, c.url), c.expected) << c.url;
}

TEST(BrandPolicy, PatternsFromConfiguredTexts) {
  struct Case {
    const char* entry;
    const char* host;
    bool admitted;
  };
  const Case cases[] = {
      {"*.S.example", "a.s.example", true},   {"*.S.example", "s.example", false},
      {"*.S.example", "xs.example", false},   {"*.S.example", "a.b.s.example", true},
      {"S.example", "s.example", true},       {"S.example", "a.s.example", false},
      {"*.", "a.example", false},             {"*", "a.example", false},
      {"", "a.example", false},               {"*.*.example", "a.example", false},
  };
  for (const auto& c : cases) {
    BrandNetPolicy policy{{parse_host_pattern(c.entry)}, false};
    std::string url = std::string("https://") + c.host + "/";
    EXPECT_EQ(verdict(policy, url) == "ok", c.admitted) << c.entry << " vs " << c.host;
  }
  EXPECT_EQ(parse_host_pattern("*."), HostPattern(Suffix{""}));
  EXPECT_EQ(parse_host_pattern("*"), HostPattern(Exact{"*"}));
  EXPECT_EQ(parse_host_pattern("*.\xc3\x89X"), HostPattern(Suffix{"\xc3\x89x"}));
}

TEST(BrandPolicy, PrivateAddressBlocksAtTheirEdges) {
  struct Case {
    const char* host;
    bool is_private;
  };
  const Case cases[] = {
      {"0.0.0.0", true},          {"0.0.0.1", false},          {"0.255.255.255", false},
      {"9.255.255.255", false},   {"10.0.0.0", true},          {"10.255.255.255", true},
      {"11.0.0.0", false},        {"100.63.255.255", false},   {"100.64.0.0", true},
      {"100.127.255.255", true},  {"100.128.0.0", false},      {"126.255.255.255", false},
      {"127.0.0.1", true},        {"127.255.255.255", true},   {"169.254.0.1", true},
      {"169.255.0.0", false},     {"172.15.255.255", false},   {"172.16.0.0", true},
      {"172.31.255.255", true},   {"172.32.0.0", false},       {"192.0.0.255", true},
      {"192.0.1.0", false},       {"192.0.2.7", true},         {"192.168.1.1", true},
      {"192.169.0.0", false},     {"198.17.255.255", false},   {"198.18.0.0", true},
      {"198.19.255.255", true},   {"198.20.0.0", false},       {"198.51.100.1", true},
      {"203.0.113.9", true},      {"203.0.114.0", false},      {"223.255.255.255", false},
      {"224.0.0.0", true},        {"239.255.255.255", true},   {"240.0.0.0", true},
      {"255.255.255.255", true},  {"8.8.8.8", false},
      // IPv6
      {"[::]", true},             {"[::1]", true},             {"[::2]", false},
      {"[ff00::]", true},         {"[ff02::1]", true},         {"[fc00::]", true},
      {"[fdff:ffff::1]", true},   {"[fe00::]", false},         {"[fe80::1]", true},
      {"[febf:ffff::]", true},    {"[fec0::1]", false},        {"[2001:db8::1]", false},
      // IPv4-mapped and -compatible: the IPv4 rule alone
      {"[::ffff:127.0.0.1]", true}, {"[::ffff:8.8.8.8]", false}, {"[::10.0.0.1]", true},
      {"[::8.8.8.8]", false},     {"[::ffff:0.0.0.0]", true},  {"[::ffff:0.0.0.1]", false},
      {"[0:0:0:0:1:ffff:127.0.0.1]", false},
      // 6to4
      {"[2002:c0a8:101::]", true}, {"[2002:808:808::1]", false},
      // NAT64 well-known prefix; the 32 bits in between are not examined
      {"[64:ff9b::10.0.0.1]", true}, {"[64:ff9b::8.8.8.8]", false},
      {"[64:ff9b:0:0:1234:5678:7f00:1]", true}, {"[64:ff9b:1::10.0.0.1]", false},
      // names
      {"localhost", true},        {"a.localhost", true},       {"a.home.arpa", true},
      {"home.arpa", false},       {"local", false},            {"example.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_destination(c.host), c.is_private) << c.host;
}

// Before setup installs a policy, the gate admits any public https host; installed, the
// policy applies and a second install changes nothing. Parse failures carry the parser's text.
TEST(BrandPolicy, GateBeforeAndAfterInstallation) {
  ScopedBrandGuardRecords before_setup;
  ASSERT_EQ(brand_net_policy(), nullptr);
  EXPECT_TRUE(brand_url_gate("https://anything.example.org/x"));
  EXPECT_EQ(brand_url_gate("https://127.0.0.1/").error(),
            "brand_net: private or loopback destination refused: 127.0.0.1");
  EXPECT_EQ(brand_url_gate("not a url").error(), "brand_net: bad url: invalid URL: missing scheme");
  EXPECT_TRUE(brand_url_gate("https://b:8/").has_value());
  auto bad_port = brand_url_gate("https://h:99999/");
  ASSERT_FALSE(bad_port);
  EXPECT_TRUE(bad_port.error().starts_with("brand_net: bad url: ")) << bad_port.error();

  ASSERT_TRUE(install_brand_net_policy(kShipped));
  EXPECT_EQ(brand_url_gate("https://anything.example.org/x").error(),
            "brand_net: host not allowed: anything.example.org");
  auto ok = brand_url_gate("https://Files.Example.Test/a/../b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->href(), "https://files.example.test/b");
  EXPECT_FALSE(install_brand_net_policy(kOpen));
  EXPECT_FALSE(brand_url_gate("https://anything.example.org/x"));
}

}  // namespace
}  // namespace dorv::app
