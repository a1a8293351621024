// The compute device choice: provider preferences against a driver file of our own, the GPU
// memory check against fake `nvidia-smi` scripts first on the PATH, the real CUDA session test
// of the CPU-only ONNX Runtime, and the CPU fallback of a failed load.
#include "dorv/stt/device.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The file stream is a temporary, so it is flushed and closed at the end of this statement, and
// the file is complete before any later line reads or runs it; binary mode writes the text byte
// for byte.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a fresh temporary directory holding a bin folder for the fake nvidia-smi, a model
// folder with a four-byte encoder, and the counters that the session-test lambda and the probes
// share.
class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(model_);
    // A four-byte model needs almost no GPU memory, so the memory check passes whenever the fake
    // reports any sizeable free amount, such as 99999 MiB.
    write_file(encoder_, "tiny");
  }

  // A fake nvidia-smi that notes each run (its pid) and then runs `body`.
  void fake_smi(const std::string& body) {
    const fs::path script = bin_ / "nvidia-smi";
    // The shell appends its own pid ($$) to smi-runs before running the body, so each run adds one
    // line; with `exec sleep 60` the shell becomes sleep, so the recorded pid is the process that
    // has to be killed.
    write_file(script, "#!/bin/sh\necho $$ >> '" + (dir_.path() / "smi-runs").string() + "'\n" + body + "\n");
    // Without the execute bit the script could not run.
    fs::permissions(script, fs::perms::owner_all);
  }
  // Counts one line per run; before any run the file does not exist, so getline fails at once and
  // the count is 0.
  int smi_runs() const {
    std::ifstream in(dir_.path() / "smi-runs");
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  // A device whose session test is counted and answers `session`. The fake nvidia-smi answers
  // at once; its limit is far above what a loaded machine's slow shell start takes, except where
  // a test waits for it.
  ComputeDevice device(Status session, bool driver = true, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    // This only writes the driver file and never removes it, so driver=false means "absent" only
    // if no earlier call in the same test wrote it.
    if (driver) write_file(driver_file_, "NVRM version: fake\n");
    ComputeDevice::Options options;
    // bin_ comes first in the search path, so the fake script is found before any real nvidia-smi.
    options.search_path = bin_.string() + ":/usr/bin:/bin";
    options.nvidia_smi_limit = limit;
    // The lambda captures `this`, so the returned ComputeDevice must not outlive the fixture; it
    // counts each call and always returns the same status.
    options.session_test = [this, session] {
      ++session_tests_;
      return session;
    };
    // Points at the fixture's flag so a test can see whether a session test has passed.
    options.passed = &passed_;
    return ComputeDevice(driver_file_, options);
  }

  testing::TempDir dir_{"dorv-device"};
  fs::path bin_ = dir_.path() / "bin";
  fs::path model_ = dir_.path() / "model";
  fs::path encoder_ = model_ / "encoder.onnx";
  fs::path driver_file_ = dir_.path() / "nvidia-version";
  int session_tests_ = 0;
  std::atomic<bool> passed_{false};
};

TEST(DeviceText, LabelsVariantNamesAndThreadCounts) {
  EXPECT_EQ(Provider::cpu().label(), "CPU");
  EXPECT_EQ(Provider::cpu("why").label(), "CPU — why");
  EXPECT_EQ((Provider{ComputeProvider::CoreMl, {}}).label(), "CoreML");
  EXPECT_EQ((Provider{ComputeProvider::Cuda, {}}).label(), "GPU (CUDA)");
  EXPECT_EQ(provider_variant_name(ComputeProvider::Cpu), "Cpu");
  EXPECT_EQ(provider_variant_name(ComputeProvider::CoreMl), "CoreMl");
  EXPECT_EQ(provider_variant_name(ComputeProvider::Cuda), "Cuda");

  // The count is clamped to [1, 8]: 32 CPUs give 8, 0 give 1, and an unknown count falls back to
  // 4.
  const std::pair<std::optional<long>, std::int32_t> threads[] = {
      {32, 8}, {8, 8}, {3, 3}, {1, 1}, {0, 1}, {std::nullopt, 4}};
  for (auto [cpus, want] : threads) EXPECT_EQ(engine_thread_count(cpus), want) << cpus.value_or(-1);
  const auto mine = engine_thread_count();
  EXPECT_GE(mine, 1);
  EXPECT_LE(mine, 8);

  // 2048 × 1048576 bytes is exactly 2 GiB, printed with one decimal.
  EXPECT_EQ(gib_text(2048ull * 1048576), "2.0 GiB");
  EXPECT_EQ(gib_text(3ull << 30), "3.0 GiB");
  EXPECT_EQ(gib_text(0), "0.0 GiB");
}

TEST(DeviceText, CondensedCudaFailures) {
  // The expected results show the condensing rules: surrounding whitespace is trimmed, a " ;
  // GPU=…" tail is cut, text before "CUDA failure" is dropped, only the part after "with error: "
  // is kept, and a leading directory is stripped from a library path.
  const std::pair<std::string, std::string> cases[] = {
      {"  plain text \n", "plain text"},
      {"CUDA failure 100: no CUDA-capable device is detected ; GPU=0 ; hostname=x ; file=y",
       "CUDA failure 100: no CUDA-capable device is detected"},
      {"[ONNXRuntimeError] : 1 : FAIL : CUDA failure 35: driver too old", "CUDA failure 35: driver too old"},
      {"Failed to load library libonnxruntime_providers_cuda.so with error: "
       "/opt/ort/lib/libonnxruntime_providers_cuda.so: cannot open shared object file: No such file or directory",
       "libonnxruntime_providers_cuda.so: cannot open shared object file: No such file or directory"},
      {"load with error: libcublasLt.so.12: cannot open", "libcublasLt.so.12: cannot open"},
      {"x with error: something else", "something else"},
  };
  for (const auto& [message, want] : cases) EXPECT_EQ(condense_cuda_error(message), want) << message;
}

TEST_F(Device, CpuAndCoreMlLookAtNothing) {
  fake_smi("echo 1");
  // The session test would fail if it ran, so a CPU result here also shows that it was never
  // consulted.
  auto cpu = device(Err(std::string("no"))).choose(ProviderPreference::Cpu, encoder_, false);
  EXPECT_EQ(cpu, Provider::cpu());
  EXPECT_EQ(cpu.label(), "CPU");
  auto coreml = device(Err(std::string("no"))).choose(ProviderPreference::CoreMl, encoder_, false);
  EXPECT_EQ(coreml.kind, ComputeProvider::CoreMl);
  EXPECT_EQ(smi_runs(), 0);
  EXPECT_EQ(session_tests_, 0);
}

TEST_F(Device, AutomaticWithoutDriverOrWithAnInt8ModelStaysOnTheCpu) {
  fake_smi("echo 99999");
  EXPECT_EQ(device({}, false).choose(ProviderPreference::Automatic, encoder_, false), Provider::cpu());
  // The int8 file is never created; the zero counts below show that the true flag settles the
  // choice before any probe runs.
  auto int8 = device({}, true).choose(ProviderPreference::Automatic, model_ / "encoder.int8.onnx", true);
  EXPECT_EQ(int8.label(),
            "CPU — int8 model, no gain on the GPU (use a non-quantized one, e.g. nemotron-3.5-streaming-0.6b-fp32)");
  EXPECT_EQ(smi_runs(), 0);
  EXPECT_EQ(session_tests_, 0);

  // With the driver and a full-precision model the probe decides.
  EXPECT_EQ(device({}, true).choose(ProviderPreference::Automatic, encoder_, false).kind, ComputeProvider::Cuda);
  EXPECT_EQ(smi_runs(), 1);
  EXPECT_EQ(session_tests_, 1);
}

TEST_F(Device, TooLittleGpuMemoryFailsBeforeTheSessionTest) {
  // 1.5 GiB of model (sparse), twice that needed, 2048 MiB free.
  fs::remove(encoder_);
  {
    int fd = ::open(encoder_.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate makes a sparse file: its size reads as 1536 MiB with no data written. Twice that
    // is 3 GiB, which exceeds the 2048 MiB (2.0 GiB) the fake reports.
    ASSERT_EQ(::ftruncate(fd, 1536ll << 20), 0);
    ::close(fd);
  }
  // The spaces around the number are accepted.
  fake_smi("echo ' 2048 '");
  auto provider = device({}).choose(ProviderPreference::Cuda, encoder_, false);
  EXPECT_EQ(provider.label(), "CPU — CUDA unavailable: 2.0 GiB free on the GPU, the model needs 3.0 GiB");
  EXPECT_EQ(session_tests_, 0);

  // Enough memory ("+" allowed): the session test decides.
  fake_smi("echo +4096");
  EXPECT_TRUE(device({}).probe_cuda_device(encoder_));
  EXPECT_EQ(session_tests_, 1);
}

TEST_F(Device, NvidiaSmiProblemsOnlySkipTheMemoryCheck) {
  const std::string bodies[] = {
      "echo 12abc",                   // not a number
      "echo 99999999999999999999999",  // past 64 bits
      "echo 5; exit 3",               // unsuccessful
      "echo ''",                      // empty
  };
  for (const auto& body : bodies) {
    fake_smi(body);
    // The counter is reset so that the check of 1 below applies to this body alone.
    session_tests_ = 0;
    // Each bad output is ignored rather than treated as a failure: the session test still runs,
    // and its error comes back unchanged.
    auto probed = device(Err(std::string("session says no"))).probe_cuda_device(encoder_);
    ASSERT_FALSE(probed) << body;
    EXPECT_EQ(probed.error(), "session says no") << body;
    EXPECT_EQ(session_tests_, 1) << body;
  }
  // Missing altogether.
  fs::remove(bin_ / "nvidia-smi");
  EXPECT_TRUE(device({}).probe_cuda_device(encoder_));
}

TEST_F(Device, HungNvidiaSmiIsKilledAtTheLimit) {
  fake_smi("exec sleep 60");
  // A run whose limit passed before the fake had noted its pid (a slow shell start on a loaded
  // machine) shows nothing about what the kill leaves: run it again, with more time.
  auto limit = 300ms;
  auto probed = device({}, true, limit).probe_cuda_device(encoder_);
  // The limit is retried only while no pid has been noted, doubling each time: 600, 1200, 2400,
  // 4800, 9600, then 19200 ms.
  for (int attempt = 0; attempt < 6 && smi_runs() == 0; ++attempt) {
    limit *= 2;
    session_tests_ = 0;
    probed = device({}, true, limit).probe_cuda_device(encoder_);
  }
  // A killed nvidia-smi only skips the memory check, so the successful session test decides the
  // result.
  EXPECT_TRUE(probed);
  EXPECT_EQ(session_tests_, 1);
  std::ifstream in(dir_.path() / "smi-runs");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // kill with signal 0 also succeeds on a zombie, so ESRCH shows that the process was both killed
  // and reaped.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped: no such process
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Device, PassedSessionTestIsNotRepeatedAFailedOneIs) {
  fake_smi("echo 99999");
  testing::LogCapture log({"dorv_edge_stt::device"});
  auto failing = device(Err(std::string("  CUDA failure 100: no device ; GPU=0 ")));
  EXPECT_EQ(failing.choose(ProviderPreference::Cuda, encoder_, false).label(),
            "CPU — CUDA unavailable: CUDA failure 100: no device");
  EXPECT_FALSE(failing.probe_cuda_device(encoder_));
  // The failing device ran its session test on both calls: a failure is never remembered.
  EXPECT_EQ(session_tests_, 2);
  EXPECT_FALSE(passed_.load());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
  // The log keeps the raw message, while the label above carries the condensed form.
  EXPECT_EQ(log.texts()[0], "transcribe: CUDA probe failed:   CUDA failure 100: no device ; GPU=0 ");

  auto passing = device({});
  EXPECT_TRUE(passing.probe_cuda_device(encoder_));
  EXPECT_TRUE(passing.probe_cuda_device(encoder_));
  // Two probes on the passing device added only one session test: after a pass, the second probe
  // skips it.
  EXPECT_EQ(session_tests_, 3);
  EXPECT_TRUE(passed_.load());
  // Four probes in total (two failing, two passing) each ran nvidia-smi.
  EXPECT_EQ(smi_runs(), 4);  // the memory check runs every time
}

// No session_test is set, so the real one runs against the CPU-only ONNX Runtime. The fake exits
// 1, which skips the memory check, and although no driver file is written, the explicit Cuda
// preference still probes.
TEST_F(Device, RealCudaSessionTestFailsOnTheCpuBuild) {
  fake_smi("exit 1");
  std::atomic<bool> flag{false};
  ComputeDevice::Options options;
  options.search_path = bin_.string();
  options.passed = &flag;
  testing::LogCapture log({"dorv_edge_stt::device"});
  auto provider = ComputeDevice(driver_file_, options).choose(ProviderPreference::Cuda, encoder_, false);
  EXPECT_EQ(provider.kind, ComputeProvider::Cpu);
  ASSERT_TRUE(provider.reason);
  EXPECT_TRUE(provider.reason->starts_with("CUDA unavailable: ")) << *provider.reason;
  EXPECT_GT(provider.reason->size(), std::string("CUDA unavailable: ").size());
  EXPECT_FALSE(flag.load());
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_TRUE(log.texts()[0].starts_with("transcribe: CUDA probe failed: ")) << log.texts()[0];
  auto raw = run_probe_graph(true);
  ASSERT_FALSE(raw);
  // The reason is the fixed prefix followed by the condensed form of the raw probe error.
  EXPECT_EQ("CUDA unavailable: " + condense_cuda_error(raw.error()), *provider.reason);
}

TEST(ProbeGraph, EmbeddedBytesAreTheScriptsAndRunOnTheCpu) {
  testing::TempDir dir("dorv-probe");
  // Rebuilds the probe graph from the fixture script; 2>&1 captures the script's errors so they
  // show if the build fails.
  auto made = testing::run_command(std::string("/usr/bin/python3 ") + ::dorv::build_tree::source_dir() + "/edge-stt/tests/fixtures/make_probe_graph.py '" +
                                   (dir.path() / "probe.onnx").string() + "' 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  std::ifstream in(dir.path() / "probe.onnx", std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), 208u);
  // The bytes embedded in the library must match the freshly generated graph exactly.
  EXPECT_EQ(bytes, cuda_probe_graph());

  auto y = run_probe_graph(false);
  ASSERT_TRUE(y) << y.error();
  EXPECT_EQ(*y, (std::vector<float>{18.0f, 18.0f}));
}

TEST(LoadFallback, OnlyANonCpuFailureRetriesOnTheCpu) {
  testing::LogCapture log({"dorv_edge_stt::runtime"});
  std::vector<std::pair<ComputeProvider, std::int32_t>> calls;
  auto loader = [&](bool cpu_works, bool cuda_works) {
    // The loader records every provider and thread count it receives. It fails with a message that
    // depends on the provider, or returns 7 on success; `calls` is captured by reference, so it
    // must outlive every use of the loader.
    return std::function<Result<int>(const RecognizerOptions&)>([&calls, cpu_works, cuda_works](const RecognizerOptions& o) -> Result<int> {
      calls.emplace_back(o.provider, o.threads);
      EXPECT_FALSE(o.language);
      bool works = o.provider == ComputeProvider::Cpu ? cpu_works : cuda_works;
      if (!works) return Err(std::string(o.provider == ComputeProvider::Cpu ? "cpu broke" : "boom"));
      return 7;
    });
  };
  const Provider cuda{ComputeProvider::Cuda, {}};

  // When CUDA loads, there is one call, the requested provider is returned, and nothing is logged.
  auto fine = load_with_cpu_fallback(loader(true, true), 3, cuda);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->second, cuda);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(log.texts().empty());

  calls.clear();
  // A CUDA failure is retried once on the CPU with the same thread count, and the resulting CPU
  // provider's label names the GPU label and the error.
  auto fell_back = load_with_cpu_fallback(loader(true, false), 3, cuda);
  ASSERT_TRUE(fell_back);
  EXPECT_EQ(fell_back->second.label(), "CPU — GPU (CUDA) load failed: boom");
  EXPECT_EQ(calls, (std::vector<std::pair<ComputeProvider, std::int32_t>>{{ComputeProvider::Cuda, 3},
                                                                         {ComputeProvider::Cpu, 3}}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
  EXPECT_EQ(log.texts()[0], "transcribe: Cuda provider load failed (boom) — retrying on CPU");

  calls.clear();
  // When both fail, only the CPU error is returned.
  auto both = load_with_cpu_fallback(loader(false, false), 3, cuda);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "cpu broke");

  calls.clear();
  log.clear();
  // A failure when the CPU was requested is not retried and logs nothing.
  auto cpu = load_with_cpu_fallback(loader(false, true), 2, Provider::cpu());
  ASSERT_FALSE(cpu);
  EXPECT_EQ(cpu.error(), "cpu broke");
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(log.texts().empty());
}

}  // namespace
}  // namespace dorv::stt
