// The brand commands' network path against the brand host stand-in (HTTPS on loopback under
// public-looking names pinned to 127.0.0.1, with the real-shaped policy): redirect chains and
// their limits, refused hops that are never requested, headers across origins, statuses,
// stalls, the fetch cap, and where downloads land. Each test installs its own policy and
// client options for its own scope, so they run alone or many in one process.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "brand/brand_download.hpp"
#include "brand_server.hpp"
#include "commands/brand.hpp"
#include "dorv/common/base64.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using testing::BrandServer;

constexpr const char* kHost = "files.example.test";

// A temporary HOME whose user-dirs.dirs names a download folder.
struct DownloadHome {
  dorv::testing::TempDir home{"dorv-brand-home"};
  std::optional<dorv::testing::ScopedEnv> home_env;
  std::optional<dorv::testing::ScopedEnv> config_env;
  fs::path downloads;

  explicit DownloadHome(bool with_download_dir = true) {
    home_env.emplace("HOME", home.path().string());
    config_env.emplace("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directories(home.path() / ".config");
    downloads = home.path() / "Downloads";
    fs::create_directories(downloads);
    std::ofstream(home.path() / ".config/user-dirs.dirs")
        << (with_download_dir ? "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n" : "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(downloads)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct Env {
  testing::BrandRecordsScope records;
  BrandServer server{::dorv::build_tree::source_dir()};
  std::optional<dorv::testing::ScopedEnv> proxies[4];
  explicit Env(BrandNetOptions extra = {}) {
    const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"};
    for (int i = 0; i < 4; ++i) proxies[i].emplace(names[i], std::nullopt);
    auto options = server.options();
    options.download_limit = extra.download_limit;
    options.fetch_limit = extra.fetch_limit;
    options.save_limit = extra.save_limit;
    options.memory_body_cap = extra.memory_body_cap;
    testing::install_shipped_policy(server, std::move(options));
  }
};

CommandContext no_window() { return CommandContext{"brand_test", nullptr, "main"}; }

Result<Json> fetch(const std::string& url, json_read::SecretMap headers = {}) {
  return rt::block_on(commands::brand_fetch_bytes(no_window(), url, std::move(headers)));
}
Result<Json> download(const std::string& url, const std::string& name, json_read::SecretMap headers = {}) {
  return rt::block_on(commands::brand_download_url(no_window(), url, std::move(headers), name));
}

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// The header lines of a recorded request whose names are among `names`, in the order sent.
std::vector<std::pair<std::string, std::string>> lines_named(const Json& request, const std::set<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request["headers"]) {
    if (names.contains(h[0].get<std::string>())) out.emplace_back(h[0], h[1]);
  }
  return out;
}

std::string error_of(const Result<Json>& result) { return result ? "ok: " + result->dump().substr(0, 80) : result.error(); }

TEST(BrandNet, RedirectChainsOfEveryCodeStopAfterFive) {
  Env env;
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    auto five = fetch(env.server.https(kHost, fmt::format("/redirect/{}/5/bytes/10", code)));
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(*five, base64_encode(pattern(10)));
    auto before = env.server.paths().size();
    auto six = fetch(env.server.https(kHost, fmt::format("/redirect/{}/6/bytes/10", code)));
    EXPECT_EQ(error_of(six), "brand_net: request failed: redirect refused: brand_net: more than 5 redirects");
    // Six redirect answers were requested; the sixth redirect's target never was.
    auto paths = env.server.paths();
    ASSERT_EQ(paths.size() - before, 6u);
    EXPECT_EQ(paths.back(), fmt::format("/redirect/{}/1/bytes/10", code));
  }
}

TEST(BrandNet, RefusedOrBadLocationsAreNeverRequested) {
  Env env;
  const int port = env.server.https_port();
  struct Case {
    std::string location;
    std::string expected;
  };
  const Case cases[] = {
      {fmt::format("https://127.0.0.1:{}/never/1", port),
       "brand_net: request failed: redirect refused: brand_net: private or loopback destination refused: 127.0.0.1"},
      {fmt::format("https://localhost:{}/never/2", port),
       "brand_net: request failed: redirect refused: brand_net: private or loopback destination refused: localhost"},
      {env.server.http(kHost, "/never/3"),
       "brand_net: request failed: redirect refused: brand_net: plaintext http refused for files.example.test"},
      {env.server.https("other.example.test", "/never/4"),
       "brand_net: request failed: redirect refused: brand_net: host not allowed: other.example.test"},
      {"ftp://files.example.test/never/5",
       "brand_net: request failed: redirect refused: brand_net: scheme not allowed: ftp"},
      {"https://[::1/never/6", "brand_net: request failed: bad redirect location: invalid URL: unclosed IPv6 address"},
      {"https://xn--/never/7", "brand_net: request failed: bad redirect location: invalid URL: international host name refused by IDNA"},
  };
  for (const auto& c : cases) {
    // The location goes in the query percent-encoded by the URL parser where needed; encode
    // the characters that would end the query.
    std::string encoded;
    for (char ch : c.location) encoded += (ch == '&' || ch == '#' || ch == '%') ? fmt::format("%{:02X}", ch) : std::string(1, ch);
    auto answer = fetch(env.server.https(kHost, "/to?code=302&location=" + encoded));
    // (The parser's own descriptions may say more after the text.)
    EXPECT_TRUE(error_of(answer).starts_with(c.expected)) << c.location << ": " << error_of(answer);
  }
  for (const auto& path : env.server.paths()) EXPECT_FALSE(path.starts_with("/never")) << path;
  // A redirect status without a Location is the final answer (below 400: a success).
  auto body = fetch(env.server.https(kHost, "/status/301"));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, base64_encode(std::string_view("status 301")));
  // A relative Location resolves against the current URL; a listed wildcard host is followed.
  auto relative = fetch(env.server.https(kHost, "/to?code=307&location=../bytes/3"));
  ASSERT_TRUE(relative) << relative.error();
  auto listed = fetch(env.server.https(kHost, "/to?code=302&location=" + env.server.https("a.blob.example.test", "/bytes/4")));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, base64_encode(pattern(4)));
}

TEST(BrandNet, CredentialsStayWithTheirOrigin) {
  Env env;
  // (Proxy-* headers are refused before sending: see the brand_http framing test.)
  json_read::SecretMap headers{{"Authorization", "Bearer t0ken"}, {"Cookie", "s=1"}, {"X-Keep", "yes"}};
  auto same = fetch(env.server.https(kHost, "/to?code=302&location=/bytes/1"), headers);
  ASSERT_TRUE(same) << same.error();
  auto cross = fetch(env.server.https(kHost, "/to?code=302&location=" + env.server.https("a.blob.example.test", "/bytes/2")),
                     headers);
  ASSERT_TRUE(cross) << cross.error();
  auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  auto names = [](const Json& request) {
    std::set<std::string> out;
    for (const auto& h : request["headers"]) out.insert(h[0].get<std::string>());
    return out;
  };
  const std::set<std::string> secret{"Authorization", "Cookie"};
  for (int i : {0, 1, 2}) {
    for (const auto& name : secret) EXPECT_TRUE(names(requests[i]).contains(name)) << i << " " << name;
  }
  for (const auto& name : secret) EXPECT_FALSE(names(requests[3]).contains(name)) << name;
  EXPECT_TRUE(names(requests[3]).contains("X-Keep"));
  EXPECT_EQ(requests[3]["host"], fmt::format("a.blob.example.test:{}", env.server.https_port()));
}

TEST(BrandNet, HeaderLinesGoAsGivenOrAreRefusedUnsent) {
  Env env;
  auto sent = fetch(env.server.https(kHost, "/bytes/1"), {{"X-Case", "upper"}, {"x-case", "lower"}, {"X-Empty", ""}});
  ASSERT_TRUE(sent) << sent.error();
  auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(lines_named(requests[0], {"X-Case", "x-case", "X-Empty"}),
            (std::vector<std::pair<std::string, std::string>>{{"X-Case", "upper"}, {"X-Empty", ""}, {"x-case", "lower"}}));

  const std::pair<json_read::SecretMap, std::string> refused[] = {
      {{{"X-Bad", "a\r\nInjected: 1"}}, "brand_net: request failed: invalid header X-Bad"},
      {{{"X-Bad", "a\nb"}}, "brand_net: request failed: invalid header X-Bad"},
      {{{"X-Nul", std::string("a\0b", 3)}}, "brand_net: request failed: invalid header X-Nul"},
      {{{"Bad Name", "v"}}, "brand_net: request failed: invalid header Bad Name"},
      {{{"", "v"}}, "brand_net: request failed: invalid header "},
      {{{"X:Colon", "v"}}, "brand_net: request failed: invalid header X:Colon"},
  };
  for (const auto& [headers, text] : refused) {
    EXPECT_EQ(error_of(fetch(env.server.https(kHost, "/bytes/1"), headers)), text);
  }
  EXPECT_EQ(env.server.requests().size(), 1u);
}

// A value of only blanks goes as an empty value and replaces libcurl's own header of that
// name instead of removing it; a header set beyond what libcurl can send says so, unsent.
TEST(BrandNet, BlankValuesAndOversizedHeaderSets) {
  Env env;
  auto sent = fetch(env.server.https(kHost, "/bytes/1"), {{"Accept", "   "}, {"X-Tab", "\t"}});
  ASSERT_TRUE(sent) << sent.error();
  auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(lines_named(requests[0], {"Accept", "X-Tab"}),
            (std::vector<std::pair<std::string, std::string>>{{"Accept", ""}, {"X-Tab", ""}}));

  json_read::SecretMap huge;
  for (int i = 0; i < 40; ++i) huge[fmt::format("X-Big-{}", i)] = std::string(30'000, 'a');
  EXPECT_EQ(error_of(fetch(env.server.https(kHost, "/bytes/1"), huge)),
            "brand_net: request failed: the request headers are too large");
  EXPECT_EQ(env.server.requests().size(), 1u);
}

// "\" ends the authority for WHATWG but not for libcurl's own parser: the request goes to the
// host the policy judged, with the rest as its path.
TEST(BrandNet, OnlyOurSerializationReachesLibcurl) {
  Env env;
  auto answer = fetch(fmt::format("https://files.example.test:{}\\@127.0.0.1/x", env.server.https_port()));
  EXPECT_EQ(error_of(answer), "brand_net: HTTP 404");
  auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["host"], fmt::format("files.example.test:{}", env.server.https_port()));
  EXPECT_EQ(requests[0]["path"], "/@127.0.0.1/x");
}

TEST(BrandNet, DownloadStatusesAndFreeNames) {
  Env env;
  DownloadHome home;
  const fs::path d = home.downloads;
  EXPECT_EQ(*download(env.server.https(kHost, "/bytes/5"), "report.pdf"), (d / "report.pdf").string());
  EXPECT_EQ(*download(env.server.https(kHost, "/bytes/5"), "report.pdf"), (d / "report (1).pdf").string());
  EXPECT_EQ(*download(env.server.https(kHost, "/bytes/5"), "a/b\\report.pdf"), (d / "report (2).pdf").string());
  EXPECT_EQ(*download(env.server.https(kHost, "/bytes/1"), ".env"), (d / ".env").string());
  EXPECT_EQ(*download(env.server.https(kHost, "/bytes/1"), ".env"), (d / ".env (1)").string());
  EXPECT_EQ(*download(env.server.https(kHost, "/status/204"), "empty"), (d / "empty").string());
  EXPECT_EQ(*download(env.server.https(kHost, "/status/304"), "empty"), (d / "empty (1)").string());
  EXPECT_EQ(fs::file_size(d / "empty"), 0u);
  EXPECT_EQ(fs::file_size(d / "empty (1)"), 0u);
  {
    std::ifstream in(d / "report (1).pdf", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, pattern(5));
  }
  auto before = home.files();
  EXPECT_EQ(error_of(download(env.server.https(kHost, "/status/404"), "x")), "brand_net: HTTP 404");
  EXPECT_EQ(error_of(download(env.server.https(kHost, "/status/500"), "x")), "brand_net: HTTP 500");
  EXPECT_EQ(error_of(download(env.server.http(kHost, "/bytes/1"), "x")),
            "brand_net: plaintext http refused for files.example.test");
  EXPECT_EQ(home.files(), before);

  // Two downloads of one name at the same time land under two names.
  auto a = std::async(std::launch::async, [&] { return download(env.server.https(kHost, "/bytes/100000"), "same.bin"); });
  auto b = std::async(std::launch::async, [&] { return download(env.server.https(kHost, "/bytes/100000"), "same.bin"); });
  std::set<std::string> names{a.get().value().get<std::string>(), b.get().value().get<std::string>()};
  EXPECT_EQ(names, (std::set<std::string>{(d / "same.bin").string(), (d / "same (1).bin").string()}));
  EXPECT_EQ(fs::file_size(d / "same.bin"), 100000u);
  EXPECT_EQ(fs::file_size(d / "same (1).bin"), 100000u);
}

TEST(BrandNet, DownloadFolderProblems) {
  Env env;
  {
    DownloadHome home(false);
    EXPECT_EQ(error_of(download(env.server.https(kHost, "/bytes/1"), "x")),
              "brand_download_url: no downloads dir: the XDG download folder (XDG_DOWNLOAD_DIR) is not set");
    EXPECT_TRUE(env.server.requests().empty());
  }
  DownloadHome home;
  // N and its 999 numbered variants taken.
  for (int n = 0; n < 1000; ++n) std::ofstream(free_name_candidate(home.downloads, "taken.txt", n));
  EXPECT_EQ(error_of(download(env.server.https(kHost, "/bytes/1"), "taken.txt")),
            fmt::format("brand_download_url: no free name for \"taken.txt\" in {} after 1000 candidates",
                        home.downloads.string()));
  // The folder is not created when missing.
  fs::remove_all(home.downloads);
  EXPECT_EQ(error_of(download(env.server.https(kHost, "/bytes/1"), "x.txt")),
            fmt::format("brand_download_url: create {}: No such file or directory", (home.downloads / "x.txt").string()));
}

TEST(BrandNet, StallsEndAtTheLimitWithoutAPartialFile) {
  const auto limits_of = [](std::chrono::milliseconds limit) {
    BrandNetOptions limits;
    limits.download_limit = limit;
    limits.fetch_limit = limit;
    return limits;
  };
  // A run whose limit passed before the head of the stalled body had come (a slow TLS start on
  // a loaded machine) shows nothing about a stall in the body: run it again, with more time.
  for (auto [limit, attempt] = std::pair{std::chrono::milliseconds(1500), 0};; limit *= 2, ++attempt) {
    Env env(limits_of(limit));
    DownloadHome home;
    auto body = download(env.server.https(kHost, "/stall-body/1000"), "stall.bin");
    ASSERT_FALSE(body);
    if (attempt < 5 && body.error().starts_with("brand_net: request failed: ")) continue;
    EXPECT_TRUE(body.error().starts_with("brand_net: read body: Operation timed out")) << body.error();
    EXPECT_TRUE(home.files().empty());
    break;
  }
  Env env(limits_of(std::chrono::milliseconds(1500)));
  DownloadHome home;
  auto head = download(env.server.https(kHost, "/stall-head"), "stall.bin");
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().starts_with("brand_net: request failed: Operation timed out")) << head.error();
  auto cut = download(env.server.https(kHost, "/cut/1000"), "cut.bin");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("brand_net: read body: ")) << cut.error();
  EXPECT_TRUE(home.files().empty());
  auto fetched = fetch(env.server.https(kHost, "/redirect/302/2/stall-head"));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().starts_with("brand_net: request failed: Operation timed out")) << fetched.error();
}

TEST(BrandNet, FetchCapCountsContentLengthFirst) {
  Env env;
  const std::uint64_t cap = 104'857'600;
  auto at_cap = fetch(env.server.https(kHost, fmt::format("/bytes/{}", cap)));
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->get_ref<const std::string&>().size(), (cap + 2) / 3 * 4);
  EXPECT_EQ(error_of(fetch(env.server.https(kHost, fmt::format("/bytes/{}", cap + 1)))),
            "brand_net: read body: body exceeds the 104857600-byte limit");
}

TEST(BrandNet, FetchCapCountsBodiesWithoutALength) {
  BrandNetOptions small;
  small.memory_body_cap = 100'000;
  Env env(small);
  auto at_cap = fetch(env.server.https(kHost, "/bytes/100000?chunked"));
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(*at_cap, base64_encode(pattern(100'000)));
  EXPECT_EQ(error_of(fetch(env.server.https(kHost, "/bytes/100001?chunked"))),
            "brand_net: read body: body exceeds the 100000-byte limit");
  EXPECT_EQ(*fetch(env.server.https(kHost, "/status/204")), "");
}

TEST(BrandDownloadName, SanitizerCases) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b\\c.txt", "c.txt"},          {"dir/", "download"},            {"x:y*?.txt", "x_y__.txt"},
      {"a\"<>|b", "a____b"},            {"name. . .", "name"},          {"...", "download"},
      {"", "download"},                 {"CON.tar.gz", "CON_.tar.gz"},  {"com1", "com1_"},
      {"Nul", "Nul_"},                  {"con.txt", "con_.txt"},        {"lpt9.x", "lpt9_.x"},
      {"COM10.txt", "COM10.txt"},       {"console.txt", "console.txt"}, {"com0", "com0"},
      {"evil\u202Etxt.exe", "evil_txt.exe"},   {"a\u200Ab", "a\u200Ab"},      {"a\u2065b", "a\u2065b"},
      {"a\u0085b", "a_b"},              {"a\u009Fb\u00A0", "a_b\u00A0"}, {"\u061C\u180E\u200B\u200F", "____"},
      {"\u2060\u2064\u2066\u2069\uFEFF\u00AD", "______"}, {std::string("a\0b\x1f\x7f", 5), "a_b__"},
      {"caf\u00e9 menu .pdf", "caf\u00e9 menu .pdf"}, {" lead", " lead"}, {"tab\t", "tab_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_download_name(in), out) << in;
  EXPECT_EQ(free_name_candidate("/d", "archive.tar.gz", 1), fs::path("/d/archive.tar (1).gz"));
  EXPECT_EQ(free_name_candidate("/d", ".env", 2), fs::path("/d/.env (2)"));
  EXPECT_EQ(free_name_candidate("/d", "noext", 999), fs::path("/d/noext (999)"));
}

}  // namespace
}  // namespace dorv::app
