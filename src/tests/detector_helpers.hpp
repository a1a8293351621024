// Peers for the meeting detector's tests:
// - `X11Clients`: the tests/peers/x11-clients helper on the current DISPLAY: windows with raw
//   hints and a client list, rewritten on demand.
// - `RecordingStream`: a `parec` capture on the current PULSE_SERVER, optionally naming its
//   application, until destroyed.
// - `NotificationPeer`: a private session bus (GTestDBus) on which the test owns
//   org.freedesktop.Notifications and records each Notify call. Starting the bus unsets
//   DISPLAY (GTestDBus does so), so set DISPLAY after it.
// - `StalledSoundServer`: a unix socket that accepts connections and never answers.
// - `wait_until`: polls a condition (tests only; the product never polls).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/scoped.hpp"

namespace dorv::test {

bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

class X11Clients {
 public:
  explicit X11Clients(std::vector<std::string> args);
  bool ok() const { return ok_; }
  // Rewrites the client list to the windows of these indices.
  bool relist(const std::vector<int>& indices);

 private:
  std::optional<Child> child_;
  bool ok_ = false;
};

class RecordingStream {
 public:
  // Records from `source` ("" = default); `application_name` nullopt leaves parec's own name.
  RecordingStream(const std::string& source, const std::optional<std::string>& application_name);
  bool ok() const { return child_.has_value(); }

 private:
  std::optional<Child> child_;
};

// Runs `pactl args...` against the current PULSE_SERVER; true on success.
bool pactl(std::vector<std::string> args);
// How many recording streams the current server has.
int source_output_count();

struct ReceivedNotification {
  std::string app_name, summary, body;
};

class NotificationPeer {
 public:
  NotificationPeer();
  ~NotificationPeer();
  bool ok() const { return owned_; }
  std::vector<ReceivedNotification> received() const;

 private:
  // Starting the bus sets DBUS_SESSION_BUS_ADDRESS and unsets DISPLAY; both are put back.
  std::optional<dorv::testing::ScopedEnv> bus_address_;
  std::optional<dorv::testing::ScopedEnv> display_;
  GTestDBus* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  bool owned_ = false;
  mutable std::mutex mutex_;
  std::vector<ReceivedNotification> received_;
  friend struct NotificationPeerAccess;
};

class StalledSoundServer {
 public:
  StalledSoundServer();
  ~StalledSoundServer();
  const std::string& server() const { return server_; }  // "unix:/…"

 private:
  dorv::testing::TempDir dir_{"dorv-stalled"};
  std::string server_;
  int fd_ = -1;
};

}  // namespace dorv::test
