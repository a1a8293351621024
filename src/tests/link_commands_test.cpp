// The link commands as the front end calls them: the link's status reaches the page as
// "dorv://ws-status" events, against the service stand-in (tests/peers/link_service.py).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/link.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::app {
namespace {

using shell::testing::FakeApp;
using namespace std::chrono_literals;

// The service stand-in with its default behaviour (accepts, answers pings), on 127.0.0.1.
class Service {
 public:
  Service() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      std::string peer = std::string(::dorv::build_tree::source_dir()) + "/tests/peers/link_service.py";
      execl("/usr/bin/python3", "/usr/bin/python3", peer.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    in_ = fdopen(out[0], "r");
    char line[4096];
    if (!fgets(line, sizeof line, in_)) throw std::runtime_error("the service stand-in did not start");
    port_ = Json::parse(line)["port"].get<int>();
  }
  ~Service() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    fclose(in_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws?client_type=desktop"; }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  int port_ = 0;
};

std::vector<std::string> statuses(const FakeApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.emitted()) {
    if (e.event == "dorv://ws-status") out.push_back(e.payload.get<std::string>());
  }
  return out;
}

bool wait_for_statuses(const FakeApp& app, const std::vector<std::string>& expected) {
  for (int i = 0; i < 500; ++i) {
    if (statuses(app) == expected) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class LinkCommands : public ::testing::Test {
 protected:
  void TearDown() override { edge::ws::ws_disconnect(); }
  CommandContext context(std::string_view command) { return CommandContext{command, app, "main"}; }

  std::shared_ptr<FakeApp> app = FakeApp::create();
  dorv::testing::TempDir data;
};

TEST_F(LinkCommands, ConnectReportsToThePageAndDisconnectCloses) {
  Service service;
  app->set_data_dir(data.path());
  auto answer = commands::ws_connect(context("ws_connect"), service.url(), "tok.en-1");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  ASSERT_TRUE(wait_for_statuses(*app, {"connecting", "open"})) << statuses(*app).size();
  EXPECT_TRUE(commands::ws_notify_tools_changed(context("ws_notify_tools_changed"))->is_null());
  EXPECT_TRUE(commands::ws_disconnect(context("ws_disconnect"))->is_null());
  EXPECT_EQ(statuses(*app), (std::vector<std::string>{"connecting", "open", "closed"}));
  EXPECT_TRUE(commands::ws_disconnect(context("ws_disconnect"))->is_null());  // no link: nothing
  EXPECT_EQ(statuses(*app).size(), 3u);
}

TEST_F(LinkCommands, ConnectWithoutADataFolderIsALoggedNoOp) {
  dorv::testing::LogCapture log({"dorv_desktop_lib::ws"});
  auto answer = commands::ws_connect(context("ws_connect"), "ws://127.0.0.1:9/ws", "tok");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "dorv ws: connect setup failed: resolve app data dir: no data folder in this test"}));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(statuses(*app).empty());
}

}  // namespace
}  // namespace dorv::app
