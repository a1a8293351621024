// Device discovery: the `--list-devices` parser, the probe against fake executables and the
// real CPU-only llama-server, the probe's time limit and the once-filled cell.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/llama/discovery.hpp"
#include "dorv/edge/llama/testing/llama_fixture.hpp"

namespace dorv::edge {
namespace {

namespace fs = std::filesystem;
using namespace dorv::edge::testing;
using dorv::testing::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ParseLlamaDevices, FirstUsableDeviceLine) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<LlamaDevice> device;
  };
  const std::vector<Case> cases = {
      {"indented CUDA line", "Available devices:\n  CUDA0: NVIDIA GeForce RTX 4070   (8192 MiB, 7000 MiB free)\n",
       LlamaDevice{"NVIDIA GeForce RTX 4070", 8192 * kMiB}},
      {"zero memory skipped", "Vulkan0: Dead (0 MiB, 0 MiB free)\nVulkan1: Live (512 MiB, 1 MiB free)",
       LlamaDevice{"Live", 512 * kMiB}},
      {"carriage returns", "MTL0: Apple M2 (16384 MiB, 16000 MiB free)\r\n", LlamaDevice{"Apple M2", 16384 * kMiB}},
      {"plus sign", "ROCm0: Radeon (+2048 MiB, 1 MiB free)", LlamaDevice{"Radeon", 2048 * kMiB}},
      {"two parentheses", "SYCL0: Arc (A770) (4096 MiB)", std::nullopt},
      {"name before the first of two", "SYCL0: Arc (4096 MiB) (free 1 MiB)", LlamaDevice{"Arc", 4096 * kMiB}},
      {"unit against the number", "CUDA0: Card (8192MiB, 1 MiB free)\nCUDA1: Next (64 MiB)",
       LlamaDevice{"Next", 64 * kMiB}},
      {"lower-case backend", "cuda0: Card (8192 MiB)", std::nullopt},
      {"heading only", "Available devices:\n  (none)\n", std::nullopt},
      {"no colon space", "CUDA0:Card (8192 MiB)", std::nullopt},
      {"no parenthesis", "CUDA0: Card 8192 MiB", std::nullopt},
      {"negative", "CUDA0: Card (-1 MiB)", std::nullopt},
      {"past 64 bits", "CUDA0: Card (18446744073709551616 MiB)", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_llama_devices(c.text), c.device) << c.what;
}

// A fake llama-server: a shell script run as the located executable.
class FakeProbe {
 public:
  explicit FakeProbe(const std::string& body)
      : path_(dir_.path() / "llama-server"), env_(kLlamaServerEnv, path_.string()) {
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path_.c_str(), 0755);
  }
  fs::path file(const std::string& name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
  fs::path path_;
  EnvOverride env_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ProbeLlamaDevices, ReadsStandardOutputThenStandardError) {
  {
    FakeProbe probe(R"sh(echo "Available devices:"; echo "  CUDA0: Out (1024 MiB, 1 MiB free)"; echo "CUDA1: Err (2048 MiB)" >&2)sh");
    EXPECT_EQ(probe_llama_devices(), (LlamaDevice{"Out", 1024 * kMiB}));
  }
  {
    FakeProbe probe(R"sh(echo "Available devices:"; printf 'Vulkan0: \377Odd (2048 MiB)\n' >&2; exit 3)sh");
    EXPECT_EQ(probe_llama_devices(), (LlamaDevice{"\xEF\xBF\xBDOdd", 2048 * kMiB}))
        << "stderr counts, invalid bytes are replaced, the exit status is not looked at";
  }
}

TEST(ProbeLlamaDevices, TheRealCpuServerHasNoDevice) {
  LlamaScope scope(real_llama_server());
  EXPECT_EQ(probe_llama_devices(), std::nullopt);
}

TEST(ProbeLlamaDevices, NoExecutableNoChild) {
  EnvOverride missing(kLlamaServerEnv, "/no/such/llama-server");
  EXPECT_EQ(probe_llama_devices(), std::nullopt);
}

TEST(ProbeLlamaDevices, AHangingProbeIsKilledAtTheLimit) {
  TempDir dir;
  const std::string pids_file = (dir.path() / "pids").string();
  // Its last pid is written after the device line: with both pids there, the probe had answered
  // a device and still hung when the limit came.
  FakeProbe probe("sleep 600 & echo $! >> " + pids_file + "; echo 'CUDA0: Late (64 MiB)'; echo $$ >> " + pids_file +
                  "; wait");
  // A run whose limit passed before the shell got that far (a slow start on a loaded machine)
  // shows nothing: run it again, with more time.
  std::vector<pid_t> pids;
  auto limit = std::chrono::milliseconds(500);
  for (int attempt = 0; attempt < 6 && pids.size() < 2; ++attempt, limit *= 2) {
    std::filesystem::remove(pids_file);
    EXPECT_EQ(probe_llama_devices(limit), std::nullopt);
    pids.clear();
    std::istringstream written(read_all(pids_file));
    for (pid_t pid = 0; written >> pid;) pids.push_back(pid);
    // Killed with its group, whatever it got to: the child keeper adopts and reaps the grandchild.
    for (pid_t pid : pids) EXPECT_TRUE(eventually([pid] { return !process_alive(pid); })) << pid;
  }
  EXPECT_EQ(pids.size(), 2u);
}

TEST(LlamaDeviceCell, ConcurrentFirstReadersStartOneChild) {
  TempDir dir;
  auto starts = dir.path() / "starts";
  FakeProbe probe("echo x >> " + starts.string() + "; sleep 0.3; echo 'CUDA0: Once (128 MiB)'");
  LlamaDeviceCell cell([] { return probe_llama_devices(); });
  std::vector<std::optional<LlamaDevice>> seen(6);
  std::vector<std::thread> readers;
  for (auto& slot : seen) readers.emplace_back([&cell, &slot] { slot = cell.get(); });
  for (auto& reader : readers) reader.join();
  for (const auto& device : seen) EXPECT_EQ(device, (LlamaDevice{"Once", 128 * kMiB}));
  EXPECT_EQ(cell.get(), (LlamaDevice{"Once", 128 * kMiB}));
  EXPECT_EQ(read_all(starts), "x\n");
}

}  // namespace
}  // namespace dorv::edge
