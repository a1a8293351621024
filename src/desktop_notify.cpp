/*
 * Shows desktop notifications through libnotify without holding up the caller. post_notification
 * moves the title and body into a job on the blocking pool. There, show initialises libnotify once
 * for the process, then creates, shows and releases one notification per call.
 */
#include "desktop_notify.hpp"

#include <libnotify/notify.h>

#include <boost/asio/post.hpp>

#include <mutex>

#include "dorv/common/log.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::app {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_desktop_lib::notify");
  return log;
}

void show(const std::string& title, const std::string& body) {
  static std::once_flag once;
  static bool ready = false;
  // call_once makes concurrent first posts on several pool threads initialise libnotify once. A
  // failed initialisation is not retried: every later call logs and returns.
  std::call_once(once, [] { ready = notify_init("Dorv Desktop"); });
  if (!ready) {
    logger()->debug("notification not shown: libnotify could not initialise");
    return;
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    // The error may be null even when showing fails, hence the fallback text. The GError is freed
    // here once it has been logged.
    logger()->debug("notification not shown: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
  // The notification object is released whether showing worked or not.
  g_object_unref(n);
}

}  // namespace

void post_notification(std::string title, std::string body) {
  boost::asio::post(rt::blocking_pool(),
                    [title = std::move(title), body = std::move(body)] { show(title, body); });
}

}  // namespace dorv::app
