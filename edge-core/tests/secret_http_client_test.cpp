#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cookbook_kit_helpers.hpp"
#include "dorv/common/url.hpp"
#include "dorv/edge/secrets/secret_http_client.hpp"
#include "link_test_helpers.hpp"

namespace dorv::edge {
namespace {

namespace ip = boost::asio::ip;
using ws::cookbook::testing::ArchivePeer;
using ws::testing::TestCertificates;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

HttpGrant grant_with(std::optional<std::string> ca_pem) {
  HttpGrant grant;
  grant.origin = "https://api.test";
  grant.ca_pem = std::move(ca_pem);
  return grant;
}

struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
};

// One GET through a client built for `url_text` pinned to `addresses`; `send_to` replaces the
// URL after the build (what a confused caller could do) to show the pins still hold.
Outcome get(const std::string& url_text, const HttpGrant& grant, const CheckedAddressList& addresses,
            const std::optional<std::string>& send_to = std::nullopt) {
  auto url = Url::parse(url_text);
  EXPECT_TRUE(url.has_value());
  // Limits no handshake reaches, however slow the machine: these checks are about trust and
  // addresses, and a handshake that loads the system's roots can take seconds on a busy machine
  // under the address sanitizer.
  auto client = build_secret_http_client(*url, grant, addresses, SecretHttpLimits{.connect = std::chrono::minutes(5), .total = std::chrono::minutes(5)});
  EXPECT_TRUE(client.has_value()) << client.error();
  CURL* c = client->handle();
  curl_easy_setopt(c, CURLOPT_URL, send_to.value_or(url_text).c_str());
  Outcome outcome;
  outcome.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &outcome.status);
  return outcome;
}

ArchivePeer::Options script(const TestCertificates& certs) {
  ArchivePeer::Options options;
  options.script["/ok"] = Json{{"status", 204}};
  options.script["/moved"] = Json{{"status", 302}, {"location", "https://api.test/elsewhere"}};
  options.cert_file = certs.cert_file;
  options.key_file = certs.key_file;
  return options;
}

class SecretHttpClientTest : public ::testing::Test {
 protected:
  TestCertificates certs{"DNS:api.test"};
  TestCertificates unrelated{"DNS:api.test"};
  ArchivePeer server{script(certs)};
  CheckedAddressList loopback() const { return {{ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(server.port())}}; }
  std::string at(const std::string& path) const { return "https://API.test:" + std::to_string(server.port()) + path; }
};

TEST_F(SecretHttpClientTest, TrustsOnlyTheGrantsCertificate) {
  struct Row {
    const char* name;
    std::optional<std::string> ca_pem;
    CURLcode code;
    long status;
  };
  const std::vector<Row> rows = {
      {"the grant's CA", slurp(certs.ca_file), CURLE_OK, 204},
      // Same subject name, other key: the handshake fails.
      {"an unrelated CA", slurp(unrelated.ca_file), CURLE_PEER_FAILED_VERIFICATION, 0},
      // The system's roots do not know the test CA.
      {"no ca_pem", std::nullopt, CURLE_PEER_FAILED_VERIFICATION, 0},
  };
  for (const auto& row : rows) {
    const auto outcome = get(at("/ok"), grant_with(row.ca_pem), loopback());
    EXPECT_EQ(outcome.code, row.code) << row.name << ": " << curl_easy_strerror(outcome.code);
    EXPECT_EQ(outcome.status, row.status) << row.name;
  }
}

TEST_F(SecretHttpClientTest, ReportsThePeerAndNeverFollowsRedirects) {
  auto url = Url::parse(at("/moved"));
  auto client = build_secret_http_client(*url, grant_with(slurp(certs.ca_file)), loopback());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->peer(), std::nullopt);
  curl_easy_setopt(client->handle(), CURLOPT_URL, at("/moved").c_str());
  ASSERT_EQ(curl_easy_perform(client->handle()), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(client->handle(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 302);
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/moved"});
  EXPECT_EQ(client->peer(), loopback().front());
}

TEST_F(SecretHttpClientTest, ConnectsOnlyToCheckedAddresses) {
  const HttpGrant grant = grant_with(slurp(certs.ca_file));
  // A URL changed after the build to an address outside the list: the socket is refused
  // (without the check it would connect and fail the handshake on the host name instead).
  const CheckedAddressList other = {{ip::make_address("127.0.0.2"), static_cast<std::uint16_t>(server.port())}};
  EXPECT_EQ(get(at("/ok"), grant, other, "https://127.0.0.1:" + std::to_string(server.port()) + "/ok").code,
            CURLE_COULDNT_CONNECT);
  // The pin names the checked list only; a port that nobody listens on is a transport failure.
  const CheckedAddressList closed = {{ip::make_address("127.0.0.1"), 9}};
  EXPECT_EQ(get("https://api.test:9/ok", grant, closed).code, CURLE_COULDNT_CONNECT);
  // Plain http is never spoken.
  EXPECT_EQ(get(at("/ok"), grant, loopback(), "http://api.test:" + std::to_string(server.port()) + "/ok").code,
            CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_TRUE(server.requests().empty());
}

TEST(SecretHttpClient, BuildFailures) {
  const auto url = *Url::parse("https://api.test/");
  const CheckedAddressList list = {{ip::make_address("127.0.0.1"), 443}};
  struct Row {
    const char* name;
    std::optional<std::string> ca_pem;
  };
  const std::vector<Row> rows = {
      {"not PEM", "hello"},
      {"a PEM body that is not a certificate",
       "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n"},
      {"empty", ""},
  };
  for (const auto& row : rows) {
    auto client = build_secret_http_client(url, grant_with(row.ca_pem), list);
    ASSERT_FALSE(client.has_value()) << row.name;
    EXPECT_EQ(client.error(), kCouldNotInitializeExecutor) << row.name;
  }
  EXPECT_EQ(build_secret_http_client(*Url::parse("foo:/x"), grant_with(std::nullopt), list).error(),
            kMissingDestinationHost);
}

}  // namespace
}  // namespace dorv::edge
