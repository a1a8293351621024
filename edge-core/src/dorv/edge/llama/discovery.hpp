// The accelerator the local language model would use, asked of llama-server itself: it runs
// once with "--list-devices" and the first usable device line it prints becomes a
// `LlamaDevice`. `system_info` reports it as the GPU name and memory budget.
//
// The probe runs at most once per process (`cached_llama_device`); its result, an empty one
// included, is kept for the life of the process, so a device plugged in later needs a restart.
// A probe that does not end within its limit is killed with its process group and counts as
// "no device": a hanging executable must not hang every later reader. Blocking: call from the
// blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::edge {

struct LlamaDevice {
  std::string name;               // as printed, trimmed
  std::uint64_t memory_bytes = 0;  // the first number printed for the device, in MiB, × 1 MiB
  bool operator==(const LlamaDevice&) const = default;
};

inline constexpr std::chrono::milliseconds kLlamaProbeLimit{10'000};

// The first device line of `--list-devices` output: a line starting with "MTL", "CUDA",
// "Vulkan", "ROCm" or "SYCL", then "…: {name} ({MiB} …", with MiB a positive whole number.
std::optional<LlamaDevice> parse_llama_devices(std::string_view text);

// Runs the located llama-server with "--list-devices" (standard output, then standard error)
// and parses what it printed. Empty when there is no executable, the child cannot run, or it
// outlives `limit`.
std::optional<LlamaDevice> probe_llama_devices(std::chrono::milliseconds limit = kLlamaProbeLimit);

// A once-filled cell: the first reader runs `probe`, concurrent first readers wait for it, every
// later reader gets the stored value.
class LlamaDeviceCell {
 public:
  explicit LlamaDeviceCell(std::function<std::optional<LlamaDevice>()> probe) : probe_(std::move(probe)) {}
  std::optional<LlamaDevice> get();

 private:
  std::function<std::optional<LlamaDevice>()> probe_;
  std::once_flag once_;
  std::optional<LlamaDevice> value_;
};

// The process's cell over `probe_llama_devices`.
std::optional<LlamaDevice> cached_llama_device();

}  // namespace dorv::edge
