// Brand download throughput: `brand_download_url` of a file held in memory by a Node HTTPS
// server (bench/brand_bench_server.mjs, test CA) beside `curl -sS --cacert … -o`, same URL,
// alternating, median of 5 rounds each; and the peak RSS growth of our process over all
// rounds (the body is streamed to disk, so it must not grow with the file).
//
//   bench_brand_download [size_mib=512] [rounds=5]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "brand/brand_net.hpp"
#include "brand/brand_policy.hpp"
#include "commands/brand.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "bench_helpers.hpp"

namespace fs = std::filesystem;
namespace app = dorv::app;
using namespace dorv::bench;  // Clock, seconds_of, median, status_kib, start_announced_server

// Takes the size in MiB and the number of rounds. Each round times our download and then curl, so
// drift over the run affects both alike.
int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 512;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  // The default 512 MiB is 536870912 bytes. Each download must be exactly that length.
  const std::uint64_t size = size_mib * 1024 * 1024;

  dorv::testing::TempDir work{"dorv-bench-brand"};
  // The server keeps a file of `size` bytes, then prints its port and CA file as JSON.
  auto server = start_announced_server("node", {DORV_SOURCE_DIR "/bench/brand_bench_server.mjs",
                                                work.path().string(), std::to_string(size)});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  dorv::Json& hello = server->hello;
  const int port = hello["port"].get<int>();
  const std::string ca = hello["ca"].get<std::string>();
  const std::string url = "https://files.example.test:" + std::to_string(port) + "/file";

  app::install_brand_net_policy(app::BrandNetPolicy{{app::Exact{"files.example.test"}}, false});
  app::BrandNetOptions options;
  options.ca_file = ca;
  options.resolve = {"files.example.test:" + std::to_string(port) + ":127.0.0.1"};
  app::set_brand_net_options(options);

  // A fake HOME with a user-dirs.dirs that points the XDG download folder at home/Downloads inside
  // the temporary directory.
  fs::path home = work.path() / "home";
  fs::create_directories(home / ".config");
  fs::create_directories(home / "Downloads");
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");

  // The baseline is taken after setup and before any round, so the reported growth covers the
  // rounds.
  const long rss_before = status_kib("VmRSS");
  // Uses the same CA and the same pin as our client, so both fetch the same URL on the same
  // loopback connection.
  const std::string curl = "curl -sS --cacert '" + ca + "' --resolve files.example.test:" + std::to_string(port) +
                           ":127.0.0.1 -o '" + (work.path() / "curl.bin").string() + "' '" + url + "'";
  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    // block_on runs the async command to completion. On success the answer is a JSON string
    // holding the saved file's path.
    auto answer = dorv::rt::block_on(app::commands::brand_download_url(
        app::CommandContext{"brand_download_url", nullptr, "main"}, url, {}, "bench.bin"));
    double t = seconds_of(start);
    if (!answer) {
      std::fprintf(stderr, "brand_download_url: %s\n", answer.error().c_str());
      return 1;
    }
    if (fs::file_size(answer->get<std::string>()) != size) {
      std::fprintf(stderr, "short download\n");
      return 1;
    }
    // Removing the file frees the disk and keeps each round writing a fresh file.
    fs::remove(answer->get<std::string>());
    ours.push_back(t);

    start = Clock::now();
    if (std::system(curl.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    double c = seconds_of(start);
    fs::remove(work.path() / "curl.bin");
    theirs.push_back(c);
    std::printf("round %d: brand_download_url %.2f s, curl -o %.2f s\n", round + 1, t, c);
  }
  // VmHWM is the peak RSS over the whole process life, so peak minus the baseline is the growth.
  const long peak = status_kib("VmHWM");
  struct rusage children {};
  getrusage(RUSAGE_CHILDREN, &children);  // the largest child: node (the file) or curl
  // Decimal megabytes: 512 MiB is 536.9 MB, so a 1.0 s median prints 536.9 MB/s.
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("brand_download_url  %7.1f MB/s (median of %d)\n", mb / median(ours), rounds);
  std::printf("curl -o             %7.1f MB/s\n", mb / median(theirs));
  // Curl's time over ours, so a value above 1 means ours was faster.
  std::printf("ratio ours / curl: %.2fx\n", median(theirs) / median(ours));
  std::printf("peak RSS growth of our process: %.1f MiB (RSS before %.1f MiB, peak %.1f MiB)\n",
              (peak - rss_before) / 1024.0, rss_before / 1024.0, peak / 1024.0);
  return 0;
}
