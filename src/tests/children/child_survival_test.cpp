// Every kind of long-lived child the program runs ends with the program, however the program
// ends: killed outright (SIGKILL, nothing of ours runs) or asked to end (SIGTERM, the orderly
// exit). A stand-in program (child_survival_host.cpp) starts the child the way the program
// does and is then signalled; afterwards no process it started, directly or not, may live.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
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
#include "dorv/common/json.hpp"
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

std::string name_of(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// A pidfd on the process `pid` that started at `start_time`; empty when that process has gone
// (its number may be another's by now).
UniqueFd watch_process(pid_t pid, unsigned long long start_time) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return fd;
  auto info = read_process(pid);  // read after the open: the pidfd holds what this describes
  if (!info || info->start_time != start_time) return UniqueFd();
  return fd;
}

// Waits for the process of `pidfd` to end (it becomes readable then); an empty one has ended.
// Not a speed check: the bound only ends a test that would otherwise hang, far above the grace
// that the keeper and the reapers give and what a loaded machine needs to end a process tree.
bool wait_ended(const UniqueFd& pidfd) {
  if (!pidfd) return true;
  pollfd p{pidfd.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 10 * 60 * 1000);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// Whose end proves the end of everything below them: the keeper and every reaper, which exit
// only once they have ended and reaped all that was below them.
std::vector<UniqueFd> watch_enders(const std::map<pid_t, unsigned long long>& processes) {
  std::vector<UniqueFd> enders;
  for (const auto& [pid, start_time] : processes) {
    const std::string name = name_of(pid);
    if (name == "dorv-keeper" || name == "dorv-reaper") enders.push_back(watch_process(pid, start_time));
  }
  return enders;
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

// The stand-in program, started by the test itself: through the test's own keeper its end
// would be followed by that keeper's cleaning up below it, which would hide whether the
// stand-in's own keeper did its work.
ChildCommand host_command(std::vector<std::string> args) {
  ChildCommand host;
  host.program = (::dorv::build_tree::binary_dir() + "/" DORV_CHILD_SURVIVAL_HOST);
  host.args = std::move(args);
  host.outlives_program = true;
  return host;
}

// Runs the host for `kind`, waits for its children, sends `sig` to the host alone, and
// answers the descendants that outlived it: once its keeper has ended (it ends only after
// everything below it has), none may be left.
void expect_none_survive(const Kind& kind, int sig) {
  SCOPED_TRACE(kind.name + (sig == SIGKILL ? " / SIGKILL" : " / SIGTERM"));
  ChildCommand host = host_command(kind.args);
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
  dorv::testing::eventually([&] {
    seen = descendants(started->pid());
    return seen.size() >= kind.at_least;
  });
  ASSERT_GE(seen.size(), kind.at_least);
  // What appeared since is caught too: a second look just before the signal.
  seen.merge(descendants(started->pid()));
  UniqueFd keeper;
  for (const auto& [pid, start_time] : seen) {
    auto info = read_process(pid);
    if (name_of(pid) == "dorv-keeper" && info && info->parent == started->pid()) keeper = watch_process(pid, start_time);
  }
  ASSERT_TRUE(keeper) << "no keeper below the program";

  ::kill(started->pid(), sig);
  auto status = started->wait();
  if (sig == SIGKILL) {
    EXPECT_EQ(status.signal(), SIGKILL);
  } else {
    EXPECT_TRUE(status.success()) << "not the orderly exit: " << status.describe();
  }
  EXPECT_TRUE(wait_ended(keeper)) << "the keeper never ended";
  std::erase_if(seen, [](const auto& entry) { return ended(entry.first, entry.second); });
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
    ChildCommand host = host_command(
        {"mcp-cycles", std::string(::dorv::build_tree::source_dir()) + "/tests/peers/mcp/line_server.py", folder.string()});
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
      auto info = read_process(pid);
      if (name_of(pid) == "dorv-keeper" && info && info->parent == child_->pid()) return pid;
    }
    return 0;
  }
  // The reaper of the server that started the helpers of `helpers` (their parent's parent,
  // while the server runs): it ends once it has ended and reaped everything below it.
  UniqueFd reaper_of(const std::map<pid_t, unsigned long long>& helpers) {
    if (helpers.empty()) return UniqueFd();
    auto helper = read_process(helpers.begin()->first);
    auto server = helper ? read_process(helper->parent) : std::nullopt;
    if (!server) return UniqueFd();
    auto reaper = read_process(server->parent);
    if (!reaper || name_of(server->parent) != "dorv-reaper") return UniqueFd();
    return watch_process(server->parent, reaper->start_time);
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
  // Waits until start N's server has read the program's initialize request, which the program
  // writes only once the keeper's answer to the start has reached it; false when it never came.
  bool initialize_read(int start) {
    const fs::path file = folder_ / (std::to_string(start) + ".lines");
    return dorv::testing::eventually([&] {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        const auto message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.value("method", "") == "initialize") return true;
      }
      return false;
    });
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

// Waits until every one of `enders` (a keeper, reapers) has ended, and answers the processes of
// `processes` still alive then (and kills them, so that one failure does not spill into the
// next). An ender ends only once everything below it has ended and been reaped, so whatever is
// left then was left for good.
std::vector<std::string> alive_after(std::map<pid_t, unsigned long long> processes, const std::vector<UniqueFd>& enders) {
  for (const auto& ender : enders) EXPECT_TRUE(wait_ended(ender)) << "a keeper or reaper never ended";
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
// left its group and ignore SIGTERM: once the server's reaper has ended (after the helpers'
// grace of 3 s) none is left.
TEST(ChildSurvival, AStoppedMcpServerTakesItsEscapedHelpersWithIt) {
  dorv::testing::TempDir dir("dorv-cycles");
  CyclingHost host(dir.path());
  ASSERT_TRUE(host.ready());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("removal " + std::to_string(round + 1));
    ASSERT_EQ(host.ask("start " + std::to_string(round)), kRunning);
    auto helpers = host.helpers(round);
    ASSERT_EQ(helpers.size(), 2u);
    std::vector<UniqueFd> reaper;
    reaper.push_back(host.reaper_of(helpers));
    ASSERT_TRUE(reaper.back()) << "no reaper above the server";
    EXPECT_EQ(host.ask("remove"), "null");
    const auto alive = alive_after(helpers, reaper);
    EXPECT_TRUE(alive.empty()) << "alive after the removal:\n" << joined(alive);
  }

  SCOPED_TRACE("restart");
  ASSERT_EQ(host.ask("start 5"), kRunning);
  auto first = host.helpers(5);
  ASSERT_EQ(first.size(), 2u);
  std::vector<UniqueFd> first_reaper;
  first_reaper.push_back(host.reaper_of(first));
  ASSERT_TRUE(first_reaper.back()) << "no reaper above the server";
  ASSERT_EQ(host.ask("restart 6"), kRunning);
  auto second = host.helpers(6);
  ASSERT_EQ(second.size(), 2u);
  const auto alive = alive_after(first, first_reaper);
  EXPECT_TRUE(alive.empty()) << "alive after the restart:\n" << joined(alive);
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
  const auto enders = watch_enders(everything);

  ::kill(keeper, SIGKILL);
  ::kill(host.child().pid(), SIGKILL);
  EXPECT_EQ(host.child().wait().signal(), SIGKILL);
  const auto alive = alive_after(everything, enders);
  EXPECT_TRUE(alive.empty()) << "alive after the keeper and the program were killed:\n" << joined(alive);
}

// The keeper killed while a server is starting (it has started its helpers and not yet
// answered initialize): the server and its helpers end, and the server's status says its start
// failed because it closed the connection.
//
// The kill waits until the server has read the initialize request: only then is the keeper's
// answer to the start known to have reached the program. A keeper killed before that answer
// arrives has the start served again by its successor (a new server, which then answers).
TEST(ChildSurvival, AKeeperKilledWhileAServerStartsLeavesNothingAndTheStatusSaysWhy) {
  dorv::testing::TempDir dir("dorv-cycles");
  CyclingHost host(dir.path());
  ASSERT_TRUE(host.ready());
  host.send("start 0 30");
  ASSERT_TRUE(host.initialize_read(0)) << "the server never read the initialize request";
  auto [helpers, everything, keeper] = host.look_at(0);
  ASSERT_EQ(helpers.size(), 2u);
  ASSERT_GT(keeper, 0) << "no keeper below the program";
  everything.erase(host.child().pid());
  const auto enders = watch_enders(everything);

  ::kill(keeper, SIGKILL);
  EXPECT_EQ(host.read_line(),
            R"({"id":"cycled","running":false,"error":"init MCP server 'cycled': MCP server closed the connection"})");
  const auto alive = alive_after(everything, enders);
  EXPECT_TRUE(alive.empty()) << "alive after the keeper was killed:\n" << joined(alive);

  // A new keeper took over: the next start runs.
  EXPECT_EQ(host.ask("start 1"), kRunning) << "no start after the keeper's end";
  ::kill(host.child().pid(), SIGTERM);
  EXPECT_TRUE(host.child().wait().success());
}

}  // namespace
}  // namespace dorv::app
