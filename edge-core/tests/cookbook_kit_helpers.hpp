// What the tests of kit preparation and the runner share: archives and kits built by the
// Python fixture script, the archive stand-in (tests/peers/archive_server.py), prepared
// execution folders, and small file and process checks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/edge/testing/reporting_peer.hpp"

namespace dorv::edge::ws::cookbook::testing {

// Where the Debian python3 lives; the scripts need nothing else.
inline constexpr const char* kSystemSearchPath = "/usr/bin:/bin";

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The archive of a fixture case (cookbook_archives.py's CASES), built once per test process.
std::filesystem::path hostile_archive(const std::string& name);

// A valid kit archive "{name}-{version}" whose scripts/install.py is `installer`.
std::string kit_archive(const std::string& name, const std::string& version, const std::string& installer);

// A folder holding one executable "python3" shell script with `body` (after "#!/bin/sh").
std::filesystem::path fake_python(const std::filesystem::path& folder, const std::string& body);

// How long a test waits for what a working system does in a second or two (a kit starting,
// a killed process ending): a bound far beyond any machine's speed, never the thing a verdict
// rests on.
inline constexpr std::chrono::seconds kPatience{120};

// True when the process has ended: no process has this id, or it is a zombie (an orphan
// waits for whoever adopts it to reap it, which is not ours to control).
bool process_gone(pid_t pid);
// Waits until process_gone(pid).
bool wait_gone(pid_t pid, std::chrono::milliseconds limit = kPatience);

// Reads a JSON file; null when it cannot be read.
Json read_json_file(const std::filesystem::path& path);

// The archive stand-in on 127.0.0.1, answering paths as `script` says.
class ArchivePeer {
 public:
  struct Options {
    Json script = Json::object();
    std::string cert_file;  // with key_file: https
    std::string key_file;
  };
  explicit ArchivePeer(Options options);

  int port() const { return peer_.port(); }
  std::string url(const std::string& path, const std::string& scheme = "http",
                  const std::string& host = "127.0.0.1") const;
  // The paths requested so far.
  std::vector<std::string> requests() const;

 private:
  std::vector<std::string> requests_;
  dorv::edge::testing::ReportingPeer peer_;  // last: its reports fill the member above
};

// An execution folder as preparation leaves it, for running runner.py directly.
struct PreparedJob {
  std::filesystem::path root;  // the store root
  std::filesystem::path job;   // root / "ident" / id
  std::filesystem::path kit;   // job / package / Kit-1.0
};
// Prepares root/ident/`id` with a "preparing" receipt, kit-request.json for `action`, the
// kit's folder with `installer` as scripts/install.py, runner.py and, when given, the
// runner's timing override.
PreparedJob prepare_job(const std::filesystem::path& root, const std::string& id, const std::string& action,
                        const std::string& installer, const Json& timing = Json());

// The runner's command for a prepared job (python3 from the system search path).
ChildCommand runner_command(const PreparedJob& prepared);

}  // namespace dorv::edge::ws::cookbook::testing
