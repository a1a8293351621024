// A kit archive from the service to an unpacked kit folder: the download with its limits,
// the interpreter the kit's scripts run with, and the extractor run as a child.
//
// Every failure is one receipt code (codes.hpp). The download holds the archive in memory
// (at most 20 MiB) and follows no redirect; https verifies the chain and the host name, plain
// http is allowed only to a loopback host and only connects to loopback addresses, and no
// proxy from the environment is used (the link itself connects directly, and a proxy could
// carry a loopback fetch to another machine). All of it blocks: call it on the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge::ws::cookbook {

inline constexpr std::size_t kArchiveMaxBytes = 20'971'520;  // exactly this is accepted
inline constexpr std::string_view kArchiveFile = "archive.zip";
inline constexpr std::string_view kPackageFolder = "package";

struct ArchiveFetch {
  std::chrono::seconds limit{45};  // the whole request
  // Trust only this CA file instead of the system's roots (tests).
  std::optional<std::filesystem::path> ca_file;
  // Address pins in curl's "host:port:address" form (tests).
  std::vector<std::string> resolve;
};

// GETs `url`: its body, or "download_failed" (not http(s), plain http to a host that is not
// loopback, no connection, time limit, a broken body), "archive_unavailable" (a status outside
// 200-299) or "archive_too_large" (over 20 MiB).
Result<std::string> download_archive(std::string_view url, const ArchiveFetch& fetch = {});

// The command that runs "python3" from `search_path`: PATH set to that search path, the rest
// of our environment kept, every standard stream on the null device.
ChildCommand find_python3(const std::string& search_path);

// `python` running the extractor on `execution_dir` for the kit folder `expected`, exactly as
// preparation runs it.
ChildCommand extractor_command(ChildCommand python, const std::filesystem::path& execution_dir,
                               const std::string& expected);

inline constexpr std::chrono::milliseconds kExtractionLimit{20'000};

// Runs `command` (an extractor command) and reads its ending: success, "extraction_timeout"
// (killed with its group after `limit`), "python_unavailable" (cannot start),
// "python_version_required" (exit 78) or "unsafe_archive" (any other failure).
Status extract_archive(const ChildCommand& command, std::chrono::milliseconds limit = kExtractionLimit);

}  // namespace dorv::edge::ws::cookbook
