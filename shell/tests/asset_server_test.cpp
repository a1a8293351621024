/*
 * Tests the embedded-asset server. It covers how a request path becomes a table key, the fallback
 * chain that picks the served entry, media types by file extension, and the
 * Content-Security-Policy given to HTML pages. For those pages the script-src directive gets the
 * sha256 sources of the page's scripts appended. Two helpers rebuild the expected header on their
 * own: directives splits a policy, and hash_source computes a hash source with OpenSSL.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "dorv/config/context.hpp"
#include "dorv/shell/asset_server.hpp"

namespace dorv::shell {
namespace {

// This splits on ';' and strips leading blanks only, so "a; b" gives ["a", "b"]. Trailing blanks
// stay, and an empty item is kept as an empty string.
std::vector<std::string> directives(const std::string& policy) {
  std::vector<std::string> out;
  std::stringstream in(policy);
  std::string item;
  while (std::getline(in, item, ';')) {
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    out.push_back(item);
  }
  return out;
}

// A SHA-256 digest is 32 bytes and encodes to 44 base64 characters with padding, which fits the
// 64-byte buffer. EVP_EncodeBlock returns the length without its terminating NUL, and the result
// is quoted as a 'sha256-...' source.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// An empty path or "/" becomes /index.html, a query and fragment are dropped, %20 is decoded, and
// a trailing slash is trimmed. ".." is kept because the key only indexes the table.
TEST(AssetKey, NormalisesRequestPaths) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},          {"/", "/index.html"},
      {"/assets/app.js", "/assets/app.js"}, {"/assets/app.js?v=1#x", "/assets/app.js"},
      {"/a%20b.txt", "/a b.txt"},   {"/recorder-bar/", "/recorder-bar"},
      {"/../../etc/passwd", "/../../etc/passwd"},  // a table key, never a file-system path
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key_for_path(c.path), c.key) << c.path;
}

// The path is tried as it is, then with ".html" appended. A folder or an unknown route then falls
// back to /index.html, so the answer is always some entry of the table.
TEST(AssetServer, FallbackChain) {
  const auto& assets = dorv_embedded_assets();
  struct Case {
    const char* path;
    const char* served;
  } cases[] = {
      {"/", "/index.html"},
      {"/index", "/index.html"},                  // ".html" appended
      {"/nested/deep/page.txt", "/nested/deep/page.txt"},
      {"/settings/profile", "/index.html"},        // a route of the web app
      {"/assets", "/index.html"},                  // a folder is no file
      {"/../../etc/passwd", "/index.html"},        // never leaves the table
  };
  for (const auto& c : cases) {
    auto served = serve_asset(assets, c.path, "default-src 'self'");
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.served) << c.path;
  }
}

TEST(AssetServer, MediaTypes) {
  EXPECT_EQ(mime_type_for("/a.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/a.mjs"), "text/javascript");
  EXPECT_EQ(mime_type_for("/a.wasm"), "application/wasm");
  EXPECT_EQ(mime_type_for("/a.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/a.html"), "text/html");
  EXPECT_EQ(mime_type_for("/a.bin"), "application/octet-stream");
}

// The configured policy holds no hash sources, so any in the header come from the server. Every
// directive except script-src must come back unchanged, and script-src must end with
// page_hash_sources in order, each after one blank.
TEST(AssetServer, PolicyHeaderDiffersOnlyInScriptSrcWhichEndsWithTheHashSources) {
  const auto& assets = dorv_embedded_assets();
  const std::string configured = config::kContentSecurityPolicy;
  EXPECT_EQ(configured.find("'sha256-"), std::string::npos);
  auto served = serve_asset(assets, "/index.html", configured);
  ASSERT_TRUE(served && served->csp);
  EXPECT_EQ(served->mime_type, "text/html");

  auto want = directives(configured);
  auto got = directives(*served->csp);
  ASSERT_EQ(got.size(), want.size());
  std::vector<std::string> expected_sources;
  for (auto source : page_hash_sources(assets, "/index.html")) expected_sources.emplace_back(source);
  ASSERT_FALSE(expected_sources.empty());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!want[i].starts_with("script-src")) {
      EXPECT_EQ(got[i], want[i]);
      continue;
    }
    std::string suffix;
    for (const auto& s : expected_sources) suffix += " " + s;
    EXPECT_EQ(got[i], want[i] + suffix);
  }
  // Each hash source is the SHA-256 of the bytes a script request is served.
  auto probe = serve_asset(assets, "/assets/probe.js", configured);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->csp);
  auto bridge = serve_asset(assets, "/assets/bridge.js", configured);
  ASSERT_TRUE(bridge);
  // Each served script body, hashed here, must be one of the page's sources.
  for (const auto& served_script : {probe->body, bridge->body}) {
    EXPECT_NE(std::find(expected_sources.begin(), expected_sources.end(), hash_source(served_script)),
              expected_sources.end());
  }
}

// Sources are appended to an existing directive, or a new "; script-src ..." is added when it is
// absent. The name is matched exactly, so script-src-elem is left alone, and an empty source list
// leaves the policy unchanged.
TEST(AssetServer, AppendToDirective) {
  EXPECT_EQ(append_to_directive("default-src 'self'; script-src 'self'", "script-src", {"'a'", "'b'"}),
            "default-src 'self'; script-src 'self' 'a' 'b'");
  EXPECT_EQ(append_to_directive("default-src 'self'", "script-src", {"'a'"}), "default-src 'self'; script-src 'a'");
  EXPECT_EQ(append_to_directive("script-src-elem x; script-src y", "script-src", {"'a'"}),
            "script-src-elem x; script-src y 'a'");
  EXPECT_EQ(append_to_directive("a; b", "script-src", {}), "a; b");
}

}  // namespace
}  // namespace dorv::shell
