#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "dorv/edge/tool_path.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"

namespace dorv::edge {
namespace {

using dorv::testing::TempDir;

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFixed = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin";
// For shells that end on their own: far above a slow start on a loaded machine, never reached.
constexpr auto kEndsFirst = 60s;

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto colon = text.find(':', start);
    out.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

TEST(ToolSearchPath, MergesEnvironmentLoginShellAndFixedFolders) {
  struct Case {
    const char* name;
    ToolPathEnv env;
    std::vector<std::string> login;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, kFixed},
      {"program PATH first, empty and repeated entries dropped",
       {.path = "/a::/b:/a:/usr/bin:"},
       {},
       std::string("/a:/b:/usr/bin:/usr/local/bin:/opt/homebrew/bin:/bin")},
      {"login entries after the program's, duplicates keep their first place",
       {.path = "/a:/b"},
       {"/b", "", "/c", "/a", "/c"},
       std::string("/a:/b:/c:") + kFixed},
      {"a PATH that is not UTF-8 is ignored whole",
       {.path = std::string("/ok:/bad\xff")},
       {"/login"},
       std::string("/login:") + kFixed},
      {"both probe variants reporting the same PATH",
       {},
       {"/x", "/usr/bin", "/x", "/usr/bin"},
       std::string("/x:/usr/bin:/usr/local/bin:/opt/homebrew/bin:/bin")},
      {"a greeting stays inside the first entry",
       {},
       {"Welcome!\n/g/bin", "/h/bin\nbye"},
       std::string("Welcome!\n/g/bin:/h/bin\nbye:") + kFixed},
      {"HOME without tool folders still adds its two folders",
       {.home = "/nonexistent-home"},
       {},
       std::string(kFixed) + ":/nonexistent-home/.local/bin:/nonexistent-home/.cargo/bin"},
      {"HOME that is not UTF-8 is converted with replacement characters",
       {.home = std::string("/h\xff")},
       {},
       std::string(kFixed) + ":/h\xEF\xBF\xBD/.local/bin:/h\xEF\xBF\xBD/.cargo/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_search_path_with(c.env, c.login), c.expected);
  }
}

TEST(ToolSearchPath, NodeVersionFoldersComeNewestFirst) {
  TempDir home;
  const auto node = home.path() / ".nvm/versions/node";
  for (const char* name : {"v18.19.0", "v9.0.0", "v20.11.1", "system", "vv20.2", " v20.11.3 "}) {
    stdfs::create_directories(node / name);
  }
  std::ofstream(node / "v21.0.0");  // any entry counts, whatever its type
  stdfs::create_directories(node / "v99999999999999999999.1.0");  // too large: reads as 0.1.0

  const std::string result = tool_search_path_with({.home = home.path().string()}, {});
  const std::string h = home.path().string();
  const auto entries = split(result);
  const std::vector<std::string> expected_tail = {
      h + "/.local/bin",
      h + "/.cargo/bin",
      h + "/.nvm/versions/node/v21.0.0/bin",
      h + "/.nvm/versions/node/ v20.11.3 /bin",
      h + "/.nvm/versions/node/v20.11.1/bin",
      h + "/.nvm/versions/node/vv20.2/bin",
      h + "/.nvm/versions/node/v18.19.0/bin",
      h + "/.nvm/versions/node/v9.0.0/bin",
      h + "/.nvm/versions/node/v99999999999999999999.1.0/bin",
      h + "/.nvm/versions/node/system/bin",
  };
  ASSERT_EQ(entries.size(), 4 + expected_tail.size()) << result;
  EXPECT_EQ(std::vector<std::string>(entries.begin() + 4, entries.end()), expected_tail);
}

// True once no process of group `pgid` exists. Orphaned members are reaped by init, which may
// take a moment after the kill.
bool group_gone(pid_t pgid) {
  return dorv::testing::eventually([pgid] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; });
}

// The pids a fake shell wrote to `file` (removed first, so that each run starts afresh).
std::vector<pid_t> read_pids(const std::string& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Fake login shells: small scripts that receive the real flags and answer in their own way.
class FakeShells : public ::testing::Test {
 protected:
  TempDir dir;
  std::string shell(const std::string& name, const std::string& body) {
    const auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    stdfs::permissions(path, stdfs::perms::owner_all);
    return path.string();
  }
};

TEST_F(FakeShells, ProbeTakesEachVariantsAnswerInOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"plain PATH from both variants", "echo /p/bin:/q/bin", {"/p/bin", "/q/bin", "/p/bin", "/q/bin"}},
      {"the exact command line", "echo \"$*\"", {"-l -i -c printenv PATH", "-i -c printenv PATH"}},
      {"login variant first",
       "case \"$1\" in -l) echo /login/bin ;; *) echo /interactive/bin ;; esac",
       {"/login/bin", "/interactive/bin"}},
      {"greeting around the PATH",
       "echo 'Welcome to the machine'; echo /g/bin:/h/bin; echo 'Have a nice day'",
       {"Welcome to the machine\n/g/bin", "/h/bin\nHave a nice day", "Welcome to the machine\n/g/bin",
        "/h/bin\nHave a nice day"}},
      {"surrounding white space trimmed, inner empty entries kept",
       "printf '\\n\\t /a::/b \\n\\n'",
       {"/a", "", "/b", "/a", "", "/b"}},
      {"prints nothing", "exit 0", {}},
      {"prints only white space", "printf '  \\n\\n'", {}},
      {"prints bytes that are not UTF-8", "printf '/ok:/bad\\377\\n'", {}},
      {"no input and no terminal", "read line; echo \"in:$line\"; [ -t 2 ] && echo tty", {"in", "", "in", ""}},
      {"fails after printing", "echo /still/used; exit 7", {"/still/used", "/still/used"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_login_shell_path(shell("sh", c.body), kEndsFirst), c.expected);
  }
}

TEST_F(FakeShells, TheShellRunsInASessionOfItsOwn) {
  // Prints its pid and its session id (field 6 of /proc/self/stat).
  auto entries = probe_login_shell_path(shell("sh", "echo \"$$:$(cut -d' ' -f6 /proc/$$/stat)\""), kEndsFirst);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], entries[1]);
  EXPECT_EQ(entries[2], entries[3]);
  EXPECT_NE(entries[0], std::to_string(::getpid()));
}

TEST_F(FakeShells, HangingShellsAreKilledWithTheirProcessGroupAndContributeNothing) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"hangs before printing", "echo $$ >> \"$0.pids\"; sleep 1000"},
      {"prints but never closes its output", "echo $$ >> \"$0.pids\"; echo /x/bin; sleep 1000"},
      {"a child keeps the output open", "echo $$ >> \"$0.pids\"; (sleep 1000 &); echo /x/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fake = shell(std::string("hang") + std::to_string(&c - cases.data()), c.body);
    // A run whose limit passed before both shells had started (a slow start on a loaded machine)
    // shows nothing about what a run leaves: run it again, with more time.
    std::vector<pid_t> pids;
    std::chrono::milliseconds limit = 300ms;
    for (int attempt = 0; attempt < 6 && pids.size() < 2; ++attempt, limit *= 2) {
      std::filesystem::remove(fake + ".pids");
      const auto start = std::chrono::steady_clock::now();
      auto entries = probe_login_shell_path(fake, limit);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(entries.empty());
      EXPECT_GE(took, limit);
      EXPECT_LT(took, limit + 60s) << "ended at the limit, not when the shells did";
      // Every process of both shells' groups is gone.
      pids = read_pids(fake + ".pids");
      for (pid_t pid : pids) EXPECT_TRUE(group_gone(pid)) << "process group " << pid << " still alive";
    }
    EXPECT_EQ(pids.size(), 2u);
  }
}

TEST_F(FakeShells, AShellThatClosesItsOutputButLingersIsStillUsedAndReaped) {
  const std::string fake = shell("sh", "echo $$ >> \"$0.pids\"; echo /kept/bin; exec >&-; sleep 1000");
  // The shells must have closed their output within the limit for their answers to count: a
  // run on a loaded machine where they had not is run again, with more time.
  std::vector<std::string> entries;
  std::chrono::milliseconds limit = 300ms;
  for (int attempt = 0; attempt < 6 && entries.size() < 2; ++attempt, limit *= 2) {
    std::filesystem::remove(fake + ".pids");
    entries = probe_login_shell_path(fake, limit);
    for (pid_t pid : read_pids(fake + ".pids")) EXPECT_TRUE(group_gone(pid));
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"/kept/bin", "/kept/bin"}));
}

TEST_F(FakeShells, ShellChoice) {
  // A shell that cannot start contributes nothing.
  EXPECT_TRUE(probe_login_shell_path(std::string((dir.path() / "no-such-shell").string())).empty());
  // SHELL unset or not UTF-8 falls back to /bin/sh, which answers with some PATH.
  for (const auto& shell_env : {std::optional<std::string>(), std::optional<std::string>("/bin/\xff")}) {
    auto entries = probe_login_shell_path(shell_env, kEndsFirst);
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "/bin"), entries.end());
  }
}

TEST_F(FakeShells, RunShellPrintenvReturnsTheTextUntrimmed) {
  EXPECT_EQ(run_shell_printenv(shell("sh", "printf ' /a:/b\\n'"), {"-i"}, kEndsFirst), " /a:/b\n");
  EXPECT_EQ(run_shell_printenv(shell("sh2", "printf ' \\n'"), {"-i"}, kEndsFirst), std::nullopt);
}

// The process-wide cache: one probe (two shell runs) however many callers arrive at once.
TEST_F(FakeShells, TheLoginShellIsAskedOncePerProcess) {
  const std::string fake = shell("counting", "echo run >> \"$0.runs\"; sleep 0.2; echo /cached/bin");
  dorv::testing::ScopedEnv shell_env("SHELL", fake);
  // Earlier tests of this process may have asked the real shell: start as a process that has not
  // asked yet, and leave the fake's answer to no later test (the next use asks again).
  forget_login_shell_path();
  struct ForgetAtEnd {
    ~ForgetAtEnd() { forget_login_shell_path(); }
  } forget_at_end;

  std::vector<std::shared_ptr<const std::vector<std::string>>> seen(6);
  {
    std::vector<std::jthread> callers;  // joined when the block ends, however it ends
    for (std::size_t i = 0; i < seen.size(); ++i) {
      callers.emplace_back([&, i] { seen[i] = login_shell_path_cached(); });
    }
  }
  for (const auto& entries : seen) EXPECT_EQ(entries.get(), seen[0].get());
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(*seen[0], (std::vector<std::string>{"/cached/bin", "/cached/bin"}));

  {
    dorv::testing::ScopedEnv path("PATH", "/own/bin:/cached/bin");
    dorv::testing::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(tool_search_path(), std::string("/own/bin:/cached/bin:") + kFixed);
  }
  EXPECT_EQ(login_shell_path_cached().get(), seen[0].get());

  std::ifstream runs(fake + ".runs");
  int count = 0;
  for (std::string line; std::getline(runs, line);) ++count;
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace dorv::edge
