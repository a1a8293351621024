// Brand upload throughput: `brand_upload` of a picked file to a Node HTTPS sink
// (bench/brand_bench_server.mjs, POST /sink, test CA) beside `curl -sS -F f=@… --cacert …`,
// same sink, alternating, median of 5 rounds each; and the peak RSS growth of our process
// over all rounds (the file is read in pieces while it is sent, so it should stay small).
//
//   bench_brand_upload [size_mib=200] [rounds=5]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "brand/brand_net.hpp"
#include "brand/brand_policy.hpp"
#include "commands/brand.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "brand_bench_host.hpp"

namespace fs = std::filesystem;
namespace app = dorv::app;
using namespace dorv::bench;  // Clock, seconds_of, median, status_kib, start_brand_bench_host

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 200;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::uint64_t size = size_mib * 1024 * 1024;

  dorv::testing::TempDir work{"dorv-bench-upload"};
  auto host = start_brand_bench_host(work.path(), "1");
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().c_str());
    return 1;
  }
  const int port = host->port;
  const std::string ca = host->ca;
  const std::string url = host->url("/sink");

  // Random bytes, so nothing on the way can shortcut them.
  const fs::path file = fs::canonical(work.path()) / "upload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, size - written)));
    }
  }
  auto registry = std::make_shared<app::PickedPaths>();
  if (!app::pick_registry_register(*registry, file)) return 1;
  const dorv::Json req_json = {{"url", url},
                               {"files", dorv::Json::array({{{"field", "f"}, {"filename", "upload.bin"},
                                                             {"path", file.string()}}})}};

  const long rss_before = status_kib("VmRSS");
  const std::string curl = "curl -sS -o /dev/null --cacert '" + ca + "' --resolve files.example.test:" +
                           std::to_string(port) + ":127.0.0.1 -F 'f=@" + file.string() + "' '" + url + "'";
  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    auto req = app::BrandUploadRequest::from_json(req_json);
    auto start = Clock::now();
    auto answer = dorv::rt::block_on(
        app::commands::brand_upload(app::CommandContext{"brand_upload", nullptr, "main"}, registry, std::move(*req)));
    double t = seconds_of(start);
    if (!answer || (*answer)["status"] != 200 || std::stoull((*answer)["body"].get<std::string>()) < size) {
      std::fprintf(stderr, "brand_upload: %s\n", answer ? answer->dump().c_str() : answer.error().c_str());
      return 1;
    }
    ours.push_back(t);

    start = Clock::now();
    if (std::system(curl.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    double c = seconds_of(start);
    theirs.push_back(c);
    std::printf("round %d: brand_upload %.2f s, curl -F %.2f s\n", round + 1, t, c);
  }
  const long peak = status_kib("VmHWM");
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("brand_upload  %7.1f MB/s (median of %d)\n", mb / median(ours), rounds);
  std::printf("curl -F       %7.1f MB/s\n", mb / median(theirs));
  std::printf("ratio ours / curl: %.2fx\n", median(theirs) / median(ours));
  std::printf("peak RSS growth of our process: %.1f MiB = %.2fx the file (RSS before %.1f MiB, peak %.1f MiB)\n",
              (peak - rss_before) / 1024.0, (peak - rss_before) / 1024.0 / static_cast<double>(size_mib),
              rss_before / 1024.0, peak / 1024.0);
  return 0;
}
