// The link commands as the front end calls them: the link's status reaches the page as
// "dorv://ws-status" events, against the service stand-in (tests/peers/link_service.py).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/link.hpp"
#include "dorv/common/testing/eventually.hpp"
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
  // The pipe is O_CLOEXEC, but dup2 onto fd 1 clears that flag for the copy, so the child keeps
  // its stdout across exec while both pipe ends close. If exec fails the child exits 127, fgets
  // sees end of file, and the constructor throws. Otherwise the first line is JSON naming the
  // port.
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
  // Reaps the child after SIGTERM so no zombie remains, then closes the read end of the pipe.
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

// Polls until the sequence matches exactly, so an extra or reordered status keeps it false until
// eventually gives up.
bool wait_for_statuses(const FakeApp& app, const std::vector<std::string>& expected) {
  return dorv::testing::eventually([&] { return statuses(app) == expected; });
}

// TearDown disconnects so a link left by one test cannot report into the next. The data folder
// reaches the app only when a test calls set_data_dir.
class LinkCommands : public ::testing::Test {
 protected:
  void TearDown() override { edge::ws::ws_disconnect(); }
  CommandContext context(std::string_view command) { return CommandContext{command, app, "main"}; }

  std::shared_ptr<FakeApp> app = FakeApp::create();
  dorv::testing::TempDir data;
};

// The connect answers null at once, and its statuses arrive later, hence the wait. The
// disconnect's "closed" is already there when it returns, since it is checked without waiting. A
// second disconnect with no link emits nothing, leaving three statuses.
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

// With no data folder, the connect still answers null. It only logs the setup failure, and no
// status ever reaches the page.
TEST_F(LinkCommands, ConnectWithoutADataFolderIsALoggedNoOp) {
  dorv::testing::LogCapture log({"dorv_desktop_lib::ws"});
  auto answer = commands::ws_connect(context("ws_connect"), "ws://127.0.0.1:9/ws", "tok");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "dorv ws: connect setup failed: resolve app data dir: no data folder in this test"}));
  // Nothing was started: a link would end here, its "closed" said before the disconnect returns.
  EXPECT_TRUE(commands::ws_disconnect(context("ws_disconnect"))->is_null());
  EXPECT_TRUE(statuses(*app).empty());
}

// A refused connection says why on the page, not only in the log: the reason arrives just
// before the "closed" that ends the attempt.
TEST_F(LinkCommands, AFailedAttemptTellsThePageWhy) {
  app->set_data_dir(data.path());
  // A loopback port that was just free: nothing listens there.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
  // Closing the socket leaves nothing listening there, so the connect is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/ws";

  // The connect call itself succeeds. The refusal only shows up in the events that follow.
  ASSERT_TRUE(commands::ws_connect(context("ws_connect"), url, "tok"));
  ASSERT_TRUE(wait_for_statuses(*app, {"connecting", "closed"})) << statuses(*app).size();
  // Ends the link before the emitted events are read.
  edge::ws::ws_disconnect();
  std::vector<std::pair<std::string, std::string>> link_events;
  for (const auto& e : app->emitted()) {
    if (e.event.starts_with("dorv://ws-")) link_events.emplace_back(e.event, e.payload.get<std::string>());
  }
  // The reason event sits between "connecting" and "closed". Its text is only required to contain
  // "refused".
  ASSERT_GE(link_events.size(), 3u);
  EXPECT_EQ(link_events[0], (std::pair<std::string, std::string>{"dorv://ws-status", "connecting"}));
  EXPECT_EQ(link_events[1].first, "dorv://ws-connect-error");
  EXPECT_NE(link_events[1].second.find("refused"), std::string::npos) << link_events[1].second;
  EXPECT_EQ(link_events[2], (std::pair<std::string, std::string>{"dorv://ws-status", "closed"}));
}

}  // namespace
}  // namespace dorv::app
