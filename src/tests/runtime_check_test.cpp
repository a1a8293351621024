// `tools_check_runtime`: the real node, and fake `uv` programs placed in the folders that the
// child search path adds under a temporary HOME.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/tool_path.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/dispatcher.hpp"
#include "recorded_call.hpp"
#include "runtime/runtime_check.hpp"

namespace dorv::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using dorv::testing::RecordedCall;
using dorv::testing::ScopedEnv;
using dorv::testing::TempDir;

void write_program(const stdfs::path& file, const std::string& script) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
  stdfs::permissions(file, stdfs::perms::owner_all);
}

TEST(ToolsCheckRuntime, AnswersThroughTheChildSearchPath) {
  TempDir home("dorv-runtime-home");
  ScopedEnv home_env("HOME", home.path().string());
  // Our own PATH without node's folder: a runtime found must come from the search path.
  ScopedEnv path_env("PATH", "/nowhere");
  auto app = shell::testing::FakeApp::create();
  const stdfs::path local_uv = home.path() / ".local/bin/uv";
  const stdfs::path nvm_uv = home.path() / ".nvm/versions/node/v99.0.0/bin/uv";
  auto node_version = dorv::testing::run_command("/usr/bin/node --version").output;
  while (!node_version.empty() && std::isspace(static_cast<unsigned char>(node_version.back()))) node_version.pop_back();

  const Json absent = Json::parse(R"({"installed":false,"version":null})");
  struct Case {
    std::string what;
    std::string runtime;
    std::function<void()> arrange;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"real node", "node", [] {}, Json{{"installed", true}, {"version", node_version}}},
      {"other name", "python3", [] {}, absent},
      {"letter case", "Node", [] {}, absent},
      {"empty name", "", [] {}, absent},
      {"uv absent", "uv", [] {}, absent},
      {"uv in ~/.local/bin", "uv", [&] { write_program(local_uv, "printf '  uv 0.9.9 (abc)\\n\\n'"); },
       Json{{"installed", true}, {"version", "uv 0.9.9 (abc)"}}},
      {"stderr only", "uv", [&] { write_program(local_uv, "echo 'uv 1.0' >&2"); },
       Json{{"installed", true}, {"version", nullptr}}},
      {"exit 1", "uv", [&] { write_program(local_uv, "echo 'uv 1.0'; exit 1"); }, absent},
      {"uv only in the nvm folder", "uv",
       [&] {
         stdfs::remove(local_uv);
         write_program(nvm_uv, "echo 'uv from nvm'");
       },
       Json{{"installed", true}, {"version", "uv from nvm"}}},
  };
  for (const auto& c : cases) {
    c.arrange();
    RecordedCall call(app, "tools_check_runtime", Json{{"runtime", c.runtime}});
    ASSERT_TRUE(invoke_handler(call.request()));
    auto answer = call.wait();
    ASSERT_TRUE(answer && answer->ok) << c.what << ": " << (answer ? answer->body : "no answer");
    EXPECT_EQ(Json::parse(answer->body), c.answer) << c.what;
  }

  RecordedCall missing(app, "tools_check_runtime", Json::object());
  ASSERT_TRUE(invoke_handler(missing.request()));
  missing.wait();
  EXPECT_EQ(missing.error(),
            "invalid args `runtime` for command `tools_check_runtime`: command tools_check_runtime missing required "
            "key runtime");
}

TEST(ToolsCheckRuntime, AHangingRuntimeIsKilledWithItsGroup) {
  TempDir home("dorv-runtime-hang");
  const stdfs::path pids = home.path() / "pids";
  // The runtime and a helper it started both hang.
  write_program(home.path() / "bin/uv", "sleep 1000 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string() +
                                            "; sleep 1000");
  // A run whose limit passed before the runtime had written both pids (a slow start on a loaded
  // machine) shows nothing about what a run leaves: run it again, with more time.
  int count = 0;
  std::chrono::milliseconds limit = 1s;
  for (int attempt = 0; attempt < 6 && count < 2; ++attempt, limit *= 2) {
    std::filesystem::remove(pids);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(check_tool_runtime("uv", (home.path() / "bin").string(), limit),
              Json::parse(R"({"installed":false,"version":null})"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit + 60s) << "ended at the limit, not when the runtime did";
    std::ifstream in(pids);
    count = 0;
    for (pid_t pid; in >> pid; ++count) {
      // The helper, orphaned by the kill, is adopted and reaped by the child keeper.
      EXPECT_TRUE(dorv::testing::eventually([pid] { return ::kill(pid, 0) != 0; })) << "process " << pid << " is left";
    }
  }
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace dorv::app
