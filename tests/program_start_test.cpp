// The real program under the test session's X server: it maps its main window with the
// configured title and size and its page loads the front end from the embedded table.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/processes.hpp"
#include "dorv/common/testing/scoped.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorv::testing::process_alive;

// How long a step of the whole program may take (its window, its page) on a loaded machine.
constexpr std::chrono::seconds kProgramLimit{120};
// How often a wait looks: each look starts X clients or reads the log, which must not load the
// server or the program it waits for.
constexpr std::chrono::milliseconds kLook{100};

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    pclose(pipe);
  }
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program on a session bus of its own: other tests start the program too, and on a
// shared bus this one would hand over to theirs as a second start.
class Program {
 public:
  explicit Program(const fs::path& home) {
    log_ = home / "program.log";
    std::string script = "cd / && HOME='" + home.string() + "' XDG_DATA_HOME='" + (home / "data").string() +
                         "' XDG_CONFIG_HOME='" + (home / "config").string() + "' DORV_LOG=debug exec dbus-run-session -- '" +
                         std::string(::dorv::build_tree::binary_dir()) + "/Quorvanyle' > '" + log_.string() + "' 2>&1";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  }
  // Returns once every process of the session is gone (the program's web helpers among them),
  // so that nothing writes under the home after it: they are listed before any ends, since one
  // that outlives its parent can no longer be found from it.
  ~Program() {
    const std::vector<pid_t> processes = descendants(pid_);
    if (pid_t child = program_pid(); child > 0) kill(child, SIGTERM);
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    // The rest (the session's bus daemon outlives its launcher) are told to end as well.
    for (pid_t process : processes) {
      if (process_alive(process)) kill(process, SIGTERM);
    }
    for (pid_t process : processes) {
      for (int i = 0; i < 50 && process_alive(process); ++i) std::this_thread::sleep_for(100ms);
      if (process_alive(process)) kill(process, SIGKILL);
      for (int i = 0; i < 50 && process_alive(process); ++i) std::this_thread::sleep_for(100ms);
    }
  }
  std::string log() const { return read_all(log_); }

  // Every process below `root`.
  static std::vector<pid_t> descendants(pid_t root) {
    std::vector<pid_t> found;
    std::vector<pid_t> parents{root};
    while (!parents.empty()) {
      const pid_t parent = parents.back();
      parents.pop_back();
      std::istringstream children(run("pgrep -P " + std::to_string(parent)));
      for (pid_t child; children >> child;) {
        found.push_back(child);
        parents.push_back(child);
      }
    }
    return found;
  }
  // Whether the session has ended (the program gave up, say, on the display); it stays to be
  // reaped by the destructor.
  bool ended() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  // The program itself (a child of the bus session), or 0 while it has not started.
  pid_t program_pid() const {
    std::string out = run("pgrep -P " + std::to_string(pid_) + " -x Quorvanyle");
    return out.empty() ? 0 : static_cast<pid_t>(std::stol(out));
  }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

TEST(ProgramStart, MapsTheMainWindowAndLoadsTheFrontEnd) {
  fs::path home = fs::temp_directory_path() / ("dorv-start-" + std::to_string(getpid()));
  fs::create_directories(home);
  std::optional<Program> program_holder;
  // Stopped first: the running program's libraries keep writing under its home (the sound
  // client's cookie, for one), which would race the removal.
  dorv::testing::OnExit remove_home([&] {
    program_holder.reset();
    std::error_code ignored;
    fs::remove_all(home, ignored);
  });
  program_holder.emplace(home);
  Program& program = *program_holder;

  std::string window;
  dorv::testing::eventually([&] {
    if (pid_t pid = program.program_pid(); pid > 0)
      window = run("xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name '^Quorvanyle$' 2>/dev/null | head -1");
    return !window.empty() || program.ended();
  }, kProgramLimit, kLook);
  ASSERT_FALSE(window.empty()) << program.log();
  window.erase(window.find_last_not_of("\n") + 1);
  std::string info = run("xwininfo -id " + window);
  EXPECT_NE(info.find("Width: 1360"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 820"), std::string::npos) << info;
  EXPECT_EQ(run("xdotool getwindowname " + window), "Quorvanyle\n");

  // The page's (bundled) script is requested: the page was served and parsed under its policy.
  std::string log;
  dorv::testing::eventually([&] { return (log = program.log()).find("served /assets/app.bundle.js") != std::string::npos || program.ended(); },
                            kProgramLimit, kLook);
  EXPECT_NE(log.find("served /index.html"), std::string::npos) << log;
  EXPECT_NE(log.find("served /assets/app.bundle.js"), std::string::npos) << log;
}

}  // namespace
