/*
 * Installs a copy of the fake `op` in a temporary folder and points it at a scenario file and a
 * run log. It does this through two environment variables held for as long as the FakeOp lives.
 * Tests write plans with scenario(), read every logged run back with runs(), and pass options() to
 * the runner so it finds only the fake. wait_no_process polls until a process id names no process.
 */
#include "op_test_helpers.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::op_testing {

namespace stdfs = std::filesystem;

// The environment members can use dir_ because dir_ is declared first, so it is built before them.
FakeOp::FakeOp()
    : scenario_env_("DORV_FAKE_OP_SCENARIO", (dir_.path() / "scenario.json").string()),
      log_env_("DORV_FAKE_OP_LOG", (dir_.path() / "runs.jsonl").string()) {
  stdfs::create_directories(bin());
  stdfs::copy_file(stdfs::path(::dorv::build_tree::source_dir()) / "tests/peers/op/op", bin() / "op");
  // Writing an empty plan at once means the scenario file exists before any run.
  scenario(Json::object());
}

void FakeOp::scenario(const Json& plans) {
  // The file is truncated, so each call replaces all earlier plans.
  std::ofstream(dir_.path() / "scenario.json", std::ios::trunc) << to_compact(plans);
}

std::vector<Json> FakeOp::runs() const {
  std::vector<Json> out;
  std::ifstream in(dir_.path() / "runs.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // A line that does not parse is skipped rather than failing the whole read.
    if (auto parsed = parse_json(line)) out.push_back(*parsed);
  }
  return out;
}

OpRunOptions FakeOp::options(std::chrono::milliseconds limit) const {
  OpRunOptions options;
  options.limit = limit;
  // The path is captured by value, so the options stay usable apart from this FakeOp.
  options.search_path = [bin = bin().string()] { return bin; };
  return options;
}

bool wait_no_process(pid_t pid, std::chrono::milliseconds limit) {
  // Signal 0 delivers nothing. An answer of -1 with ESRCH means the process no longer exists; this
  // is checked every 10 ms until the limit.
  return ::dorv::testing::eventually([pid] { return ::kill(pid, 0) == -1 && errno == ESRCH; }, limit,
                                     std::chrono::milliseconds(10));
}

}  // namespace dorv::edge::op_testing
