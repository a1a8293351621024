/*
 * Gathers device facts for the front end: a persistent device identifier, the host name and
 * architecture, and CPU, memory and GPU figures. The identifier is read from a file in the
 * application's local data folder, or else created from a fallback or a random version-4 UUID and
 * written there. System figures come from parsing /proc/cpuinfo and /proc/meminfo, with sysconf
 * and architecture fallbacks, and are collected on the blocking pool. UTF-8 helpers built on GLib
 * trim and split on Unicode white space.
 */
#include "commands/device.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "lib/setup.hpp"
#include "dorv/edge/llama/discovery.hpp"

namespace dorv::app {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_desktop_lib::commands");
  return log;
}

// True for the Unicode white-space code points, not only ASCII ones, so trimming also removes
// no-break and ideographic spaces.
bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Reads the whole file as bytes; nullopt when it cannot be opened or the stream goes bad while
// reading.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

// A plain replacing write (truncate, then write), as the identifier file has always had.
Status write_plain(const fs::path& path, std::string_view text) {
  // The 0666 mode is further reduced by the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(std::strerror(errno));
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from done until all are
  // written, retrying on EINTR.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Err(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Err(std::strerror(errno));
  return {};
}

}  // namespace

std::string trim_whitespace(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !is_white_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

// Returns the trimmed text up to its first white-space character: "  ab cd" gives "ab", and empty
// text gives "".
std::string first_word(std::string_view text) {
  std::string trimmed = trim_whitespace(text);
  const char* begin = trimmed.data();
  const char* end = begin;
  const char* stop = trimmed.data() + trimmed.size();
  while (end < stop && !is_white_space(g_utf8_get_char(end))) end = g_utf8_next_char(end);
  return std::string(begin, end);
}

// Chosen at compile time from the target macros; any other target reports "unknown".
std::string_view architecture_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// ---- device_id ----------------------------------------------------------------------------

Result<std::string> random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("device id RNG: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  // Forces the version nibble to 4 and the two variant bits to 10, as a version-4 UUID requires.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex layout, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

Result<std::string> device_id_in(const fs::path& folder,
                                 const std::optional<std::string>& fallback) {
  fs::path file = folder / kDeviceIdFile;
  // A stored id is used only when the file is valid UTF-8 and not blank after trimming; otherwise
  // it is replaced.
  if (auto stored = read_text_file(file);
      stored && g_utf8_validate(stored->data(), static_cast<gssize>(stored->size()), nullptr)) {
    std::string id = trim_whitespace(*stored);
    if (!id.empty()) return id;
  }
  std::string id;
  if (fallback) id = trim_whitespace(*fallback);
  // An empty or blank fallback falls through to a fresh random id.
  if (id.empty()) id = DORV_TRY(random_uuid_v4());
  // The chosen id is written before it is returned, so later calls read the same value; a failed
  // write fails the call.
  if (auto written = write_plain(file, id); !written) {
    return Err(fmt::format("persist device id: {}", written.error()));
  }
  logger()->info("device id stored in {}", file.string());
  return id;
}

Result<Json> device_id(shell::AppHandle& app, const std::optional<std::string>& fallback) {
  fs::path folder = DORV_TRY(ensure_app_local_data_dir(app));
  return Json(DORV_TRY(device_id_in(folder, fallback)));
}

// ---- device_info --------------------------------------------------------------------------

Json device_info() {
  long limit = ::sysconf(_SC_HOST_NAME_MAX);
  // sysconf may return -1 or a small limit; at least 255 is used, plus one byte.
  std::size_t size = static_cast<std::size_t>(std::max<long>(limit, 255)) + 1;
  std::vector<char> buffer(size, '\0');
  std::string name = "Unknown device";
  if (::gethostname(buffer.data(), buffer.size()) == 0) {
    // The name ends at the first zero byte; a name that is not valid UTF-8 leaves "Unknown
    // device".
    std::size_t length = std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin();
    if (g_utf8_validate(buffer.data(), static_cast<gssize>(length), nullptr)) {
      name.assign(buffer.data(), length);
    }
  }
  return Json{{"device_name", name}, {"os", fmt::format("Linux ({})", architecture_name())}};
}

// ---- system_info --------------------------------------------------------------------------

namespace {

// "key<TAB>: value" → (trimmed key, trimmed value).
std::pair<std::string, std::string> split_report_line(std::string_view line) {
  // Text without a colon becomes the whole key with an empty value.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return {trim_whitespace(line), ""};
  return {trim_whitespace(line.substr(0, colon)), trim_whitespace(line.substr(colon + 1))};
}

template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    // A final line without a newline is still passed to fn; a trailing newline adds no empty call.
    auto end = text.find('\n');
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  std::uint64_t value = 0;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Refuses once value * 10 + 9 could exceed UINT64_MAX, so such digits give nullopt rather than
    // a wrapped value.
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// Counts one logical CPU per processor line. The brand comes only from the first block: first_done
// turns true at the second processor line, so a model name seen after that line is ignored even
// when the first block had none.
CpuFacts parse_cpuinfo(std::string_view text) {
  CpuFacts facts;
  bool first_seen = false, first_done = false;
  for_each_line(text, [&](std::string_view line) {
    auto [key, value] = split_report_line(line);
    if (key == "processor") {
      ++facts.logical_cpus;
      if (first_seen) first_done = true;
      first_seen = true;
    } else if (key == "model name" && first_seen && !first_done && facts.first_brand.empty()) {
      facts.first_brand = value;
    }
  });
  return facts;
}

MemoryFacts parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, free, buffers, cached;
  for_each_line(text, [&](std::string_view line) {
    auto [key, value] = split_report_line(line);
    // Values are in kibibytes: "MemTotal:       16318536 kB".
    std::string_view number = value;
    if (number.ends_with(" kB")) number.remove_suffix(3);
    // Lines whose value, after dropping " kB", is not a plain count are skipped.
    auto kib = parse_u64(trim_whitespace(number));
    if (!kib) return;
    // For example, MemTotal 16318536 kB becomes 16710180864 bytes.
    std::uint64_t bytes = *kib * 1024;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") free = bytes;
    else if (key == "Buffers") buffers = bytes;
    else if (key == "Cached") cached = bytes;
  });
  MemoryFacts facts;
  facts.total_bytes = total.value_or(0);
  // Kernels before 3.14 have no MemAvailable; free plus reclaimable caches is the estimate
  // they recommended.
  facts.available_bytes =
      available.value_or(free.value_or(0) + buffers.value_or(0) + cached.value_or(0));
  return facts;
}

// The answer used when collection fails: zero counts, an empty brand and null GPU fields.
Json default_system_info() {
  return Json{{"cpu_brand", ""},       {"cpu_cores", 0},   {"ram_total_bytes", 0},
              {"ram_available_bytes", 0}, {"gpu_name", nullptr}, {"gpu_budget_bytes", nullptr}};
}

Json collect_system_info() {
  CpuFacts cpu = parse_cpuinfo(read_text_file("/proc/cpuinfo").value_or(""));
  // With no processor lines or no readable cpuinfo, the online CPU count is used instead, or 0 if
  // sysconf fails.
  if (cpu.logical_cpus == 0) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpu.logical_cpus = online > 0 ? static_cast<std::uint64_t>(online) : 0;
  }
  MemoryFacts memory = parse_meminfo(read_text_file("/proc/meminfo").value_or(""));
  // The GPU comes from a cached discovery; without one, both GPU fields are null.
  std::optional<edge::LlamaDevice> gpu = edge::cached_llama_device();
  return Json{
      {"cpu_brand", cpu.first_brand.empty() ? std::string(architecture_name()) : cpu.first_brand},
      {"cpu_cores", cpu.logical_cpus},
      {"ram_total_bytes", memory.total_bytes},
      {"ram_available_bytes", memory.available_bytes},
      {"gpu_name", gpu ? Json(gpu->name) : Json(nullptr)},
      {"gpu_budget_bytes", gpu ? Json(gpu->memory_bytes) : Json(nullptr)},
  };
}

// Any exception from the pool job is logged and replaced by the default figures, so the task
// answers with defaults instead of failing.
rt::Task<Json> system_info() {
  try {
    co_return co_await rt::run_blocking(collect_system_info);
  } catch (const std::exception& e) {
    logger()->warn("system info task failed: {}", e.what());
  } catch (...) {
    logger()->warn("system info task failed");
  }
  co_return default_system_info();
}

}  // namespace dorv::app
