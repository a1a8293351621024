// Every kind of long-lived child the program runs ends with the program, however the program
// ends: killed outright (SIGKILL, nothing of ours runs) or asked to end (SIGTERM, the orderly
// exit). A stand-in program (child_survival_host.cpp) starts the child the way the program
// does and is then signalled; afterwards no process it started, directly or not, may live.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

#include "browser_driver_helpers.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ProcessInfo {
  pid_t parent = 0;
  char state = '?';
  unsigned long long start_time = 0;  // tells a process from a later one with its pid
};

std::optional<ProcessInfo> read_process(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  ProcessInfo info;
  std::string skip;
  fields >> info.state >> info.parent;
  for (int field = 5; field < 22; ++field) fields >> skip;
  fields >> info.start_time;
  return info;
}

// Every process below `root`, by parent links.
std::map<pid_t, unsigned long long> descendants(pid_t root) {
  std::map<pid_t, ProcessInfo> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      if (auto info = read_process(static_cast<pid_t>(pid))) all[static_cast<pid_t>(pid)] = *info;
    }
    ::closedir(proc);
  }
  std::map<pid_t, unsigned long long> found;
  std::vector<pid_t> queue = {root};
  while (!queue.empty()) {
    pid_t parent = queue.back();
    queue.pop_back();
    for (const auto& [pid, info] : all) {
      if (info.parent == parent && !found.contains(pid) && info.state != 'Z') {
        found[pid] = info.start_time;
        queue.push_back(pid);
      }
    }
  }
  return found;
}

// Gone, or a zombie nobody reaped yet, or its pid now belongs to another process.
bool ended(pid_t pid, unsigned long long start_time) {
  auto info = read_process(pid);
  return !info || info->state == 'Z' || info->start_time != start_time;
}

std::string describe(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == '\0') c = ' ';
  return std::to_string(pid) + " " + text;
}

struct Kind {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;  // added to ours
  std::size_t at_least;          // descendants to see before the signal (the keeper counts)
};

// Runs the host for `kind`, waits for its children, sends `sig` to the host alone, and
// answers the descendants that outlived it.
void expect_none_survive(const Kind& kind, int sig) {
  SCOPED_TRACE(kind.name + (sig == SIGKILL ? " / SIGKILL" : " / SIGTERM"));
  ChildCommand host;
  host.program = (::dorv::build_tree::binary_dir() + "/" DORV_CHILD_SURVIVAL_HOST);
  host.args = kind.args;
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  for (const auto& extra : kind.env) env.push_back(extra);
  host.env = env;
  host.stdout_mode = Stdio::Pipe;
  host.stderr_mode = Stdio::Inherit;
  auto started = spawn_child(host);
  ASSERT_TRUE(started) << started.error();
  std::string line;
  char c;
  while (::read(started->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line, "ready") << "the host could not start its child";

  std::map<pid_t, unsigned long long> seen;
  for (int i = 0; i < 3000 && seen.size() < kind.at_least; ++i) {
    seen = descendants(started->pid());
    if (seen.size() < kind.at_least) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(seen.size(), kind.at_least);
  // What appeared since is caught too: a second look just before the signal.
  seen.merge(descendants(started->pid()));

  ::kill(started->pid(), sig);
  auto status = started->wait();
  if (sig == SIGKILL) {
    EXPECT_EQ(status.signal(), SIGKILL);
  } else {
    EXPECT_TRUE(status.success()) << "not the orderly exit: " << status.describe();
  }
  // Not a speed check: the bound only ends a test that would otherwise hang.
  for (int i = 0; i < 1500; ++i) {
    std::erase_if(seen, [](const auto& entry) { return ended(entry.first, entry.second); });
    if (seen.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  for (const auto& [pid, start_time] : seen) {
    ADD_FAILURE() << "outlived the program: " << describe(pid);
    ::kill(pid, SIGKILL);
  }
}

TEST(ChildSurvival, McpServerAndItsGrandchild) {
  dorv::testing::TempDir dir("dorv-survival");
  Kind kind{"mcp server",
            {"mcp", std::string(::dorv::build_tree::source_dir()) + "/tests/peers/mcp/line_server.py", (dir.path() / "g.pid").string()},
            {},
            3};  // keeper, server, grandchild
  for (int sig : {SIGKILL, SIGTERM}) expect_none_survive(kind, sig);
}

// A helper that leaves the server's group (a session or a group of its own, as Node's
// detached spawn does) and ignores SIGTERM is reached by no group kill: it still ends with the
// program.
TEST(ChildSurvival, McpServerAndAGrandchildThatLeftItsGroup) {
  for (std::string escape : {"setsid", "setpgid"}) {
    dorv::testing::TempDir dir("dorv-survival");
    Kind kind{"mcp server, grandchild by " + escape,
              {"mcp", std::string(::dorv::build_tree::source_dir()) + "/tests/peers/mcp/line_server.py", (dir.path() / "g.pid").string(),
               escape},
              {},
              3};  // keeper, server, grandchild
    for (int sig : {SIGKILL, SIGTERM}) expect_none_survive(kind, sig);
  }
}

TEST(ChildSurvival, LlamaServerAndItsGrandchild) {
  const std::string fake = std::string(::dorv::build_tree::source_dir()) + "/tests/peers/fake_llama_server.py";
  Kind kind{"llama-server",
            {"llama", std::string(::dorv::build_tree::llama_tiny_model())},
            {"DORV_EDGE_LLAMA_SERVER=" + fake, "FAKE_LLAMA_MODE=ignore_sigterm,grandchild"},
            3};  // keeper, server, grandchild
  for (int sig : {SIGKILL, SIGTERM}) expect_none_survive(kind, sig);
}

TEST(ChildSurvival, DeviceProbeAndItsGrandchild) {
  const std::string fake = std::string(::dorv::build_tree::source_dir()) + "/tests/peers/fake_llama_server.py";
  Kind kind{"device probe",
            {"probe"},
            {"DORV_EDGE_LLAMA_SERVER=" + fake, "FAKE_LLAMA_MODE=ignore_sigterm,grandchild,hang_probe"},
            3};  // keeper, probe, grandchild
  for (int sig : {SIGKILL, SIGTERM}) expect_none_survive(kind, sig);
}

TEST(ChildSurvival, ProtectedBrowserDriverAndChromium) {
  edge::mcp::testing::LoginSite site;
  Kind kind{"protected browser",
            {"browser", edge::mcp::testing::driver_settings(site).dump(),
             edge::mcp::testing::login_policy(site).dump()},
            {},
            4};  // keeper, driver (node), Chromium and at least one of its helpers
  for (int sig : {SIGKILL, SIGTERM}) expect_none_survive(kind, sig);
}


// ---- One server stopped while the program runs: what it started goes with it ----

// The host in its "mcp-cycles" mode, driven line by line.
class CyclingHost {
 public:
  explicit CyclingHost(const fs::path& folder) : folder_(folder) {
    ChildCommand host;
    host.program = (::dorv::build_tree::binary_dir() + "/" DORV_CHILD_SURVIVAL_HOST);
    host.args = {"mcp-cycles", std::string(::dorv::build_tree::source_dir()) + "/tests/peers/mcp/line_server.py",
                 folder.string()};
    host.stdin_mode = Stdio::Pipe;
    host.stdout_mode = Stdio::Pipe;
    host.stderr_mode = Stdio::Inherit;
    auto started = spawn_child(host);
    if (!started) throw std::runtime_error(started.error());
    child_.emplace(std::move(*started));
    ready_ = read_line() == "ready";
  }
  bool ready() const { return ready_; }
  Child& child() { return *child_; }

  void send(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(child_->stdin_pipe().get(), text.data(), text.size());
  }
  std::string read_line() {
    std::string line;
    char c;
    while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Sends a command and answers the server's status record.
  std::string ask(const std::string& line) {
    send(line);
    return read_line();
  }
  // The program's keeper, or 0.
  pid_t keeper() {
    for (const auto& [pid, start_time] : descendants(child_->pid())) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      auto info = read_process(pid);
      if (name == "dorv-keeper" && info && info->parent == child_->pid()) return pid;
    }
    return 0;
  }
  // The helpers of start N, with their start times; empty when their file never came.
  std::map<pid_t, unsigned long long> helpers(int start) {
    const fs::path file = folder_ / (std::to_string(start) + ".pids");
    dorv::testing::eventually([&] { return fs::exists(file); });
    std::map<pid_t, unsigned long long> found;
    std::ifstream in(file);
    for (pid_t pid; in >> pid;) {
      if (auto info = read_process(pid)) found[pid] = info->start_time;
    }
    return found;
  }
  // Start N's helpers, and the processes a kill of the keeper must end: everything below the
  // program now, with those helpers (which may have left its tree).
  struct Start {
    std::map<pid_t, unsigned long long> helpers;
    std::map<pid_t, unsigned long long> everything;
    pid_t keeper = 0;
  };
  Start look_at(int start) {
    Start seen{helpers(start), descendants(child_->pid()), keeper()};
    seen.everything.insert(seen.helpers.begin(), seen.helpers.end());
    return seen;
  }

 private:
  fs::path folder_;
  std::optional<Child> child_;
  bool ready_ = false;
};

constexpr const char* kRunning = R"({"id":"cycled","running":true,"error":null})";
constexpr std::chrono::seconds kGone{60};

// Waits until every process of `processes` has ended or `limit` has passed since `since`;
// answers those still alive (and kills them, so that one failure does not spill into the next).
// The limit only ends a test that would otherwise wait for ever: far above the keeper's grace
// and what a loaded machine needs to end and reap a process tree.
std::vector<std::string> alive_after(std::map<pid_t, unsigned long long> processes,
                                     std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit) {
  while (std::chrono::steady_clock::now() < since + limit) {
    std::erase_if(processes, [](const auto& entry) { return ended(entry.first, entry.second); });
    if (processes.empty()) return {};
    std::this_thread::sleep_for(20ms);
  }
  std::erase_if(processes, [](const auto& entry) { return ended(entry.first, entry.second); });
  std::vector<std::string> alive;
  for (const auto& [pid, start_time] : processes) {
    alive.push_back(describe(pid));
    ::kill(pid, SIGKILL);
  }
  return alive;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// A server removed by a sync, or restarted by one, takes its helpers with it, although they
// left its group and ignore SIGTERM: after the stop (and the helpers' grace of 3 s) none is left.
TEST(ChildSurvival, AStoppedMcpServerTakesItsEscapedHelpersWithIt) {
  dorv::testing::TempDir dir("dorv-cycles");
  CyclingHost host(dir.path());
  ASSERT_TRUE(host.ready());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("removal " + std::to_string(round + 1));
    ASSERT_EQ(host.ask("start " + std::to_string(round)), kRunning);
    auto helpers = host.helpers(round);
    ASSERT_EQ(helpers.size(), 2u);
    const auto removed = std::chrono::steady_clock::now();
    EXPECT_EQ(host.ask("remove"), "null");
    const auto alive = alive_after(helpers, removed, kGone);
    EXPECT_TRUE(alive.empty()) << "alive a minute after the removal:\n" << joined(alive);
  }

  SCOPED_TRACE("restart");
  ASSERT_EQ(host.ask("start 5"), kRunning);
  auto first = host.helpers(5);
  ASSERT_EQ(first.size(), 2u);
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_EQ(host.ask("restart 6"), kRunning);
  auto second = host.helpers(6);
  ASSERT_EQ(second.size(), 2u);
  const auto alive = alive_after(first, restarted, kGone);
  EXPECT_TRUE(alive.empty()) << "alive a minute after the restart:\n" << joined(alive);
  for (const auto& [pid, start_time] : second) EXPECT_FALSE(ended(pid, start_time)) << "the new start's helper ended";

  ::kill(host.child().pid(), SIGTERM);
  EXPECT_TRUE(host.child().wait().success());
}

// The keeper killed first, then the program: the keeper's end takes the server and both
// helpers with it, whatever becomes of the program.
TEST(ChildSurvival, AKilledKeeperThenAKilledProgramLeaveNothingBehind) {
  dorv::testing::TempDir dir("dorv-cycles");
  CyclingHost host(dir.path());
  ASSERT_TRUE(host.ready());
  ASSERT_EQ(host.ask("start 0"), kRunning);
  auto [helpers, everything, keeper] = host.look_at(0);
  ASSERT_EQ(helpers.size(), 2u);
  ASSERT_GT(keeper, 0) << "no keeper below the program";

  ::kill(keeper, SIGKILL);
  ::kill(host.child().pid(), SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(host.child().wait().signal(), SIGKILL);
  const auto alive = alive_after(everything, killed, kGone);
  EXPECT_TRUE(alive.empty()) << "alive a minute after the keeper and the program were killed:\n" << joined(alive);
}

// The keeper killed while a server is starting (it has started its helpers and not yet
// answered): the server and its helpers end, and the server's status says its start failed
// because it closed the connection.
TEST(ChildSurvival, AKeeperKilledWhileAServerStartsLeavesNothingAndTheStatusSaysWhy) {
  dorv::testing::TempDir dir("dorv-cycles");
  CyclingHost host(dir.path());
  ASSERT_TRUE(host.ready());
  host.send("start 0 30");
  auto [helpers, everything, keeper] = host.look_at(0);
  ASSERT_EQ(helpers.size(), 2u);
  ASSERT_GT(keeper, 0) << "no keeper below the program";
  everything.erase(host.child().pid());

  ::kill(keeper, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(host.read_line(),
            R"({"id":"cycled","running":false,"error":"init MCP server 'cycled': MCP server closed the connection"})");
  const auto alive = alive_after(everything, killed, kGone);
  EXPECT_TRUE(alive.empty()) << "alive a minute after the keeper was killed:\n" << joined(alive);

  // A new keeper took over: the next start runs.
  EXPECT_EQ(host.ask("start 1"), kRunning) << "no start after the keeper's end";
  ::kill(host.child().pid(), SIGTERM);
  EXPECT_TRUE(host.child().wait().success());
}

}  // namespace
}  // namespace dorv::app
