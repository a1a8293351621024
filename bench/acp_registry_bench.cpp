// Decoding a public ACP registry document of 10,000 agents while it streams (64 KiB pieces, as
// the network delivers it), beside Python's json.loads on the same bytes, and the decoder's peak
// memory against the document's size. Goals: faster than Python; peak at most 3x the document.
// Usage: bench_acp_registry [agents, default 10000]
//
// The memory run happens in a child process of its own (this program started again with
// "--memory FILE") that reads the file in pieces, so the document never sits in memory whole:
// its VmHWM growth is what decoding costs, the decoded list included.
#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_helpers.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/catalog/registry.hpp"

namespace {

using dorv::bench::Clock;
using dorv::bench::seconds_of;

constexpr std::size_t kPiece = 64 * 1024;

// A document shaped like the real one: every agent with a release, a sentence of description,
// an icon address and distributions for npx and for four binary platforms.
std::string make_document(int agents) {
  std::string out = R"({"version":"1.0.0","agents":[)";
  for (int i = 0; i < agents; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"id":"agent-{0}","name":"Agent {0}","version":"1.{1}.{2}","description":"A coding agent number {0} that )"
        R"(speaks the Agent Client Protocol over standard input and output.","repository":"https://example.test/agent-{0}",)"
        R"("authors":["Someone <someone@example.test>"],"license":"MIT","icon":"https://example.test/icons/agent-{0}.svg",)"
        R"("distribution":{{"npx":{{"package":"@vendor/agent-{0}@1.{1}.{2}","args":["--acp"],"env":{{}}}},)"
        R"("binary":{{"linux-x86_64":{{"archive":"https://example.test/agent-{0}-linux-x64.tar.gz","cmd":"./agent-{0}","args":["acp"]}},)"
        R"("darwin-aarch64":{{"archive":"https://example.test/agent-{0}-darwin-arm64.tar.gz","cmd":"./agent-{0}","args":["acp"]}}}}}}}})",
        i, i % 40, i % 7);
  }
  return out + "]}";
}

std::size_t decode_streamed(const std::string& document) {
  dorv::edge::acp::RegistryDecoder decoder;
  for (std::size_t at = 0; at < document.size(); at += kPiece) {
    if (auto fed = decoder.feed(std::string_view(document).substr(at, kPiece)); !fed) {
      fmt::print(stderr, "decode failed: {}\n", fed.error());
      std::exit(1);
    }
  }
  auto agents = decoder.finish();
  if (!agents) {
    fmt::print(stderr, "decode failed: {}\n", agents.error());
    std::exit(1);
  }
  return agents->size();
}

// The child: decode FILE read in pieces; print the VmHWM growth in KiB.
int memory_run(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return 1;
  std::vector<char> piece(kPiece);
  const long before = dorv::bench::status_kib("VmHWM");
  dorv::edge::acp::RegistryDecoder decoder;
  std::size_t got = 0;
  while ((got = std::fread(piece.data(), 1, piece.size(), file)) > 0) {
    if (!decoder.feed(std::string_view(piece.data(), got))) return 1;
  }
  std::fclose(file);
  auto agents = decoder.finish();
  if (!agents) return 1;
  const long after = dorv::bench::status_kib("VmHWM");  // the list is still alive here
  fmt::print("{}\n", after - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--memory") return memory_run(argv[2]);
  const int agents = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string document = make_document(agents);
  dorv::testing::TempDir dir("dorv-bench-registry");
  const auto path = dir.path() / "registry.json";
  std::ofstream(path, std::ios::binary) << document;

  double ours = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    if (decode_streamed(document) != static_cast<std::size_t>(agents)) return 1;
    ours = std::min(ours, seconds_of(start) * 1000);
  }

  dorv::ChildCommand python;
  python.program = "/usr/bin/python3";
  python.args = {"-c",
                 "import json,sys,time\n"
                 "data=open(sys.argv[1],'rb').read()\n"
                 "best=1e300\n"
                 "for _ in range(5):\n"
                 "    t=time.perf_counter(); json.loads(data); best=min(best,time.perf_counter()-t)\n"
                 "print(best*1000)\n",
                 path.string()};
  python.stdout_mode = dorv::Stdio::Pipe;
  auto py = dorv::run_child(python);
  const double theirs = py && py->status.success() ? std::atof(py->out.c_str()) : -1;

  dorv::ChildCommand self;
  self.program = std::filesystem::read_symlink("/proc/self/exe").string();
  self.args = {"--memory", path.string()};
  self.stdout_mode = dorv::Stdio::Pipe;
  auto mem = dorv::run_child(self);
  const double peak_kib = mem && mem->status.success() ? std::atof(mem->out.c_str()) : -1;
  const double document_kib = static_cast<double>(document.size()) / 1024;

  fmt::print("ACP registry decode, {} agents, {:.1f} MiB, streamed in 64 KiB pieces (best of 5): ours {:.1f} ms "
             "({:.0f} MB/s), python3 json.loads {:.1f} ms, ratio {:.2f} (goal < 1)\n",
             agents, document_kib / 1024, ours, static_cast<double>(document.size()) / 1e3 / ours, theirs,
             theirs > 0 ? ours / theirs : 0.0);
  fmt::print("ACP registry decode peak memory: {:.1f} MiB for a {:.1f} MiB document, {:.2f}x (goal <= 3x)\n",
             peak_kib / 1024, document_kib / 1024, peak_kib / document_kib);
  return 0;
}
