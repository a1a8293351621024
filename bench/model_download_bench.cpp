// Model download throughput: `download_model` of a 1 GiB random file (hash while writing,
// write, flush, rename, marker) beside `curl -o` to a file followed by `sha256sum`, from the
// same loopback HTTPS host (tests/peers/model_host.py), interleaved, median of 5 rounds.
// `curl -o /dev/null` shows what the host itself can serve, so the host is not the limit.
//
//   bench_model_download [size_mib=1024] [rounds=5]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dorv/common/sha256.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/models/download.hpp"
#include "dorv/edge/models/testing/model_host.hpp"
#include "bench_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace fs = std::filesystem;
using namespace dorv::bench;  // Clock, seconds_of, median

namespace {

// Runs `command` with /bin/sh; its wall time in seconds, or a negative value on failure.
double timed_shell(const std::string& command) {
  auto start = Clock::now();
  int status = std::system(command.c_str());
  if (status != 0) return -1;
  return seconds_of(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::uint64_t size = size_mib * 1024 * 1024;

  dorv::testing::TempDir files{"dorv-bench-model-files"};
  dorv::testing::TempDir work{"dorv-bench-model-work"};
  fs::path served = files.path() / "model.bin";
  if (std::system(("head -c " + std::to_string(size) + " /dev/urandom > '" + served.string() + "'").c_str()) != 0) {
    std::fprintf(stderr, "could not make the test file\n");
    return 1;
  }
  auto digest = dorv::testing::run_command("sha256sum '" + served.string() + "'").output.substr(0, 64);

  dorv::edge::testing::ModelHost host(::dorv::build_tree::source_dir(), files.path());
  const std::string url = host.url("/files/model.bin");
  dorv::edge::ModelCatalog catalog;
  catalog.llm_models.push_back({"bench", "Bench", "bench.gguf", url, digest, size});
  dorv::edge::DownloadSettings settings;
  settings.catalog = &catalog;
  settings.ca_file = host.ca();

  const std::string curl = "curl -sS --cacert '" + host.ca().string() + "' ";
  std::vector<double> ours, curl_file, curl_null;
  for (int round = 0; round < rounds; ++round) {
    fs::path data = work.path() / "data";
    fs::remove_all(data);
    auto start = Clock::now();
    auto answer = dorv::edge::download_model(data, "bench", {}, settings);
    double t = seconds_of(start);
    if (!answer) {
      std::fprintf(stderr, "download_model: %s\n", answer.error().c_str());
      return 1;
    }
    ours.push_back(t);
    fs::remove_all(data);

    fs::path copy = work.path() / "curl.bin";
    double c = timed_shell(curl + "-o '" + copy.string() + "' '" + url + "' && sha256sum '" + copy.string() +
                           "' > /dev/null");
    fs::remove(copy);
    double n = timed_shell(curl + "-o /dev/null '" + url + "'");
    if (c < 0 || n < 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl_file.push_back(c);
    curl_null.push_back(n);
    std::printf("round %d: download_model %.2f s, curl -o + sha256sum %.2f s, curl -o /dev/null %.2f s\n", round + 1,
                t, c, n);
  }
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("download_model            %7.1f MB/s (median of %d)\n", mb / median(ours), rounds);
  std::printf("curl -o file + sha256sum  %7.1f MB/s\n", mb / median(curl_file));
  std::printf("curl -o /dev/null (host)  %7.1f MB/s\n", mb / median(curl_null));
  std::printf("ratio download_model / curl+sha256sum: %.2fx\n", median(curl_file) / median(ours));
  return 0;
}
