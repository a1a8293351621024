// The brand benchmarks' HTTPS host (bench/brand_bench_server.mjs, with a test CA), and the
// brand network layer pointed at it: only files.example.test allowed, pinned to 127.0.0.1.
// Header only: the brand benchmarks link the application's library, the bench helper does not.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "bench_helpers.hpp"
#include "brand/brand_net.hpp"
#include "brand/brand_policy.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::bench {

struct BrandBenchHost {
  AnnouncedServer server;
  int port = 0;
  std::string ca;  // the CA file the host's certificate chains to

  std::string url(const std::string& path) const {
    return "https://files.example.test:" + std::to_string(port) + path;
  }
};

// Starts the host with a file of `file_size` bytes at /file (and its /sink) in `work`, and
// sets the brand network policy and options for it.
inline Result<BrandBenchHost> start_brand_bench_host(const std::filesystem::path& work, const std::string& file_size) {
  auto server =
      start_announced_server("node", {::dorv::build_tree::source_dir() + "/bench/brand_bench_server.mjs", work.string(), file_size});
  if (!server) return Err(server.error());
  BrandBenchHost host{std::move(*server)};
  host.port = host.server.hello["port"].get<int>();
  host.ca = host.server.hello["ca"].get<std::string>();

  app::install_brand_net_policy(app::BrandNetPolicy{{app::Exact{"files.example.test"}}, false});
  app::BrandNetOptions options;
  options.ca_file = host.ca;
  options.resolve = {"files.example.test:" + std::to_string(host.port) + ":127.0.0.1"};
  app::set_brand_net_options(options);
  return host;
}

}  // namespace dorv::bench
