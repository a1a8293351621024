// Fetching the ACP registry from a loopback HTTPS stand-in: success, error statuses, redirects
// within and beyond the limit, stalled, endless and malformed answers, and the process-wide cache.
#include <gtest/gtest.h>

#include <chrono>

#include "dorv/edge/acp/catalog/registry.hpp"
#include "dorv/edge/acp/catalog/testing/package_registries.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::acp {
namespace {

using namespace std::chrono_literals;

// The default network asks for this path: DecodesTheDocument counts one request for it. A base
// such as "/status/404/acp" is followed by "/registry/v1/latest/registry.json", as the count in
// ProcessWideCacheKeepsAnError shows.
constexpr std::string_view kRegistryFile = "/acp/registry/v1/latest/registry.json";
constexpr std::string_view kDocument =
    R"({"version":"1.0.0","agents":[{"id":"claude-acp","name":"Claude Code","version":"0.7.1",)"
    R"("description":"ACP wrapper","icon":"https://icons/claude.svg"}]})";

class AcpRegistryFetch : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each test starts with this document in place and
  // its request counts at zero.
  void SetUp() override { registries.put(kRegistryFile, kDocument); }
  testing::PackageRegistries registries{::dorv::build_tree::source_dir()};
};

TEST_F(AcpRegistryFetch, DecodesTheDocument) {
  auto agents = download_acp_registry(registries.network());
  ASSERT_TRUE(agents) << agents.error();
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ(agents->front().version, "0.7.1");
  EXPECT_EQ(agents->front().icon, "https://icons/claude.svg");
  EXPECT_EQ(registries.count(kRegistryFile), 1);
}

TEST_F(AcpRegistryFetch, FailuresAreTexts) {
  registries.put("/bad/registry/v1/latest/registry.json", R"({"agents":[{"id":"a"}]})");
  registries.put("/trailing/registry/v1/latest/registry.json", R"({"agents":[]} [])");
  registries.put("/html/registry/v1/latest/registry.json", "<html>maintenance</html>");
  struct Case {
    std::string base;
    std::string expected;  // the error's beginning
  };
  // Failures from the transfer carry no prefix. Failures that happen while the body is read or
  // decoded begin with "decode the ACP registry: ". "/bad" stops at column 21, the brace that
  // closes the entry without a name. "/trailing" stops at column 15, the "[" after the space. The
  // body limit of 16777216 bytes is 16 MiB.
  const Case cases[] = {
      {"/status/404/acp", "the ACP registry answered 404"},
      {"/status/500/acp", "the ACP registry answered 500"},
      {"/missing", "the ACP registry answered 404"},
      {"/bad", "decode the ACP registry: missing field `name` at line 1 column 21"},
      {"/trailing", "decode the ACP registry: trailing characters at line 1 column 15"},
      {"/html", "decode the ACP registry: expected value at line 1 column 1"},
      {"/loop/acp", "Maximum (5) redirects followed"},
      {"/redirect/6/acp", "Maximum (5) redirects followed"},
      {"/endless", "decode the ACP registry: the response body is over 16777216 bytes"},
  };
  for (const auto& c : cases) {
    auto agents = download_acp_registry(registries.network(c.base));
    ASSERT_FALSE(agents) << c.base;
    EXPECT_TRUE(agents.error().starts_with(c.expected)) << c.base << ": " << agents.error();
  }
  // Five redirects are followed.
  auto redirected = download_acp_registry(registries.network("/redirect/5/acp"));
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(redirected->size(), 1u);
}

// Both calls use a one-second read limit. A stall after the headers fails inside the body read and
// so carries the decode prefix. A stall before the headers ("/stall-head") carries no prefix. The
// 30-second bound on both calls together shows that each one ended at the read limit.
TEST_F(AcpRegistryFetch, StalledAnswersEndAtTheReadLimit) {
  auto network = registries.network("/stall/20/acp");
  network.read_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto agents = download_acp_registry(network);
  ASSERT_FALSE(agents);
  EXPECT_EQ(agents.error(), "decode the ACP registry: no data received for 1 s");

  network.acp_registry_base = registries.url("/stall-head/acp");
  auto silent = download_acp_registry(network);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "no data received for 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(AcpRegistryFetch, PlainHttpAndUnknownAuthoritiesAreRefused) {
  auto untrusted = registries.network();
  untrusted.ca_file.reset();  // the system's roots do not know the test's CA
  EXPECT_FALSE(download_acp_registry(untrusted));
  auto plain = registries.network();
  plain.acp_registry_base = "http://127.0.0.1:1";
  auto refused = download_acp_registry(plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(registries.total(), 0);
}

TEST_F(AcpRegistryFetch, ProcessWideCacheAsksOnce) {
  testing::ScopedCatalogNetwork network{registries.network()};  // and an empty cache
  auto first = fetch_acp_registry();
  ASSERT_TRUE(first) << first.error();
  // A changed document is not fetched again within the hour.
  registries.put(kRegistryFile, R"({"agents":[]})");
  auto second = fetch_acp_registry();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(registries.count(kRegistryFile), 1);
}

// The 404 is cached as well: two calls give the same error from a single request.
TEST(AcpRegistryFetchErrors, ProcessWideCacheKeepsAnError) {
  testing::PackageRegistries registries{::dorv::build_tree::source_dir()};
  testing::ScopedCatalogNetwork network{registries.network("/status/404/acp")};  // and an empty cache
  for (int call = 0; call < 2; ++call) {
    auto agents = fetch_acp_registry();
    ASSERT_FALSE(agents);
    EXPECT_EQ(agents.error(), "the ACP registry answered 404");
  }
  EXPECT_EQ(registries.count("/status/404/acp/registry/v1/latest/registry.json"), 1);
}

}  // namespace
}  // namespace dorv::edge::acp
