// `brand_http` and `brand_http_bytes` against the brand host stand-in: methods, bodies sent as
// given, statuses as replies, lossy text against node's TextDecoder, the content type rule,
// limits and the order of refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "brand/brand_http.hpp"
#include "brand_server.hpp"
#include "commands/brand.hpp"
#include "dorv/common/ascii.hpp"
#include "dorv/common/base64.hpp"
#include "dorv/common/child_process.hpp"

namespace dorv::app {
namespace {

using testing::BrandTestEnv;

constexpr const char* kHost = "files.example.test";

CommandContext no_window() { return CommandContext{"brand_http", nullptr, "main"}; }

BrandHttpRequest request(const std::string& method, const std::string& url, json_read::SecretMap headers = {},
                         std::optional<std::string> body = std::nullopt) {
  return BrandHttpRequest{method, url, std::move(headers), std::move(body)};
}
Result<Json> http(BrandHttpRequest req) { return rt::block_on(commands::brand_http(no_window(), std::move(req))); }
Result<Json> http_bytes(BrandHttpRequest req) {
  return rt::block_on(commands::brand_http_bytes(no_window(), std::move(req)));
}

std::string reply_path(std::string_view body, const std::vector<std::string>& content_types = {}, int status = 200) {
  std::string path = "/reply?status=" + std::to_string(status) + "&body_b64=";
  for (char c : base64_encode(body)) path += c == '+' ? std::string("%2B") : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  for (const auto& type : content_types) {
    path += "&ct=";
    for (unsigned char c : type) path += fmt::format("%{:02X}", c);
  }
  return path;
}

// What a browser's TextDecoder makes of the bytes.
std::string node_text_decoder(std::string_view bytes) {
  ChildCommand command;
  command.program = "node";
  command.args = {"-e",
                  "process.stdout.write(new TextDecoder().decode(Buffer.from(process.argv[1], 'base64')))",
                  base64_encode(bytes)};
  command.stdout_mode = Stdio::Pipe;
  auto ran = run_child(command);
  if (!ran || !ran->status.success()) throw std::runtime_error("node TextDecoder failed");
  return ran->out;
}

const Json* header(const Json& entry, std::string_view name) {
  for (const auto& pair : entry["headers"]) {
    if (ascii_iequals(pair[0].get<std::string>(), name)) return &pair[1];
  }
  return nullptr;
}

TEST(BrandHttp, MethodsBodiesAndStatuses) {
  BrandTestEnv env;
  auto posted = http(request("post", env.server.https(kHost, "/status/201"), {{"X-One", "1"}}, "{\"a\":1}"));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->dump(), R"({"status":201,"body":"status 201"})");
  auto missing = http(request("GET", env.server.https(kHost, "/nothing")));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->dump(), R"({"status":404,"body":"no such path"})");
  // HEAD waits for no body although the answer announces one.
  auto head = http_bytes(request("head", env.server.https(kHost, "/bytes/5000")));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->dump(), R"({"status":200,"content_type":"application/octet-stream","body_b64":""})");
  auto extension = http(request("purge", env.server.https(kHost, "/status/200")));
  ASSERT_TRUE(extension) << extension.error();

  auto log = env.server.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(base64_decode(log[0]["body_b64"].get<std::string>()).value().size(), 7u);
  EXPECT_EQ(header(log[0], "Content-Type"), nullptr) << "no content type added to a body";
  EXPECT_EQ(header(log[0], "Expect"), nullptr) << "no 100-continue";
  EXPECT_EQ(*header(log[0], "X-One"), "1");
  EXPECT_EQ(log[2]["method"], "HEAD");
  EXPECT_EQ(log[3]["method"], "PURGE");
}

TEST(BrandHttp, RefusalsComeInOrderAndSendNothing) {
  BrandTestEnv env;
  struct Case {
    std::string method, url, error;
  };
  const std::vector<Case> cases = {
      {"", "not a url", "brand_net: bad url: "},
      {"", env.server.https(kHost, "/x"), "brand_net: bad method: invalid HTTP method"},
      {"GE T", env.server.https(kHost, "/x"), "brand_net: bad method: invalid HTTP method"},
      {"GET", "http://files.example.test/x", "brand_net: plaintext http refused for "},
      {"GET", env.server.https("elsewhere.example.test", "/x"), "brand_net: host not allowed: "},
  };
  for (const auto& c : cases) {
    auto answered = http(request(c.method, c.url));
    ASSERT_FALSE(answered) << c.url;
    EXPECT_TRUE(answered.error().starts_with(c.error)) << answered.error();
  }
  auto bad_header = http(request("GET", env.server.https(kHost, "/x"), {{"Bad Name", "v"}}));
  EXPECT_EQ(bad_header.error(), "brand_net: request failed: invalid header Bad Name");
  EXPECT_TRUE(env.server.requests().empty());

  // An extra member is read and has no effect.
  auto read = BrandHttpRequest::from_json(Json::parse(
      R"({"method":"get","url":"https://files.example.test/","timeout":1,"headers":{"A":"b"},"body":null})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->body);
}

// A page's header may not decide where the message ends or which virtual host answers: a
// POST whose "Content-Length: 0" hid a second request in its body would leave that request
// on a pooled connection for the next caller. Refused unsent, the header named; a control
// character in any value likewise; and the next request on the pool gets its own answer.
TEST(BrandHttp, FramingAndHostHeadersAreRefusedUnsent) {
  BrandTestEnv env;
  const std::string smuggled = "GET /status/299 HTTP/1.1\r\nHost: files.example.test\r\n\r\n";
  auto attempt = http(request("POST", env.server.https(kHost, "/status/200"), {{"Content-Length", "0"}}, smuggled));
  EXPECT_EQ(attempt.error(), "brand_net: request failed: header not allowed: Content-Length");
  auto next = http(request("GET", env.server.https(kHost, "/status/200")));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->dump(), R"({"status":200,"body":"status 200"})");

  const std::vector<std::pair<std::string, std::string>> reserved = {
      {"Host", "other.example.test"}, {"host", "127.0.0.1"},        {"CONTENT-LENGTH", "5"},
      {"Transfer-Encoding", "chunked"}, {"Connection", "close"},    {"Keep-Alive", "timeout=5"},
      {"TE", "trailers"},               {"Trailer", "X-T"},         {"Upgrade", "websocket"},
      {"Expect", "100-continue"},       {"Proxy-Authorization", "Basic eA=="}, {"proxy-connection", "x"},
  };
  for (const auto& [name, value] : reserved) {
    auto refused = http(request("POST", env.server.https(kHost, "/status/200"), {{name, value}}, "body"));
    EXPECT_EQ(refused.error(), "brand_net: request failed: header not allowed: " + name);
  }
  for (std::string value : {std::string("a\x01b"), std::string("a\x7f"), std::string("a\x1b[0m"), std::string("a\vb")}) {
    auto refused = http(request("GET", env.server.https(kHost, "/status/200"), {{"X-Value", value}}));
    EXPECT_EQ(refused.error(), "brand_net: request failed: invalid header X-Value") << Json(value).dump();
  }
  // A tab is part of a field value; names that only begin like a reserved one go out.
  auto allowed = http(request("GET", env.server.https(kHost, "/status/200"),
                              {{"X-Tab", "a\tb"}, {"Hostname", "h"}, {"Content-Lengthy", "1"}, {"Proxyish", "p"}}));
  ASSERT_TRUE(allowed) << allowed.error();
  auto log = env.server.requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& entry : log) EXPECT_NE(entry["path"], "/status/299") << "a smuggled request reached the server";
  EXPECT_EQ(*header(log[1], "X-Tab"), "a\tb");
  EXPECT_EQ(*header(log[1], "Hostname"), "h");
}

TEST(BrandHttp, LossyTextMatchesTextDecoderAndBytesStayExact) {
  BrandTestEnv env;
  // Broken UTF-8 of each kind: a lone byte, cut-short sequences, a surrogate, an overlong form.
  const std::string bytes = "ok \xff \xe2\x82 x \xf0\x9f\x98 \xed\xa0\x80 \xc0\xaf end \xe2\x82\xac";
  ASSERT_EQ(bytes.size(), 28u);
  auto text = http(request("GET", env.server.https(kHost, reply_path(bytes, {"text/plain"}, 500))));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ((*text)["status"], 500);
  EXPECT_EQ((*text)["body"].get<std::string>(), node_text_decoder(bytes));
  auto exact = http_bytes(request("GET", env.server.https(kHost, reply_path(bytes, {"text/plain"}))));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(base64_decode((*exact)["body_b64"].get<std::string>()).value(),
            std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

TEST(BrandHttp, ContentTypeOnlyWhenVisible) {
  BrandTestEnv env;
  struct Case {
    std::vector<std::string> sent;
    Json expected;
  };
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{""}, ""},
      {{"text/plain;\tcharset=utf-8"}, "text/plain;\tcharset=utf-8"},
      {{"text/\x80plain"}, nullptr},
      {{"a/b", "c/d"}, "a/b"},
  };
  for (const auto& c : cases) {
    auto answered = http_bytes(request("GET", env.server.https(kHost, reply_path("x", c.sent))));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ((*answered)["content_type"], c.expected) << c.expected.dump();
    EXPECT_EQ(answered->begin().key(), "status");
  }
}

TEST(BrandHttp, LimitsEndStalledAndOversizedBodies) {
  BrandTestEnv env;
  // A run whose limit passed before the head had come (a slow TLS start on a loaded machine)
  // shows nothing about a stall in the body: run it again, with more time.
  auto limit = std::chrono::milliseconds(1500);
  auto stalled = brand_http_exchange(request("GET", env.server.https(kHost, "/stall-body/1000")), limit, 104'857'600);
  for (int attempt = 0; attempt < 5 && !stalled && stalled.error().starts_with("brand_net: request failed: "); ++attempt) {
    limit *= 2;
    stalled = brand_http_exchange(request("GET", env.server.https(kHost, "/stall-body/1000")), limit, 104'857'600);
  }
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("brand_net: read body: ")) << stalled.error();
  auto capped = brand_http_exchange(request("GET", env.server.https(kHost, "/bytes/2000?chunked")),
                                    std::chrono::seconds(30), 1000);
  EXPECT_EQ(capped.error(), "brand_net: read body: body exceeds the 1000-byte limit");
  auto exact = brand_http_exchange(request("GET", env.server.https(kHost, "/bytes/1000")), std::chrono::seconds(30), 1000);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 1000u);
}

}  // namespace
}  // namespace dorv::app
