// The common HTTPS client's general options against the loopback download host: a redirect
// that is not followed is the answer, an address pin keeps the host name that the
// certificate must match, and a stop from the head callback is the caller's.
#include <gtest/gtest.h>

#include "dorv/common/http_client.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/models/testing/model_host.hpp"
#include "model_test_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge {
namespace {

class HttpClient : public ::testing::Test {
 protected:
  http::Request request(const std::string& url) {
    http::Request r;
    r.url = url;
    r.ca_file = host.ca();
    return r;
  }
  dorv::testing::TempDir files;
  testing::ModelHost host{::dorv::build_tree::source_dir(), files.path()};
};

TEST_F(HttpClient, UnfollowedRedirectIsTheAnswer) {
  int heads = 0;
  std::string body;
  auto on_head = [&heads](const http::ResponseHead&) { return ++heads, true; };
  auto on_body = [&body](std::string_view bytes) { return body.append(bytes), true; };
  auto answer = http::perform(request(host.url("/redirect/1/files/x")), on_head, on_body);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("location"), "/files/x");
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(host.count("/files/x"), 0);
}

TEST_F(HttpClient, PinnedAddressStillVerifiesTheHostName) {
  testing::write_bytes(files.path() / "x", "pinned");
  const std::string port = std::to_string(host.port());
  // "localhost" is in the certificate; "models.invalid" is not.
  auto pinned = request("https://localhost:" + port + "/files/x");
  pinned.resolve = {"localhost:" + port + ":127.0.0.1"};
  std::string body;
  auto on_body = [&body](std::string_view bytes) { return body.append(bytes), true; };
  auto answer = http::perform(pinned, {}, on_body);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(body, "pinned");

  auto wrong_name = request("https://models.invalid:" + port + "/files/x");
  wrong_name.resolve = {"models.invalid:" + port + ":127.0.0.1"};
  auto refused = http::perform(wrong_name, {}, on_body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, http::Stage::Transport);
  EXPECT_NE(refused.error().message.find("models.invalid"), std::string::npos) << refused.error().message;
  EXPECT_EQ(host.count("/files/x"), 1);
}

TEST_F(HttpClient, StopFromTheHeadIsTheCallers) {
  auto on_head = [](const http::ResponseHead& head) { return head.status < 400; };
  auto answer = http::perform(request(host.url("/status/503")), on_head, {});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().stopped);
  EXPECT_EQ(answer.error().stage, http::Stage::Body);  // the final status had arrived

  auto plain = request("http://127.0.0.1:" + std::to_string(host.port()) + "/files/x");
  auto refused = http::perform(plain, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().stopped);
  EXPECT_EQ(refused.error().stage, http::Stage::Transport);
}

}  // namespace
}  // namespace dorv::edge
