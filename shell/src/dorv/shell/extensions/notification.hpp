// The notification extension: desktop notifications through libnotify.
//
// Showing a notification never blocks the caller and never fails from the caller's point of
// view: the D-Bus call (up to ~25 s when the service hangs) runs on the notifications' own
// thread, one at a time, so a hung service cannot starve the shared blocking pool; past a
// few waiting notifications new ones are dropped (and logged). A missing or refusing
// notification service is only logged at debug level. Permission is always granted on this
// platform. The page script gives the page a `Notification` interface on top of "notify".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "dorv/shell/app.hpp"

namespace dorv::shell {

struct DesktopNotification {
  std::string title, body, icon;
};

// A bounded queue served by its own thread: `show` runs there, one notification at a time.
class NotificationQueue {
 public:
  using Show = std::function<void(const DesktopNotification&)>;
  NotificationQueue(std::size_t capacity, Show show);
  // Waits for the notification being shown, drops the waiting ones.
  ~NotificationQueue();
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  // Any thread; returns at once. False (and a log line) when `capacity` are already waiting.
  bool push(DesktopNotification note);

 private:
  void serve();

  const std::size_t capacity_;
  Show show_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<DesktopNotification> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

inline constexpr std::size_t kNotificationQueueCapacity = 8;

// Any thread; returns at once.
void show_desktop_notification(std::string title, std::string body, std::string icon = {});

// Its setup announces the product name as the application's name to the service.
Extension make_notification_extension();

}  // namespace dorv::shell
