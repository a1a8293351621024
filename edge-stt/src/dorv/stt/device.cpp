/*
 * Chooses the compute provider for the speech engine and checks CUDA before it is used.
 * ComputeDevice::choose maps a preference to a Provider: Cuda always probes, Automatic probes only
 * when the driver file exists and the model is not int8, CoreMl and Cpu return without checks.
 * Probing compares twice the model directory's file sizes with the free memory nvidia-smi reports,
 * then runs a small serialized ONNX graph on the CUDA provider. A flag, the process-wide one
 * unless the options supply another, records a passed session test so later probes skip it.
 */
#include "dorv/stt/device.hpp"

#include <fmt/format.h>
#include <onnxruntime_c_api.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "dorv/common/child_process.hpp"
#include "dorv/stt/onnx_runtime.hpp"

namespace dorv::stt {

namespace {

namespace fs = std::filesystem;

// Default flag shared by every ComputeDevice whose options name none.
std::atomic<bool> g_session_test_passed{false};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kSpace);
  // All-whitespace or empty text gives an empty view.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Sums past 64 bits give the maximum instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A decimal count with an optional leading "+"; none when not a number or past 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  // The "+" is stripped by hand because from_chars rejects it; "-" stays rejected. Example: "+12"
  // gives 12, "12 x" gives none because not all text is consumed.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only success matters here; the probe's output values are discarded.
Status cuda_session_test() {
  auto ran = run_probe_graph(true);
  if (!ran) return Err(std::move(ran).error());
  return {};
}

}  // namespace

std::string Provider::label() const {
  switch (kind) {
    case ComputeProvider::Cpu:
      // With a reason, e.g. "CPU — CUDA unavailable: ...".
      return reason ? "CPU — " + *reason : std::string("CPU");
    case ComputeProvider::CoreMl:
      return "CoreML";
    case ComputeProvider::Cuda:
      return "GPU (CUDA)";
  }
  // Reached only for a value outside the enumerators.
  return "CPU";
}

std::string_view provider_variant_name(ComputeProvider kind) {
  switch (kind) {
    case ComputeProvider::Cpu:
      return "Cpu";
    case ComputeProvider::CoreMl:
      return "CoreMl";
    case ComputeProvider::Cuda:
      return "Cuda";
  }
  return "Cpu";
}

std::int32_t engine_thread_count(std::optional<long> cpus) {
  if (!cpus) return kUnknownEngineThreads;
  // Counts of 0 or less give 1 and counts above kMostEngineThreads give kMostEngineThreads.
  return static_cast<std::int32_t>(std::clamp<long>(*cpus, 1, kMostEngineThreads));
}

std::int32_t engine_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, not all installed; a failed call or a zero count
  // gives the unknown value.
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return engine_thread_count(std::nullopt);
  int count = CPU_COUNT(&set);
  return engine_thread_count(count > 0 ? std::optional<long>(count) : std::nullopt);
}

std::string condense_cuda_error(std::string_view message) {
  message = trim(message);
  // Example: "x CUDA failure 100: no device ; GPU=0" becomes "CUDA failure 100: no device".
  if (auto at = message.find("CUDA failure"); at != std::string_view::npos) {
    std::string_view rest = message.substr(at);
    if (auto end = rest.find(" ;"); end != std::string_view::npos) rest = rest.substr(0, end);
    return std::string(trim(rest));
  }
  constexpr std::string_view kWithError = "with error: ";
  // Example: "... with error: /opt/lib/libx.so: cannot open" becomes "libx.so: cannot open";
  // without ".so: " the text after the marker is kept whole.
  if (auto at = message.find(kWithError); at != std::string_view::npos) {
    std::string_view rest = message.substr(at + kWithError.size());
    constexpr std::string_view kSo = ".so: ";
    if (auto so = rest.find(kSo); so != std::string_view::npos) {
      std::string_view library = rest.substr(0, so);
      if (auto slash = library.rfind('/'); slash != std::string_view::npos) library = library.substr(slash + 1);
      return fmt::format("{}{}{}", library, kSo, rest.substr(so + kSo.size()));
    }
    return std::string(rest);
  }
  return std::string(message);
}

std::string gib_text(std::uint64_t bytes) {
  // Binary gibibytes with one decimal: 3221225472 bytes give "3.0 GiB".
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / 1073741824.0);
}

// Sums regular files in the encoder's directory, the current directory when it has no parent.
// symlink_status leaves symlinks uncounted; an entry whose status or size fails is skipped, and an
// iteration error stops with the partial total.
std::uint64_t model_memory_needed(const fs::path& encoder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(encoder.parent_path().empty() ? fs::path(".") : encoder.parent_path(), ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code size_ec;
      // What the file system reports for the entry itself, as a metadata read would.
      auto status = it->symlink_status(size_ec);
      if (size_ec) continue;
      if (fs::is_regular_file(status)) {
        auto size = it->file_size(size_ec);
        if (!size_ec) total = saturating_add(total, size);
      }
    }
  }
  // Twice the sum, saturating: 1.5 GiB of files give 3.0 GiB needed.
  return saturating_add(total, total);
}

const std::vector<unsigned char>& cuda_probe_graph() {
  // Written by edge-stt/tests/fixtures/make_probe_graph.py; a test compares the two.
  static const std::vector<unsigned char> bytes = {
      0x08, 0x08, 0x12, 0x09, 0x64, 0x6f, 0x72, 0x76, 0x2d, 0x65, 0x64, 0x67, 0x65, 0x3a, 0xba, 0x01, 0x0a,
      0x0f, 0x0a, 0x01, 0x78, 0x0a, 0x01, 0x77, 0x12, 0x01, 0x63, 0x22, 0x04, 0x43, 0x6f, 0x6e, 0x76, 0x0a,
      0x11, 0x0a, 0x01, 0x63, 0x0a, 0x01, 0x6d, 0x12, 0x01, 0x79, 0x22, 0x06, 0x4d, 0x61, 0x74, 0x4d, 0x75,
      0x6c, 0x12, 0x0a, 0x63, 0x75, 0x64, 0x61, 0x5f, 0x70, 0x72, 0x6f, 0x62, 0x65, 0x2a, 0x19, 0x08, 0x01,
      0x08, 0x01, 0x08, 0x03, 0x10, 0x01, 0x22, 0x0c, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00,
      0x00, 0x80, 0x3f, 0x42, 0x01, 0x77, 0x2a, 0x3b, 0x08, 0x06, 0x08, 0x02, 0x10, 0x01, 0x22, 0x30, 0x00,
      0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00,
      0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80,
      0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x80, 0x3f, 0x42, 0x01, 0x6d, 0x5a,
      0x17, 0x0a, 0x01, 0x78, 0x12, 0x12, 0x0a, 0x10, 0x08, 0x01, 0x12, 0x0c, 0x0a, 0x02, 0x08, 0x01, 0x0a,
      0x02, 0x08, 0x01, 0x0a, 0x02, 0x08, 0x08, 0x62, 0x17, 0x0a, 0x01, 0x79, 0x12, 0x12, 0x0a, 0x10, 0x08,
      0x01, 0x12, 0x0c, 0x0a, 0x02, 0x08, 0x01, 0x0a, 0x02, 0x08, 0x01, 0x0a, 0x02, 0x08, 0x02, 0x42, 0x04,
      0x0a, 0x00, 0x10, 0x0d};
  // Built once on first call and kept for the process.
  return bytes;
}

Result<std::vector<float>> run_probe_graph(bool on_cuda) {
  // A runtime version that cannot be obtained ends the probe with its error before any API call.
  auto version = onnx_runtime_version();
  if (!version) return Err(std::move(version).error());
  const OrtApi& api = ort_api();
  // Copies the text before releasing the status it came from.
  auto message = [&api](OrtStatus* status) {
    std::string text = api.GetErrorMessage(status);
    api.ReleaseStatus(status);
    return Err(std::move(text));
  };

  OrtSessionOptions* options = nullptr;
  if (OrtStatus* status = api.CreateSessionOptions(&options)) return message(status);
  // Releases the options on every later return, errors included.
  struct ReleaseOptions {
    const OrtApi& api;
    OrtSessionOptions* o;
    ~ReleaseOptions() { api.ReleaseSessionOptions(o); }
  } release_options{api, options};
  if (on_cuda) {
    // This call fails when the CUDA provider cannot be registered (library missing, no device),
    // instead of quietly leaving the session on the CPU.
    OrtCUDAProviderOptions cuda{};
    if (OrtStatus* status = api.SessionOptionsAppendExecutionProvider_CUDA(options, &cuda)) return message(status);
  }

  const auto& graph = cuda_probe_graph();
  OrtSession* session = nullptr;
  if (OrtStatus* status = api.CreateSessionFromArray(ort_env(), graph.data(), graph.size(), options, &session))
    return message(status);
  OnnxSession probe(session, {"y"});
  const std::vector<float> ones(8, 1.0f);
  // Eight ones shaped 1x1x8 as input "x".
  const OnnxInput inputs[] = {OnnxInput::f32("x", ones, {1, 1, 8})};
  const std::string_view outputs[] = {"y"};
  auto ran = probe.run(inputs, outputs);
  // An empty reason is replaced so the caller always gets a message.
  if (!ran) return Err(ran.error().reason.empty() ? std::string("probe graph gave no output") : ran.error().reason);
  return std::move((*ran)[0]);
}

ComputeDevice::ComputeDevice(fs::path nvidia_driver_file, Options options)
    : nvidia_driver_file_(std::move(nvidia_driver_file)), options_(std::move(options)) {
  // Without injected values the real CUDA session test and the process-wide flag are used.
  if (!options_.session_test) options_.session_test = cuda_session_test;
  if (!options_.passed) options_.passed = &g_session_test_passed;
}

Provider ComputeDevice::choose(ProviderPreference preference, const fs::path& encoder, bool int8_model) {
  std::error_code ec;
  (void)fs::status(nvidia_driver_file_, ec);
  const bool driver_loaded = !ec;
  auto probed = [&]() -> Provider {
    // A failed probe never errors out: it falls back to CPU with the reason in the label.
    if (auto ok = probe_cuda_device(encoder); !ok) return Provider::cpu("CUDA unavailable: " + ok.error());
    return {ComputeProvider::Cuda, std::nullopt};
  };
  switch (preference) {
    case ProviderPreference::Cuda:
      return probed();
    case ProviderPreference::Automatic:
      // No driver gives plain CPU with no reason.
      if (!driver_loaded) return Provider::cpu();
      if (int8_model)
        return Provider::cpu(
            fmt::format("int8 model, no gain on the GPU (use a non-quantized one, e.g. {})", kGpuModelSuggestion));
      return probed();
    case ProviderPreference::CoreMl:
      // Returned without any check.
      return {ComputeProvider::CoreMl, std::nullopt};
    case ProviderPreference::Cpu:
      break;
  }
  return Provider::cpu();
}

std::optional<std::uint64_t> ComputeDevice::gpu_free_bytes() const {
  ChildCommand command;
  command.program = "nvidia-smi";
  // Asks GPU index 0 only, in MiB without header or units, so the output is a bare number.
  command.args = {"--query-gpu=memory.free", "--format=csv,noheader,nounits", "-i", "0"};
  command.search_path = options_.search_path;
  command.stdout_mode = Stdio::Pipe;
  // A hung tool must not stall the warm-up: at the limit its group is killed and reaped, and
  // the memory check is skipped like any other nvidia-smi problem.
  auto ran = run_child(command, RunLimits{options_.nvidia_smi_limit, 64 * 1024});
  // Any failure gives no value, and probe_cuda_device then skips the memory check.
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  auto mib = parse_count(trim(ran->out));
  if (!mib) return std::nullopt;
  constexpr std::uint64_t kMiB = 1'048'576;
  // Saturates instead of overflowing.
  if (*mib > std::numeric_limits<std::uint64_t>::max() / kMiB) return std::numeric_limits<std::uint64_t>::max();
  return *mib * kMiB;
}

Status ComputeDevice::probe_cuda_device(const fs::path& encoder) {
  const std::uint64_t needed = model_memory_needed(encoder);
  // Checked only when free memory is known. Example: 2.0 GiB free, 3.0 GiB needed gives "2.0 GiB
  // free on the GPU, the model needs 3.0 GiB".
  if (auto free = gpu_free_bytes(); free && *free < needed)
    return Err(fmt::format("{} free on the GPU, the model needs {}", gib_text(*free), gib_text(needed)));
  // The memory check runs at every probe; the session test only until it has passed once.
  if (options_.passed->load()) return {};
  if (auto tested = options_.session_test(); !tested) {
    // Logs the full runtime message; the caller gets the condensed one.
    log::logger("dorv_edge_stt::device")->warn("transcribe: CUDA probe failed: {}", tested.error());
    return Err(condense_cuda_error(tested.error()));
  }
  options_.passed->store(true);
  return {};
}

}  // namespace dorv::stt
