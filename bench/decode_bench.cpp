// Decodes one audio file the way a transcription job does (read whole, then
// decode_to_mono_16k) and prints the CPU seconds (in all, and of reading the file), and the
// peak RSS above the baseline taken before the file was read. bench/decode_bench.sh runs it beside ffmpeg.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dorv/stt/audio_decode.hpp"

namespace {

long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_decode FILE\n");
    return 2;
  }
  const long baseline_kib = current_rss_kib();
  const double cpu_start = cpu_seconds();
  // Read whole, as a job's audio is, without zero-filling the buffer first.
  std::size_t size = 0;
  std::unique_ptr<std::byte[]> data;
  {
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    size = static_cast<std::size_t>(in.tellg());
    data.reset(new std::byte[size]);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size));
  }
  const std::span<const std::byte> bytes(data.get(), size);
  const double cpu_read_end = cpu_seconds();
  auto signal = dorv::stt::decode_to_mono_16k(bytes, argv[1]);
  const double cpu = cpu_seconds() - cpu_start;
  const double cpu_read = cpu_read_end - cpu_start;
  if (!signal) {
    std::fprintf(stderr, "%s\n", signal.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("cpu_s=%.3f read_cpu_s=%.3f peak_above_baseline_mib=%.1f file_mib=%.1f samples=%zu duration_s=%.3f\n", cpu, cpu_read,
              (usage.ru_maxrss - baseline_kib) / 1024.0, bytes.size() / 1048576.0,
              signal->samples.size(), signal->duration_s);
  return 0;
}
