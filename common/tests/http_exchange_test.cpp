// `http::exchange` against python's http.server on loopback: status and body, the body cap
// (exactly the cap passes), redirects answered rather than followed, and a failure before any
// status.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "dorv/common/child_process.hpp"
#include "dorv/common/http_client.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"

namespace dorv {
namespace {

// python's http.server serving `dir` on a free loopback port.
class FileServer {
 public:
  explicit FileServer(const std::filesystem::path& dir) {
    ChildCommand command;
    command.program = "/usr/bin/python3";
    command.args = {"-c",
                    "import http.server, functools, sys\n"
                    "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
                    "s = http.server.HTTPServer(('127.0.0.1', 0), h)\n"
                    "print(s.server_address[1], flush=True)\n"
                    "s.serve_forever()\n",
                    dir.string()};
    command.stdout_mode = Stdio::Pipe;
    auto child = spawn_child(command);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (!child) return;
    child_.emplace(std::move(*child));
    FILE* out = fdopen(child_->stdout_pipe().release(), "r");
    if (std::fscanf(out, "%d", &port_) != 1) port_ = 0;
    std::fclose(out);
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}/{}", port_, path); }

 private:
  std::optional<Child> child_;
  int port_ = 0;
};

TEST(HttpExchange, StatusBodyCapAndFailures) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "ten.txt") << "0123456789";
  std::filesystem::create_directory(dir.path() / "folder");
  FileServer server(dir.path());

  http::Request request;
  request.https_only = false;
  request.url = server.url("ten.txt");
  auto exact = http::exchange(request, 10);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body, "0123456789");
  EXPECT_FALSE(exact->body_error);

  auto over = http::exchange(request, 9);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 200);
  EXPECT_EQ(over->body_error, "the response body is over 9 bytes");

  request.url = server.url("missing");
  auto missing = http::exchange(request);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // The server redirects "folder" to "folder/": the redirect is the answer.
  request.url = server.url("folder");
  auto redirect = http::exchange(request);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);

  request.url = "http://127.0.0.1:1/";
  auto refused = http::exchange(request);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("connect"), std::string::npos) << refused.error();
}

// A value that would end its header line (a token read from elsewhere) fails before anything
// is sent, and the failure names the header without quoting the value.
TEST(HttpExchange, ControlCharactersInHeaderValuesAreRefusedUnsent) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "ok.txt") << "ok";
  FileServer server(dir.path());
  http::Request request;
  request.https_only = false;
  request.url = server.url("ok.txt");
  for (std::string value : {std::string("t\r\nX-Injected: yes"), std::string("t\n"), std::string("t\0u", 3),
                            std::string("t\x1b"), std::string("t\x7f")}) {
    request.headers = {"Authorization: Bearer " + value};
    auto refused = http::exchange(request);
    ASSERT_FALSE(refused) << Json(value).dump();
    EXPECT_EQ(refused.error(), "the request header Authorization holds a control character");
  }
  request.headers = {"Authorization: Bearer a\tb"};
  EXPECT_TRUE(http::exchange(request));
}

}  // namespace
}  // namespace dorv
