// The real program started twice on a private session bus: closing the main window hides it,
// the second start hands its deep link to the running instance and ends with status 0, the
// running instance shows its main window again and sends the link to its pages; setup
// registered the deep-link handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "dorv/common/testing/scoped.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorv::testing::run_command;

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
    auto found = run_command("xdotool search --onlyvisible --pid " + std::to_string(primary_) +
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
    for (int i = 0; i < 300 && window.empty(); ++i) {
      window = find_main_window();
      if (window.empty()) std::this_thread::sleep_for(100ms);
    }
    return window;
  }

  bool viewable(const std::string& window) {
    return run_command("xwininfo -id " + window + " 2>/dev/null").output.find("IsViewable") != std::string::npos;
  }

  bool wait_viewable(const std::string& window) {
    for (int i = 0; i < 300; ++i) {
      if (viewable(window)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Asks the program to close the window, as a window manager's close button does
  // (WM_DELETE_WINDOW), and waits until it is unmapped.
  bool close(const std::string& window) {
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) return false;
    auto atom = [x](const char* name) {
      auto* reply = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, std::strlen(name), name), nullptr);
      xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
      free(reply);
      return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(std::stoul(window));
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Sent once: a repeated request could still be waiting in the program's queue when a
    // later second start shows the window, and would hide it again.
    xcb_send_event(x, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(x);
    // Hidden, not destroyed: the window still exists, unmapped.
    bool closed = false;
    for (int i = 0; i < 300 && !closed; ++i) {
      std::this_thread::sleep_for(100ms);
      closed = run_command("xwininfo -id " + window + " 2>/dev/null").output.find("IsUnMapped") != std::string::npos;
    }
    xcb_disconnect(x);
    return closed;
  }

  dorv::testing::CommandResult start_again(const std::string& args) {
    return run_command("cd /tmp && " + env_ + "timeout 30 '" + program_ + "' " + args + " 2>&1");
  }

  std::string log() const { return read_all(home_.path() / "primary.log"); }

  PrivateBus bus_;
  dorv::testing::TempDir home_{"dorv-second-start"};
  std::string env_;
  std::string program_ = std::string(DORV_BINARY_DIR) + "/Quorvanyle";
  pid_t primary_ = -1;
};

TEST_F(SecondStart, HandsTheLinkToTheRunningInstanceAndShowsItsWindow) {
  start_primary();
  std::string window = wait_for_main_window();
  ASSERT_FALSE(window.empty()) << log();

  // Setup registered the handler of the scheme with the desktop.
  fs::path entry = home_.path() / "data" / "applications" / "Quorvanyle-handler.desktop";
  std::string text = read_all(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/zyq-desktop;"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=\"" + program_ + "\" %u"), std::string::npos) << text;
  auto query = run_command(env_ + "xdg-mime query default x-scheme-handler/zyq-desktop");
  EXPECT_EQ(query.output, "Quorvanyle-handler.desktop\n");

  // A link of another scheme and two links only bring the window back.
  for (const char* args : {"https://example.com/", "zyq-desktop://a zyq-desktop://b", ""}) {
    ASSERT_TRUE(close(window)) << log();
    auto again = start_again(args);
    EXPECT_EQ(again.status, 0) << args << ": " << again.output;
    ASSERT_TRUE(wait_viewable(window)) << args << "\n" << log();
  }
  EXPECT_EQ(log().find("deep link of a second start sent to the pages"), std::string::npos);

  ASSERT_TRUE(close(window));
  auto again = start_again("'zyq-desktop://open/item?id=7'");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(wait_viewable(window)) << log();
  EXPECT_EQ(waitpid(primary_, nullptr, WNOHANG), 0) << "the running instance ended";
  std::string text_log;
  for (int i = 0; i < 50; ++i) {
    text_log = log();
    if (text_log.find("deep link of a second start sent to the pages as deep-link://new-url") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(text_log.find("deep link of a second start sent to the pages as deep-link://new-url"), std::string::npos)
      << text_log;
  EXPECT_EQ(text_log.find("id=7"), std::string::npos) << "the link itself is not logged";
}

}  // namespace
