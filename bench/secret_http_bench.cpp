// Authenticated HTTPS executor: N sequential `execute_secret_http_request` calls (a native
// alias, bearer auth) against bench/secret_https_server.mjs, beside one `curl -K` run of N
// URLs with the same header, --cacert, --resolve and --no-sessionid (a fresh connection and
// handshake per request, as the executor makes). Alternating rounds, medians; also the native
// field read alone, so that the executor's own cost is the whole minus the read.
//
// The native read goes through the reader seam with a keychain stand-in (libsecret, one entry
// holding the compact JSON of the values), the same keychain work the vault's reader does.
//
//   bench_secret_http [requests=200] [rounds=5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/edge/secrets/http_executor.hpp"
#include "dorv/edge/secrets/keychain.hpp"
#include "bench_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace {

namespace edge = dorv::edge;
using namespace dorv::bench;  // Clock, seconds_of, median, status_kib, start_announced_server
using dorv::Json;

const std::string kService = "dorv.bench.secret-http";
const std::string kAccount = "native_secret." + std::string(32, 'e');

// The keychain stand-in of the native vault's reader: one entry, a JSON object of values.
edge::NativeSecretReader keychain_reader() {
  return [](std::filesystem::path, std::string, std::string field) -> dorv::rt::Task<dorv::Result<std::string>> {
    auto read = [field] () -> dorv::Result<std::string> {
      auto text = edge::keychain_read(kService, kAccount);
      if (!text || !*text) return dorv::Err(std::string("native vault unavailable; unlock or configure the OS keychain"));
      auto values = dorv::parse_json(**text);
      if (!values || !values->is_object() || !values->contains(field)) {
        return dorv::Err(std::string("native secret contains invalid data"));
      }
      return (*values)[field].get<std::string>();
    };
    co_return co_await dorv::rt::run_blocking(std::move(read));
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::stoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;

  dorv::testing::TempDir work{"dorv-bench-secret-http"};
  auto server = start_announced_server("node", {::dorv::build_tree::source_dir() + "/bench/secret_https_server.mjs",
                                                work.path().string()});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  Json& hello = server->hello;
  const int port = hello["port"].get<int>();
  const std::string ca_file = hello["ca"].get<std::string>();
  std::ifstream ca_in(ca_file);
  const std::string ca_pem((std::istreambuf_iterator<char>(ca_in)), std::istreambuf_iterator<char>());
  const std::string origin = "https://api.test:" + std::to_string(port);
  const std::string token = "bench-token-0123456789abcdef";

  if (auto stored = edge::keychain_store(kService, kAccount, R"({"token":")" + token + R"("})"); !stored) {
    std::fprintf(stderr, "keychain: %s (run inside the test session)\n", stored.error().c_str());
    return 1;
  }
  auto alias = edge::SecretAlias::from_json(Json{
      {"alias", "api"}, {"provider", "native"}, {"locator", "native://" + std::string(32, 'e')}, {"fields", {"token"}},
      {"usages", {{{"kind", "http"}, {"origin", origin}, {"methods", {"GET"}}, {"paths", {"/ok"}},
                   {"auth", {{"mode", "bearer"}, {"field", "token"}}}, {"allow_private", true},
                   {"allowed_headers", Json::array()}, {"ca_pem", ca_pem}}}}});
  auto install = [](edge::SecretAlias a) -> dorv::rt::Task<void> {
    auto& catalog = edge::edge_secret_catalog();
    auto guard = co_await catalog.lock.lock();
    catalog.aliases = {std::move(a)};
  };
  dorv::rt::block_on(install(std::move(*alias)));

  edge::SecretProviderContext context;
  context.data_dir = work.path();
  context.read_native = keychain_reader();
  edge::SecretHttpExecutorOptions options;
  options.resolve = [](const std::string&, std::uint16_t p) -> dorv::Result<edge::CheckedAddressList> {
    return edge::CheckedAddressList{{boost::asio::ip::make_address("127.0.0.1"), p}};
  };
  const Json arguments = {{"reference", "secret://api/token"}, {"url", origin + "/ok"}};

  // curl's config: one URL per request, the same header.
  const auto config = work.path() / "curl.cfg";
  {
    std::ofstream out(config);
    out << "header = \"authorization: Bearer " << token << "\"\n";
    for (int i = 0; i < requests; ++i) out << "url = \"" << origin << "/ok\"\noutput = \"/dev/null\"\n";
  }
  const std::string curl = "curl -sS -K " + config.string() + " --cacert " + ca_file + " --resolve api.test:" +
                           std::to_string(port) + ":127.0.0.1 --no-sessionid --http1.1";

  std::vector<double> ours, theirs, reads;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      auto result = dorv::rt::block_on(edge::execute_secret_http_request(context, arguments, options));
      if (!result || (*result)["isError"].get<bool>()) {
        std::fprintf(stderr, "execution failed: %s\n", result ? result->dump().c_str() : result.error().c_str());
        return 1;
      }
    }
    ours.push_back(seconds_of(start) / requests);

    start = Clock::now();
    if (std::system(curl.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs.push_back(seconds_of(start) / requests);

    start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      auto value = dorv::rt::block_on(context.read_native(work.path(), "native://", "token"));
      if (!value) return 1;
    }
    reads.push_back(seconds_of(start) / requests);
  }
  edge::keychain_delete(kService, kAccount);

  const double whole = median(ours), read = median(reads), base = median(theirs);
  std::printf("requests per round: %d, rounds: %d\n", requests, rounds);
  std::printf("executor: %.3f ms/request (native read %.3f ms; without it %.3f ms)\n", whole * 1e3, read * 1e3,
              (whole - read) * 1e3);
  std::printf("curl -K: %.3f ms/request\n", base * 1e3);
  std::printf("ratio without the read: %.2f (goal <= 1.2); whole ratio: %.2f\n", (whole - read) / base, whole / base);
  server->child.kill_and_reap();
  return 0;
}
