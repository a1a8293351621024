// The fake `op` (tests/peers/op/op) in a private folder, with its scenario file and log.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/op_runner.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::op_testing {

class FakeOp {
 public:
  // Installs the fake as dir/bin/op.
  FakeOp();
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  const std::filesystem::path& home() const { return dir_.path(); }
  // The plans of the next runs (see the fake's header); replaces earlier ones.
  void scenario(const Json& plans);
  // Every run so far: {"argv","path","pid"[,"grandchild"]}.
  std::vector<Json> runs() const;
  // Options whose search path is the fake's folder only, with a deadline.
  OpRunOptions options(std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

 private:
  dorv::testing::TempDir dir_{"dorv-op"};
  dorv::testing::ScopedEnv scenario_env_;
  dorv::testing::ScopedEnv log_env_;
};

// Waits until kill(pid, 0) answers ESRCH (a zombie still answers).
bool wait_no_process(pid_t pid, std::chrono::milliseconds limit = ::dorv::testing::kEventuallyLimit);

}  // namespace dorv::edge::op_testing
