// Which compute device a speech engine runs on, and how many threads it gets.
//
// The starter of the transcription runtime says what it prefers (the desktop always says CPU);
// the choice made from it is a `Provider` that the engine keeps and the user sees. CUDA is used
// only after it proved itself on this machine: enough free GPU memory for the model (one short
// `nvidia-smi`, bounded in time), and a tiny embedded graph that really runs on ONNX Runtime's
// CUDA execution provider. That session test is slow, so once it passed it is never repeated in
// this process. A CUDA setup that does not work never fails a load: it becomes the CPU with a
// reason the user can read. A failed load on another provider is retried once on the CPU.
//
// Threads: everything here blocks (child process, file system, ONNX Runtime); call it from the
// blocking pool. The passed-test flag may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/common/log.hpp"
#include "dorv/common/result.hpp"
#include "dorv/stt/recognizer.hpp"

namespace dorv::stt {

enum class ProviderPreference { Cpu, CoreMl, Cuda, Automatic };

// The provider an engine runs on. `reason` (CPU only) says why the CPU was chosen.
struct Provider {
  ComputeProvider kind = ComputeProvider::Cpu;
  std::optional<std::string> reason;

  static Provider cpu(std::optional<std::string> why = std::nullopt) { return {ComputeProvider::Cpu, std::move(why)}; }

  // "CPU", "CPU — {reason}", "CoreML" or "GPU (CUDA)": what the user sees.
  std::string label() const;
  bool operator==(const Provider&) const = default;
};

// "Cpu", "CoreMl" or "Cuda": how log lines name a provider.
std::string_view provider_variant_name(ComputeProvider kind);

inline constexpr std::string_view kNvidiaDriverFile = "/proc/driver/nvidia/version";
// The non-quantized model the int8 reason points the user to.
inline constexpr std::string_view kGpuModelSuggestion = "nemotron-3.5-streaming-0.6b-fp32";
inline constexpr std::int32_t kMostEngineThreads = 8;
inline constexpr std::int32_t kUnknownEngineThreads = 4;
inline constexpr std::chrono::milliseconds kNvidiaSmiLimit{10'000};

// `cpus` clamped to 1..8; 4 when unknown.
std::int32_t engine_thread_count(std::optional<long> cpus);
// The CPUs in this process's affinity mask, through the rule above.
std::int32_t engine_thread_count();

// The short form of an ONNX Runtime CUDA failure that the user sees after "CUDA unavailable: ".
std::string condense_cuda_error(std::string_view message);
// Bytes as GiB with one decimal: "2.0 GiB".
std::string gib_text(std::uint64_t bytes);
// Twice the sizes of the entries of the encoder's folder (not recursive), saturating.
std::uint64_t model_memory_needed(const std::filesystem::path& encoder);

// The 208-byte ONNX graph the session test runs: x [1,1,8] -> Conv(1x3 ones) -> MatMul(6x2
// ones) -> y [1,1,2] (18 and 18 for an input of ones).
const std::vector<unsigned char>& cuda_probe_graph();
// Runs the probe graph once with x all ones, on the CUDA execution provider (registration
// failure is an error) or on the CPU. The outputs, or ONNX Runtime's message.
Result<std::vector<float>> run_probe_graph(bool on_cuda);

// Looks at the machine for the provider choice. The defaults are the real machine; tests give
// another driver file, PATH, time limit, session test or flag.
class ComputeDevice {
 public:
  struct Options {
    std::optional<std::string> search_path;  // where `nvidia-smi` is looked up; none: our PATH
    std::chrono::milliseconds nvidia_smi_limit = kNvidiaSmiLimit;
    // The CUDA session test; none: the probe graph on the CUDA provider.
    std::function<Status()> session_test;
    // Set once the session test passed; none: the process-wide flag.
    std::atomic<bool>* passed = nullptr;
  };

  explicit ComputeDevice(std::filesystem::path nvidia_driver_file = std::filesystem::path(kNvidiaDriverFile))
      : ComputeDevice(std::move(nvidia_driver_file), Options{}) {}
  ComputeDevice(std::filesystem::path nvidia_driver_file, Options options);

  // The provider for `preference`. CPU and CoreML look at nothing.
  Provider choose(ProviderPreference preference, const std::filesystem::path& encoder, bool int8_model);

  // Free GPU memory against the model's need, then (until it once passed) the session test.
  // Errors: "{} free on the GPU, the model needs {}", or the condensed session-test failure.
  Status probe_cuda_device(const std::filesystem::path& encoder);

 private:
  std::optional<std::uint64_t> gpu_free_bytes() const;

  std::filesystem::path nvidia_driver_file_;
  Options options_;
};

// Loads with `chosen`; a failure on another provider than the CPU is logged and retried once
// on the CPU, whose engine then carries the reason "{label} load failed: {error}".
template <class Engine>
Result<std::pair<Engine, Provider>> load_with_cpu_fallback(
    const std::function<Result<Engine>(const RecognizerOptions&)>& load, std::int32_t threads, Provider chosen) {
  RecognizerOptions options{std::nullopt, threads, chosen.kind};
  auto first = load(options);
  if (first) return std::pair<Engine, Provider>{std::move(*first), std::move(chosen)};
  if (chosen.kind == ComputeProvider::Cpu) return Err(std::move(first).error());
  log::logger("dorv_edge_stt::runtime")
      ->warn("transcribe: {} provider load failed ({}) — retrying on CPU", provider_variant_name(chosen.kind),
             first.error());
  Provider fallback = Provider::cpu(chosen.label() + " load failed: " + first.error());
  options.provider = ComputeProvider::Cpu;
  auto second = load(options);
  if (!second) return Err(std::move(second).error());
  return std::pair<Engine, Provider>{std::move(*second), std::move(fallback)};
}

}  // namespace dorv::stt
