// Times the embed step on a front-end folder and the reading of its largest file.
//
//   embed_assets_bench [<folder>]     (default: the program's frontend/)
//
// Prints the time to build the record (read, compress, hash, lay out), and the median of 20
// decompressions of the largest file, as the asset handler does on every request.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "dorv/embed/build.hpp"
#include "dorv/common/testing/build_tree.hpp"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const std::filesystem::path folder = argc > 1 ? argv[1] : ::dorv::build_tree::source_dir() + "/frontend";
  const auto started = Clock::now();
  auto built = dorv::embed::build_assets(folder);
  const double build_s = std::chrono::duration<double>(Clock::now() - started).count();
  if (!built) {
    fmt::print(stderr, "{}\n", built.error());
    return 1;
  }
  std::size_t size = 0, stored = 0;
  for (const auto& f : built->files) {
    size += f.size;
    stored += f.compressed.size();
  }
  fmt::print("build: {} files, {} bytes -> {} compressed, {:.3f} s\n", built->files.size(), size, stored, build_s);

  const dorv::embed::AssetsView view(*built);
  const auto largest = std::max_element(built->files.begin(), built->files.end(),
                                        [](const auto& a, const auto& b) { return a.size < b.size; });
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    const auto bytes = dorv::shell::read_file(view.assets(), largest->key);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!bytes || bytes->size() != largest->size) return 1;
  }
  std::sort(times.begin(), times.end());
  fmt::print("read {} ({} bytes): median {:.3f} ms\n", largest->key, largest->size, times[times.size() / 2]);
  return 0;
}
