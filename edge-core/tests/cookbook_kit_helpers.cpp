/*
 * Builds the files and processes that the kit tests need. Archives and kits come from a Python
 * fixture script, which runs as a child process with a 120-second bound and throws
 * std::runtime_error when it fails. ArchivePeer runs a Python archive server and keeps the paths
 * named by its request reports. prepare_job writes an execution folder directly, so that
 * runner_command can start runner.py without running preparation first. The smaller helpers read
 * and write whole files in binary mode and check through kill and /proc whether a process has
 * ended.
 */
#include "cookbook_kit_helpers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/ws/cookbook/archive.hpp"
#include "dorv/edge/ws/cookbook/preparation.hpp"
#include "dorv/edge/ws/cookbook/scripts.hpp"
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::ws::cookbook::testing {
namespace {

namespace stdfs = std::filesystem;

std::string fixture_script() { return std::string(::dorv::build_tree::source_dir()) + "/edge-core/tests/fixtures/cookbook_archives.py"; }

void run_fixture(const std::vector<std::string>& args) {
  ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {fixture_script()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.stderr_mode = Stdio::Inherit;
  // Stderr is inherited, so the script's own errors show in the test output. Either an empty
  // result or a non-success status throws.
  auto done = run_child(command, {.timeout = std::chrono::seconds(120)});
  if (!done || !done->status.success()) throw std::runtime_error("the archive fixture script failed");
}

}  // namespace

std::string read_file(const stdfs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void write_file(const stdfs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

stdfs::path hostile_archive(const std::string& name) {
  // Both statics are shared across the process. The first call from any thread writes every
  // hostile case in one fixture run, and later calls only form a path, such as
  // hostile_archive("symlink") giving <dir>/symlink.zip.
  static dorv::testing::TempDir dir("dorv-cookbook-archives");
  static std::once_flag built;
  std::call_once(built, [] { run_fixture({"hostile", dir.path().string()}); });
  return dir.path() / (name + ".zip");
}

std::string kit_archive(const std::string& name, const std::string& version, const std::string& installer) {
  // The folder belongs to this call only, so the kit's bytes are read out before the function
  // returns.
  dorv::testing::TempDir dir("dorv-cookbook-kit");
  write_file(dir.path() / "install.py", installer);
  run_fixture({"kit", (dir.path() / "kit.zip").string(), name, version, (dir.path() / "install.py").string()});
  return read_file(dir.path() / "kit.zip");
}

stdfs::path fake_python(const stdfs::path& folder, const std::string& body) {
  stdfs::create_directories(folder);
  write_file(folder / "python3", "#!/bin/sh\n" + body + "\n");
  // owner_all gives the owner read, write and execute, which lets a search-path lookup run this
  // script as python3.
  stdfs::permissions(folder / "python3", stdfs::perms::owner_all);
  return folder;
}

bool process_gone(pid_t pid) {
  // Signal 0 sends nothing; ESRCH alone means the pid is free. Any other error, such as EPERM,
  // falls through to the /proc check.
  if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
  // "pid (comm) S ...": the state follows the last ")". Read with getline, which reports a
  // process that ended meanwhile as a failed read instead of throwing as istreambuf_iterator does.
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return true;
  // For "42 (a) b) Z 1", rfind finds the ")" before " Z", so stat[end + 2] is 'Z'. The size check
  // keeps a truncated line from reading out of range.
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  // Polls every 10 ms until the limit runs out.
  return ::dorv::testing::eventually([pid] { return process_gone(pid); }, limit, std::chrono::milliseconds(10));
}

Json read_json_file(const stdfs::path& path) {
  auto parsed = parse_json(read_file(path));
  // A parse failure gives null, the same result as an unreadable file, because read_file then
  // returns an empty string.
  return parsed ? *parsed : Json();
}

// --- ArchivePeer ---

namespace {

ChildCommand archive_peer_command(const ArchivePeer::Options& options) {
  ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {std::string(::dorv::build_tree::source_dir()) + "/tests/peers/archive_server.py", "--script",
                  to_compact(options.script)};
  if (!options.cert_file.empty()) {
    // The key goes with the certificate, and only when cert_file is set.
    command.args.insert(command.args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  }
  command.stderr_mode = Stdio::Inherit;
  return command;
}

}  // namespace

ArchivePeer::ArchivePeer(Options options)
    : peer_(archive_peer_command(options), "the archive stand-in", [this](Json& report) {
        // The callback sees every report, but only "request" events are kept, in arrival order.
        // requests() copies them through peer_.locked.
        if (report.value("event", "") == "request") requests_.push_back(report["path"].get<std::string>());
      }) {}

std::string ArchivePeer::url(const std::string& path, const std::string& scheme, const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(port()) + path;
}

std::vector<std::string> ArchivePeer::requests() const {
  return peer_.locked([&] { return requests_; });
}

// --- prepared jobs ---

PreparedJob prepare_job(const stdfs::path& root, const std::string& id, const std::string& action,
                        const std::string& installer, const Json& timing) {
  PreparedJob prepared;
  stdfs::create_directories(root);
  // canonical needs an existing path, so the root is created first.
  prepared.root = stdfs::canonical(root);
  prepared.job = prepared.root / "ident" / id;
  prepared.kit = prepared.job / "package" / "Kit-1.0";
  stdfs::create_directories(prepared.kit / "scripts");
  write_file(prepared.kit / "native-install.json", R"({"protocol":1,"cookbook":{"name":"Kit","version":"1.0"}})");
  write_file(prepared.kit / "scripts" / "install.py", installer);
  Json receipt = Json::object();
  receipt["protocol"] = 1;
  receipt["execution_id"] = id;
  receipt["state"] = "preparing";
  receipt["fingerprint"] = std::string(64, 'f');
  receipt["updated_at"] = 1;
  receipt["steps"] = Json::array();
  write_file(prepared.job / "receipt.json", to_compact(receipt));
  Start start;
  start.action = action;
  start.answers = Json{{"colour", "blue"}};
  // Only an install start carries a digest.
  if (action == "install") start.digest = std::string(64, 'd');
  write_file(prepared.job / "kit-request.json",
             to_compact(kit_request(start, Identity{"https://svc.example/api", "user-1", "tenant_1", "dev-1"})));
  write_file(prepared.job / "archive.zip", "zip");
  write_file(prepared.job / "runner.py", std::string(runner_script()));
  // The default null timing writes no override file.
  if (!timing.is_null()) write_file(prepared.job / "runner-timing.json", to_compact(timing));
  return prepared;
}

ChildCommand runner_command(const PreparedJob& prepared) {
  // python3 is looked up on kSystemSearchPath only.
  return supervisor_command(find_python3(kSystemSearchPath), prepared.job, prepared.root);
}

}  // namespace dorv::edge::ws::cookbook::testing
