/*
 * Finds the first accelerator line in llama-server's device listing and runs the child that prints
 * it. `parse_llama_devices` cuts the text into lines, drops a trailing "\r" and the surrounding
 * spaces, and hands each line to `parse_line`. That line must start with a backend prefix, then
 * have ": ", a name ending at " (", and a whole MiB count as the next word. `probe_llama_devices`
 * parses standard output followed by standard error, so a device printed on standard output wins.
 * `cached_llama_device` keeps one probe result in a function-local cell guarded by
 * `std::call_once`.
 */
#include "dorv/edge/llama/discovery.hpp"

#include <array>
#include <cctype>
#include <limits>

#include "dorv/common/child_process.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/edge/llama/locate.hpp"

namespace dorv::edge {
namespace {

// Created on the first call; every later call returns the same shared logger.
std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_edge_core::llama::discovery");
  return log;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// "+"? digits, fitting in 64 bits; nothing else.
std::optional<std::uint64_t> parse_count(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying. With 1844674407370955161 already read, a last digit 5 passes and
    // gives the 64-bit maximum, while 6 fails because (max − 6) / 10 is 1844674407370955160.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<LlamaDevice> parse_line(std::string_view line) {
  static constexpr std::array<std::string_view, 5> kBackends = {"MTL", "CUDA", "Vulkan", "ROCm", "SYCL"};
  bool backend = false;
  // A prefix test only, so "CUDA0" or "Vulkan1" qualify.
  for (auto name : kBackends) backend = backend || line.starts_with(name);
  if (!backend) return std::nullopt;
  auto colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  // For "CUDA0: GPU A (8192 MiB, 7900 MiB free)" the name is "GPU A" and the word after " (" is
  // "8192", giving 8192 × 1048576 bytes.
  auto rest = line.substr(colon + 2);
  auto paren = rest.find(" (");
  if (paren == std::string_view::npos) return std::nullopt;
  auto name = trim(rest.substr(0, paren));
  auto after = rest.substr(paren + 2);
  std::size_t start = 0;
  while (start < after.size() && is_space(after[start])) ++start;
  std::size_t end = start;
  while (end < after.size() && !is_space(after[end])) ++end;
  // Only the first whitespace-delimited word counts, so "(8192MiB, …" yields "8192MiB,", which
  // parse_count rejects, and the line is no device.
  auto mib = parse_count(after.substr(start, end - start));
  if (!mib || *mib == 0) return std::nullopt;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // A count past 2^44 MiB would wrap; no device has that much, so such a line is no device.
  if (*mib > std::numeric_limits<std::uint64_t>::max() / kMiB) return std::nullopt;
  return LlamaDevice{std::string(name), *mib * kMiB};
}

}  // namespace

std::optional<LlamaDevice> parse_llama_devices(std::string_view text) {
  for (;;) {
    auto newline = text.find('\n');
    auto line = text.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto device = parse_line(trim(line))) return device;
    // A last line without "\n" was already tried above, since substr with npos takes the rest of
    // the text.
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return std::nullopt;
}

std::optional<LlamaDevice> probe_llama_devices(std::chrono::milliseconds limit) {
  auto server = locate_llama_server();
  if (!server) return std::nullopt;
  ChildCommand command;
  command.program = server->string();
  command.args = {"--list-devices"};
  set_llama_library_path(command);
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  auto output = run_child(command, RunLimits{.timeout = limit});
  if (!output) {
    logger()->debug("llama --list-devices probe failed to run: {}", output.error());
    return std::nullopt;
  }
  if (output->timed_out) {
    logger()->debug("llama --list-devices probe failed to run: no answer within {} ms, killed", limit.count());
    return std::nullopt;
  }
  return parse_llama_devices(utf8_lossy(output->out) + utf8_lossy(output->err));
}

std::optional<LlamaDevice> LlamaDeviceCell::get() {
  // Concurrent first callers block until the probe returns; an empty result is stored just like a
  // found one.
  std::call_once(once_, [this] { value_ = probe_(); });
  return value_;
}

std::optional<LlamaDevice> cached_llama_device() {
  static LlamaDeviceCell cell([] { return probe_llama_devices(); });
  return cell.get();
}

}  // namespace dorv::edge
