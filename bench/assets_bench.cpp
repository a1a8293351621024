// Time to serve the largest embedded file (lookup + Brotli decompression + policy header).
#include <chrono>
#include <cstdio>

#include "dorv/shell/asset_server.hpp"

// The largest file is chosen by its size after decompression. Because of `>=`, a later file of
// equal size wins. A file whose read fails is skipped.
int main() {
  const auto& assets = dorv_embedded_assets();
  const dorv::shell::EmbeddedFile* largest = nullptr;
  std::size_t largest_size = 0;
  for (const auto& file : assets.files) {
    auto bytes = dorv::shell::read_file(assets, file.key);
    if (bytes && bytes->size() >= largest_size) {
      largest_size = bytes->size();
      largest = &file;
    }
  }
  // Exits with 1 when there are no files or none could be read.
  if (!largest) return 1;
  constexpr int kRuns = 200;
  auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  // Each run does the whole serve path. The summed body sizes, divided by kRuns, are printed as
  // the size of one served body.
  for (int i = 0; i < kRuns; ++i) total += dorv::shell::serve_asset(assets, largest->key, "default-src 'self'")->body.size();
  // The mean time per run in microseconds, over 200 runs.
  auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRuns;
  std::printf("largest embedded file %.*s: %zu bytes (%zu stored), served in %.1f us (%zu)\n",
              static_cast<int>(largest->key.size()), largest->key.data(), largest_size, largest->compressed.size(),
              elapsed, total / kRuns);
}
