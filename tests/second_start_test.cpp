// The real program started twice on a private session bus: the second start hands its
// arguments to the running instance and ends with status 0; the running instance brings its
// main window forward and sends a link of its scheme, and only that, to its pages; setup
// registered the deep-link handler. Closing (hiding) the window and showing it again on a
// second start are checked inside the shell, in src/tests/gui.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/testing/build_tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorv::testing::eventually;
using dorv::testing::run_command;

// How long a step of the whole program may take (a window, a handover) on a loaded machine.
constexpr std::chrono::seconds kProgramLimit{120};
// How often a wait looks: each look starts X clients or reads the log, which must not load the
// server or the program it waits for.
constexpr std::chrono::milliseconds kLook{100};

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A session bus of our own, so no other test's instance of the program answers ours.
class PrivateBus {
 public:
  PrivateBus() {
    auto out = run_command("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    std::stringstream lines(out.output);
    std::getline(lines, address_);
    std::string pid;
    std::getline(lines, pid);
    pid_ = pid.empty() ? -1 : std::stoi(pid);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

class SecondStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty());
    env_ = "DBUS_SESSION_BUS_ADDRESS='" + bus_.address() + "' HOME='" + home_.path().string() + "' XDG_DATA_HOME='" +
           (home_.path() / "data").string() + "' XDG_CONFIG_HOME='" + (home_.path() / "config").string() +
           "' DORV_EDGE_LLAMA_SERVER='" + (home_.path() / "no-llama-server").string() + "' DORV_LOG=debug ";
  }
  void TearDown() override {
    if (primary_ > 0) {
      ::kill(primary_, SIGTERM);
      int status;
      for (int i = 0; i < 50 && waitpid(primary_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      ::kill(primary_, SIGKILL);
      waitpid(primary_, &status, 0);
    }
  }

  void start_primary() {
    std::string script = "cd / && " + env_ + "exec '" + program_ + "' > '" + (home_.path() / "primary.log").string() + "' 2>&1";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&primary_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }

  // The main window: the program's visible top-level window of the configured size (other
  // top-level windows, such as a tray fallback, may carry the product name too).
  std::string find_main_window() {
    auto found = run_command("xdotool search --all --onlyvisible --pid " + std::to_string(primary_) +
                             " --name '^Quorvanyle$' 2>/dev/null").output;
    std::stringstream ids(found);
    std::string id;
    while (std::getline(ids, id)) {
      if (run_command("xwininfo -id " + id + " 2>/dev/null").output.find("Width: 1360") != std::string::npos) return id;
    }
    return {};
  }

  std::string wait_for_main_window() {
    std::string window;
    eventually([&] { return !(window = find_main_window()).empty(); }, kProgramLimit, kLook);
    return window;
  }

  std::string last_xwininfo_;
  bool viewable(const std::string& window) {
    last_xwininfo_ = run_command("xwininfo -id " + window + " 2>&1").output;
    return last_xwininfo_.find("IsViewable") != std::string::npos;
  }

  bool wait_viewable(const std::string& window) {
    return eventually([&] { return viewable(window); }, kProgramLimit, kLook);
  }

  dorv::testing::CommandResult start_again(const std::string& args) {
    return run_command("cd /tmp && " + env_ + "timeout 120 '" + program_ + "' " + args + " 2>&1");
  }

  std::string log() const { return read_all(home_.path() / "primary.log"); }

  // Every top-level window of the running instance, for failure messages.
  std::string windows() {
    std::string out;
    std::stringstream ids(run_command("xdotool search --pid " + std::to_string(primary_) + " 2>&1").output);
    std::string id;
    while (std::getline(ids, id)) {
      out += id + ": " + run_command("xwininfo -id " + id + " 2>&1 | grep -E 'xwininfo:|Width|Height|Map State' | tr -s ' ' | tr '\\n' ' '").output + "\n";
    }
    return out;
  }

  // Waits until the running instance logged `count` second starts.
  bool wait_for_handovers(std::size_t count) {
    return eventually([&] {
      std::string text = log();
      std::size_t seen = 0;
      for (auto at = text.find("second start with"); at != std::string::npos; at = text.find("second start with", at + 1)) {
        ++seen;
      }
      return seen >= count;
    }, kProgramLimit, kLook);
  }

  PrivateBus bus_;
  dorv::testing::TempDir home_{"dorv-second-start"};
  std::string env_;
  std::string program_ = std::string(::dorv::build_tree::binary_dir()) + "/Quorvanyle";
  pid_t primary_ = -1;
};

TEST_F(SecondStart, HandsItsArgumentsToTheRunningInstance) {
  start_primary();
  std::string window = wait_for_main_window();
  ASSERT_FALSE(window.empty()) << log();

  // Setup registered the handler of the scheme with the desktop (setup may still be at it
  // when the window appears).
  fs::path entry = home_.path() / "data" / "applications" / "Quorvanyle-handler.desktop";
  eventually([&] { return log().find("brand_net policy") != std::string::npos; }, kProgramLimit, kLook);
  std::string text;
  eventually([&] {
    text = read_all(entry);
    return text.find("MimeType=") != std::string::npos &&
           run_command(env_ + "xdg-mime query default x-scheme-handler/zyq-desktop").output == "Quorvanyle-handler.desktop\n";
  }, kProgramLimit, kLook);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/zyq-desktop;"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=\"" + program_ + "\" %u"), std::string::npos) << text;
  auto query = run_command(env_ + "xdg-mime query default x-scheme-handler/zyq-desktop");
  EXPECT_EQ(query.output, "Quorvanyle-handler.desktop\n");

  // A link of another scheme, two links and no argument: the second start ends with 0 and
  // the running instance brings its window forward and sends no link to its pages.
  for (const char* args : {"https://example.com/", "zyq-desktop://a zyq-desktop://b", ""}) {
    auto again = start_again(args);
    EXPECT_EQ(again.status, 0) << args << ": " << again.output;
    EXPECT_TRUE(wait_viewable(window)) << args << "\n" << last_xwininfo_;
  }
  // The running instance took all three (each shows the window) and sent no link.
  ASSERT_TRUE(wait_for_handovers(3)) << log();
  EXPECT_EQ(log().find("deep link of a second start sent to the pages"), std::string::npos);

  auto again = start_again("'zyq-desktop://open/item?id=7'");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(wait_viewable(window)) << last_xwininfo_ << "\n" << windows() << log();
  EXPECT_EQ(waitpid(primary_, nullptr, WNOHANG), 0) << "the running instance ended";
  ASSERT_TRUE(wait_for_handovers(4)) << log();
  std::string text_log = log();
  EXPECT_NE(text_log.find("second start with 1 argument(s): showing the main window"), std::string::npos) << text_log;
  EXPECT_NE(text_log.find("deep link of a second start sent to the pages as deep-link://new-url"), std::string::npos)
      << text_log;
  EXPECT_EQ(text_log.find("id=7"), std::string::npos) << "the link itself is not logged";
}

}  // namespace
