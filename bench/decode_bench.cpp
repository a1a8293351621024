// Decodes one audio file the way a transcription job does (decode_file_to_mono_16k: the file
// read as it is decoded) and prints the CPU seconds and the peak RSS above the baseline taken
// before decoding; with OUT, it also writes the samples there (32-bit floats). bench/decode_bench.sh
// runs it beside ffmpeg.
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
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: bench_decode FILE [OUT.f32]\n");
    return 2;
  }
  const long baseline_kib = current_rss_kib();
  const double cpu_start = cpu_seconds();
  auto signal = dorv::stt::decode_file_to_mono_16k(argv[1], argv[1]);
  const double cpu = cpu_seconds() - cpu_start;
  if (!signal) {
    std::fprintf(stderr, "%s\n", signal.error().c_str());
    return 1;
  }
  // The samples themselves, to compare two builds' output byte for byte.
  if (argc == 3) {
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(signal->samples.data()),
              static_cast<std::streamsize>(signal->samples.size() * sizeof(float)));
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  const auto file_bytes = static_cast<double>(in.tellg());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("cpu_s=%.3f peak_above_baseline_mib=%.1f file_mib=%.1f samples=%zu duration_s=%.3f\n", cpu,
              (usage.ru_maxrss - baseline_kib) / 1024.0, file_bytes / 1048576.0,
              signal->samples.size(), signal->duration_s);
  return 0;
}
