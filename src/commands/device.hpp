// The device's identity and description for the front end: `device_id` (a stable identifier
// kept in the "device-id" file of the local data folder), `device_info` (host name and
// operating system) and `system_info` (CPU, memory and the accelerator of the local model).
//
// `device_id` never rewrites a usable file: an identifier, once stored, is what every later
// call answers, even one edited by hand. `device_info` and `system_info` never fail; they
// answer defaults for whatever cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::app {

inline constexpr const char* kDeviceIdFile = "device-id";

// Command `device_id` (main thread).
Result<Json> device_id(shell::AppHandle& app, const std::optional<std::string>& fallback);

// The identifier kept in `folder` (which exists): the stored one, else the trimmed fallback,
// else a new random UUID; a new identifier is written before it is answered.
Result<std::string> device_id_in(const std::filesystem::path& folder,
                                 const std::optional<std::string>& fallback);

// A random version-4 UUID in lowercase text form. Error: "device id RNG: {}".
Result<std::string> random_uuid_v4();

// `text` without white space (Unicode White_Space) at both ends; `text` is valid UTF-8.
std::string trim_whitespace(std::string_view text);

// The first word of `text` (words are separated by Unicode White_Space); empty when it has none.
std::string first_word(std::string_view text);

// The processor architecture name of this build ("x86_64").
std::string_view architecture_name();

// Command `device_info`: {device_name, os}.
Json device_info();

// The figures `system_info` reads from the kernel's reports.
struct CpuFacts {
  std::string first_brand;  // trimmed; empty when there is no CPU entry
  std::uint64_t logical_cpus = 0;
};
struct MemoryFacts {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
CpuFacts parse_cpuinfo(std::string_view text);
MemoryFacts parse_meminfo(std::string_view text);

// The whole collection, blocking (runs on the blocking pool).
Json collect_system_info();
// The answer when the collection fails: empty brand, zeros, null GPU fields.
Json default_system_info();
// Command `system_info`: collects on the blocking pool; never an error.
rt::Task<Json> system_info();

}  // namespace dorv::app
