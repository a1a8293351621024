// Helpers of the protected-browser session and executor tests: clocks a test controls, the
// scripted fake driver (tests/peers/browser/fake_driver.py) started through the real launch as
// a protected-browser server, and catalog records.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "dorv/common/json.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/secrets/browser_session.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::testing {

// A clock that stands still until the test advances it; sleepers wake when their time comes.
class ManualBrowserClock final : public BrowserClock {
 public:
  std::chrono::steady_clock::time_point now() override;
  rt::Task<void> sleep_for(std::chrono::milliseconds duration) override;
  void advance(std::chrono::milliseconds by);
  std::size_t sleepers();  // sleeps waiting right now

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Sleeper {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<Signal> wake;
  };
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<Sleeper> sleepers_;
};

// The real steady clock with every sleep scaled by multiplier / divisor (20 s becomes 200 ms
// at 1/100; a loaded machine starting Chromium gets 3/1).
class ScaledBrowserClock final : public BrowserClock {
 public:
  explicit ScaledBrowserClock(int divisor, int multiplier = 1) : divisor_(divisor), multiplier_(multiplier) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  rt::Task<void> sleep_for(std::chrono::milliseconds duration) override;

 private:
  int divisor_;
  int multiplier_;
};

// Installs a clock for one scope.
class ScopedBrowserClock {
 public:
  explicit ScopedBrowserClock(std::shared_ptr<BrowserClock> clock) { set_browser_clock(std::move(clock)); }
  ~ScopedBrowserClock() { set_browser_clock(nullptr); }
};

// The fake driver as the running protected-browser server `id`, started by mcp_sync_servers.
class FakeDriverServer {
 public:
  FakeDriverServer(std::string id, Json script);
  ~FakeDriverServer();
  BrowserDriverHandle handle();                 // copied out of the running servers
  std::shared_ptr<mcp::RunningMcpServer> running();  // nullptr when not running
  std::vector<Json> records();                  // {"call", "arguments"} and {"private"}
  std::filesystem::path hold_path() const { return dir_.path() / "release"; }
  void release();                               // creates hold_path()
  const std::string& id() const { return id_; }

 private:
  dorv::testing::TempDir dir_{"dorv-fake-driver"};
  std::string id_;
};

// The node text that runs the fake driver with `script` and `record` in place of the driver.
std::string fake_driver_text(const std::filesystem::path& script, const std::filesystem::path& record);

// A browser grant for `server` and the alias "site" with fields "login" (keyed) and "password".
BrowserGrant test_grant(std::string server, std::string origin = "https://login.example.test");
SecretAlias test_alias(std::string server, std::string origin = "https://login.example.test");

// Replaces the active catalog.
void install_catalog(std::vector<SecretAlias> aliases);

// A session of `reference` on `driver`, holding the gate's write side (taken at once).
BrowserSession test_session(std::string reference, SecretAlias alias, BrowserDriverHandle driver);

// Whether the slot holds a session right now, and its reference.
std::optional<std::string> slot_reference();

// Waits until `condition` holds, at most `limit`.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = ::dorv::testing::kEventuallyLimit);

}  // namespace dorv::edge::testing
