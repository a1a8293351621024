/*
 * Tests the destination guard for secrets: an address classification table, then
 * resolve_checked_destination with a scripted resolver and with the system resolver. Literal IP
 * hosts are judged without a lookup. A name is resolved once, and the whole answer is accepted or
 * refused. Every accepted address takes the URL's port, and private addresses need allow_private.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "dorv/common/runtime.hpp"
#include "dorv/common/url.hpp"
#include "dorv/edge/secrets/destination_guard.hpp"

namespace dorv::edge {
namespace {

namespace ip = boost::asio::ip;

TEST(SecretGuard, GlobalAddressBoundaries) {
  struct Row {
    const char* address;
    bool global;
  };
  // The edges of every refused range, and the first address past each.
  const std::vector<Row> rows = {
      {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
      {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false},
      {"11.0.0.0", true},         {"100.63.255.255", true},   {"100.64.0.0", false},
      {"100.127.255.255", false}, {"100.128.0.0", true},      {"126.255.255.255", true},
      {"127.0.0.1", false},       {"127.255.255.255", false}, {"128.0.0.0", true},
      {"169.253.255.255", true},  {"169.254.0.0", false},     {"169.254.255.255", false},
      {"169.255.0.0", true},      {"172.15.255.255", true},   {"172.16.0.0", false},
      {"172.31.255.255", false},  {"172.32.0.0", true},       {"191.255.255.255", true},
      {"192.0.0.0", false},       {"192.0.0.255", false},     {"192.0.1.0", true},
      {"192.0.2.0", false},       {"192.0.2.255", false},     {"192.0.3.0", true},
      {"192.88.98.255", true},    {"192.88.99.0", false},     {"192.88.99.255", false},
      {"192.88.100.0", true},     {"192.167.255.255", true},  {"192.168.0.0", false},
      {"192.168.255.255", false}, {"192.169.0.0", true},      {"198.17.255.255", true},
      {"198.18.0.0", false},      {"198.19.255.255", false},  {"198.20.0.0", true},
      {"198.51.99.255", true},    {"198.51.100.0", false},    {"198.51.100.255", false},
      {"198.51.101.0", true},     {"203.0.112.255", true},    {"203.0.113.0", false},
      {"203.0.113.255", false},   {"203.0.114.0", true},      {"223.255.255.255", true},
      {"224.0.0.0", false},       {"239.255.255.255", false}, {"240.0.0.1", false},
      {"255.255.255.255", false}, {"8.8.8.8", true},
      // IPv4-mapped: judged as the IPv4 address.
      {"::ffff:8.8.8.8", true},   {"::ffff:127.0.0.1", false}, {"::ffff:10.1.2.3", false},
      // IPv6: only 2000::/3 minus the special blocks.
      {"::", false},              {"::1", false},             {"::8.8.8.8", false},
      {"1fff:ffff::1", false},    {"2000::", true},           {"2001::", false},
      {"2001:1ff:ffff::1", false}, {"2001:200::", true},      {"2001:db7:ffff::1", true},
      {"2001:db8::1", false},     {"2001:db8:ffff::1", false}, {"2001:db9::", true},
      {"2001:4860:4860::8888", true}, {"2002::", false},      {"2002:ffff::1", false},
      {"2003::", true},           {"3ffe:ffff::1", true},     {"3fff::", false},
      {"3fff:0fff:ffff::1", false}, {"3fff:1000::", true},    {"3fff:ffff::1", true},
      {"4000::", false},          {"64:ff9b::8.8.8.8", false}, {"fc00::1", false},
      {"fd12:3456::1", false},    {"192.0.0.9", false},       {"192.0.0.10", false},
      {"2001:0:1::1", false},     {"3fff:fff::1", false},     {"64:ff9b::1", false},    {"fe80::1", false},         {"ff02::1", false},
  };
  // make_address parses both families, so the same is_global_address call covers the IPv4, IPv6
  // and mapped rows alike.
  for (const auto& row : rows) {
    EXPECT_EQ(is_global_address(ip::make_address(row.address)), row.global) << row.address;
  }
}

// Parses a URL and records a test failure when it does not parse.
Url url(const char* text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

// Builds a list of addresses that all carry one port; the expected lists pass the URL's port
// explicitly.
CheckedAddressList addresses(const std::vector<const char*>& texts, std::uint16_t port = 0) {
  CheckedAddressList list;
  for (const char* text : texts) list.push_back({ip::make_address(text), port});
  return list;
}

// A resolver that answers a fixed list and counts its calls.
struct ScriptedResolver {
  Result<CheckedAddressList> answer;
  // The counters sit behind shared pointers, so the copies captured in each resolver function
  // update the same values that the test reads afterwards.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::string> asked = std::make_shared<std::string>();
  DestinationResolver fn() const {
    // Returns the scripted answer unchanged and records the host and port it was asked for.
    return [answer = answer, calls = calls, asked = asked](const std::string& host, std::uint16_t port) {
      ++*calls;
      *asked = host + ":" + std::to_string(port);
      return answer;
    };
  }
};

Result<CheckedAddressList> resolve(const char* text, bool allow_private, const ScriptedResolver& resolver) {
  // Runs the asynchronous check to completion, with the scripted resolver in place of the system
  // one.
  return rt::block_on(resolve_checked_destination(url(text), allow_private, resolver.fn()));
}

TEST(SecretGuard, LiteralHostsAreNotResolved) {
  // Any call would return this error, and the call count at the end must stay zero.
  ScriptedResolver resolver{Err("must not be asked")};
  struct Row {
    const char* url;
    bool allow_private;
    Result<CheckedAddressList> expected;
  };
  // An https URL with no port gets 443. Loopback literals are refused without allow_private and
  // pass with their explicit port when it is given.
  const std::vector<Row> rows = {
      {"https://8.8.8.8/x", false, addresses({"8.8.8.8"}, 443)},
      {"https://8.8.8.8:8443/x", false, addresses({"8.8.8.8"}, 8443)},
      {"https://[2001:4860::1]/", false, addresses({"2001:4860::1"}, 443)},
      {"https://127.0.0.1:9/", false, Err(std::string(kPrivateDestinationNeedsGrant))},
      {"https://127.0.0.1:9/", true, addresses({"127.0.0.1"}, 9)},
      {"https://[::1]:9/", false, Err(std::string(kPrivateDestinationNeedsGrant))},
      {"https://[::1]:9/", true, addresses({"::1"}, 9)},
      // The URL parser reads the standard's IPv4 spellings: 0x7f.1 is 127.0.0.1.
      {"https://0x7f.1/", false, Err(std::string(kPrivateDestinationNeedsGrant))},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(resolve(row.url, row.allow_private, resolver), row.expected) << row.url;
  }
  // No literal host reached the resolver, including the hexadecimal spelling.
  EXPECT_EQ(*resolver.calls, 0);
}

TEST(SecretGuard, ResolvedNamesAreCheckedAsAWhole) {
  const auto list_of = [](std::size_t n, const char* text) {
    CheckedAddressList list;
    // Every entry carries port 1, so the expected lists show the guard replacing it with the URL's
    // 8443.
    for (std::size_t i = 0; i < n; ++i) list.push_back({ip::make_address(text), 1});
    return list;
  };
  struct Row {
    const char* name;
    Result<CheckedAddressList> answer;
    bool allow_private;
    Result<CheckedAddressList> expected;
  };
  // A resolver error maps to one fixed text, not the resolver's own. An answer with no addresses
  // or with more than 32 is refused, and a single private address refuses the whole list unless
  // allow_private is set.
  const std::vector<Row> rows = {
      {"failure", Err("Name or service not known"), true, Err(std::string(kCouldNotResolveDestination))},
      {"empty answer", CheckedAddressList{}, true, Err(std::string(kNoUsableAddressSet))},
      {"33 addresses", list_of(33, "8.8.8.8"), true, Err(std::string(kNoUsableAddressSet))},
      // Order and duplicates kept; every address carries the URL's port, not the resolver's.
      {"32 addresses", list_of(32, "8.8.8.8"), false, [] {
         CheckedAddressList list(32, {ip::make_address("8.8.8.8"), 8443});
         return list;
       }()},
      {"mixed public and private", addresses({"8.8.8.8", "10.0.0.1"}), false,
       Err(std::string(kPrivateDestinationNeedsGrant))},
      {"mixed with allow_private", addresses({"8.8.8.8", "10.0.0.1", "8.8.8.8"}), true,
       addresses({"8.8.8.8", "10.0.0.1", "8.8.8.8"}, 8443)},
      {"private only", addresses({"127.0.0.1"}), false, Err(std::string(kPrivateDestinationNeedsGrant))},
      {"mapped private", addresses({"::ffff:192.168.1.1"}), false, Err(std::string(kPrivateDestinationNeedsGrant))},
      {"public v4 and v6", addresses({"2001:4860::8888", "8.8.4.4"}), false,
       addresses({"2001:4860::8888", "8.8.4.4"}, 8443)},
  };
  for (const auto& row : rows) {
    ScriptedResolver resolver{row.answer};
    // Each row resolves the same mixed-case host exactly once.
    EXPECT_EQ(resolve("https://API.Test:8443/v1", row.allow_private, resolver), row.expected) << row.name;
    EXPECT_EQ(*resolver.calls, 1) << row.name;
    EXPECT_EQ(*resolver.asked, "api.test:8443") << row.name;  // lower-cased by the URL parser
  }
}

TEST(SecretGuard, DefaultPortAndMissingParts) {
  ScriptedResolver resolver{addresses({"8.8.8.8"})};
  // An https URL with no port uses 443 both for the lookup and in the answer.
  EXPECT_EQ(resolve("https://api.test/", false, resolver), addresses({"8.8.8.8"}, 443));
  EXPECT_EQ(*resolver.asked, "api.test:443");
  // A scheme without a default port and no explicit one.
  EXPECT_EQ(resolve("foo://api.test/", false, resolver), Err(std::string(kMissingDestinationPort)));
  // A URL with no authority has no host and gets its own error.
  EXPECT_EQ(resolve("foo:/no-host", false, resolver), Err(std::string(kMissingDestinationHost)));
}

TEST(SecretGuard, SystemResolverAnswersLoopbackNames) {
  // "localhost" is answered from /etc/hosts: no traffic leaves the machine.
  auto answer = rt::block_on(resolve_checked_destination(url("https://localhost:4443/"), true));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_FALSE(answer->empty());
  for (const auto& address : *answer) {
    EXPECT_TRUE(address.ip.is_loopback()) << address.ip.to_string();
    EXPECT_EQ(address.port, 4443);
  }
  // The same name without the grant is refused, since all of its addresses are loopback.
  EXPECT_EQ(rt::block_on(resolve_checked_destination(url("https://localhost:4443/"), false)),
            Err(std::string(kPrivateDestinationNeedsGrant)));
}

}  // namespace
}  // namespace dorv::edge
