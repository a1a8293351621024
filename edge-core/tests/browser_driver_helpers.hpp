// Helpers of the protected-browser driver tests: the login site of tests/peers/browser, the
// driver started as the launch starts it (`node -e <source> -- <settings>`) with raw pipes on
// its standard input, standard output and descriptor 2, and a look at the Chromium it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"

namespace dorv::edge::mcp::testing {

std::filesystem::path playwright_shim_path();

// tests/peers/browser/login_site.mjs for one test: HTTPS for login.example.test on
// 127.0.0.1, plus a second loopback origin that nothing may reach.
class LoginSite {
 public:
  LoginSite();
  std::string origin() const;                    // https://login.example.test:{port}
  std::string url(std::string_view path) const;  // origin + path
  std::string other_origin() const;              // https://127.0.0.1:{other port}
  const std::string& spki() const { return spki_; }
  std::string cert_pem() const;  // the site's self-signed certificate
  int port() const { return port_; }
  // Every request both servers got so far: {"server", "method", "path", "body"}.
  std::vector<Json> requests() const;
  std::vector<Json> requests_of(std::string_view server) const;

 private:
  dorv::testing::TempDir dir_{"dorv-login-site"};
  std::optional<Child> child_;
  int port_ = 0;
  int other_port_ = 0;
  std::string spki_;
};

// The driver's settings for the site: the shim as the Playwright module, headless, its pin.
Json driver_settings(const LoginSite& site);

// A login policy for `page` that posts to `submit` and binds #user and #pass.
Json login_policy(const LoginSite& site, std::string_view page = "/good", std::string_view submit = "/session");

// The driver as a child of the test.
class DriverProcess {
 public:
  // `prefix` runs before the source in the same "-e" text (the limits hook).
  explicit DriverProcess(Json settings, std::string prefix = {});
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  pid_t pid() const { return child_->pid(); }
  void send_raw(std::string_view bytes);  // to standard input; stops quietly once it is closed
  void send(const Json& message);
  // The next answer line, parsed; nullopt on time-out or end of output.
  std::optional<Json> read(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Sends a request with the next id and returns its "result" (null when no answer came).
  Json request(const std::string& method, Json params = nullptr);
  // tools/call: the tool's result object on success, nullopt for the fixed failure result.
  std::optional<Json> call(const std::string& tool, Json arguments = Json::object());
  void write_private(std::string_view bytes);
  void close_stdin();
  void close_private();
  // Everything read from standard output so far.
  const std::string& output() const { return output_; }

  // Waits for the driver's end.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool alive();
  void kill(int sig);
  // Chromium: the process groups of the driver's children are remembered when asked for, so
  // that `browser_left` can look for them after the driver is gone.
  std::vector<pid_t> note_browser_groups();
  // Whether any live process of a remembered group (or a child of the driver) is left after
  // waiting at most `limit` for them to go.
  bool browser_left(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::optional<Child> child_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd private_;
  std::string pending_;
  struct NotedGroup {
    pid_t id = 0;
    unsigned long long leader_start = 0;  // 0: the leader was already gone when noted
  };
  // Whether `group` is still the browser's and not a later process that got the same id.
  static bool group_is_ours(const NotedGroup& group);

  std::string output_;
  std::vector<NotedGroup> groups_;
  int next_id_ = 1;
};

// Live (not zombie) processes whose parent is `parent`, and those in process group `group`.
std::vector<pid_t> live_children(pid_t parent);
std::vector<pid_t> live_members(pid_t group);

}  // namespace dorv::edge::mcp::testing
