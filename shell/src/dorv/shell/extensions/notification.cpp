/*
 * Shows desktop notifications through libnotify for the page and the shell. Each request becomes a
 * DesktopNotification pushed onto a bounded NotificationQueue, whose single worker thread calls
 * show_now; this keeps libnotify initialised and used on that thread only. The page script
 * replaces window.Notification with a class that sends each new notification to the notify op and
 * reports permission as granted. The handler answers the permission, channel and listing ops with
 * fixed results, and setup only stores the product name used when libnotify first starts.
 */
#include "dorv/shell/extensions/notification.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include "dorv/common/log.hpp"
#include "dorv/shell/extensions/support.hpp"

namespace dorv::shell {

namespace {

// The guard property makes a second injection do nothing; close() and the on* handlers stay inert.
constexpr std::string_view kPageScript = R"js((function () {
  "use strict";
  if (window.__DORV_NOTIFICATION__) return;
  Object.defineProperty(window, "__DORV_NOTIFICATION__", { value: true });
  function send(options) {
    if (!window.__DORV__) return;
    window.__DORV__.invoke("plugin:notification|notify", { options: options }).catch(function (err) {
      console.warn("notification: " + err);
    });
  }
  class Notification {
    constructor(title, options) {
      options = options || {};
      this.title = String(title);
      this.body = options.body === undefined ? "" : String(options.body);
      this.icon = options.icon === undefined ? "" : String(options.icon);
      this.onclick = null;
      this.onclose = null;
      this.onerror = null;
      this.onshow = null;
      send({ title: this.title, body: this.body, icon: this.icon });
    }
    close() {}
    static requestPermission(callback) {
      const answer = Promise.resolve("granted");
      if (typeof callback === "function") answer.then(callback);
      return answer;
    }
  }
  Object.defineProperty(Notification, "permission", { get: function () { return "granted"; } });
  Object.defineProperty(window, "Notification", { value: Notification, writable: true, configurable: true });
})();)js";

struct NotifyService {
  std::mutex mutex;  // guards the name; libnotify itself is used from the queue's thread only
  std::string app_name = "Dorv Desktop";
  bool initialised = false;
};

NotifyService& service() {
  static auto* s = new NotifyService;  // used by the queue's thread, which outlives static destructors
  return *s;
}

void show_now(const DesktopNotification& note) {
  const std::string& title = note.title;
  const std::string& body = note.body;
  const std::string& icon = note.icon;
  auto& s = service();
  // The lock covers both init and show, so a setup that renames the app cannot race the first
  // notify_init. A new name only applies if setup runs before the first notification.
  std::lock_guard lock(s.mutex);
  auto log = log::logger("dorv_shell::notification");
  if (!s.initialised) {
    // On failure initialised stays false, so the next notification tries again.
    if (!notify_init(s.app_name.c_str())) {
      log->debug("notification: libnotify could not start");
      return;
    }
    s.initialised = true;
  }
  NotifyNotification* shown =
      notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), icon.empty() ? nullptr : icon.c_str());
  GError* error = nullptr;
  if (!notify_notification_show(shown, &error)) {
    log->debug("notification not shown: {}", error ? error->message : "unknown error");
  }
  if (error) g_error_free(error);
  // The object is released right after showing; it is not kept for closing or clicks.
  g_object_unref(shown);
}

NotificationQueue& queue() {
  // Never deleted, so the destructor that joins the worker does not run at process exit.
  static auto* q = new NotificationQueue(kNotificationQueueCapacity, show_now);  // lives until the process ends
  return *q;
}

// Reads {options: {title, body, icon}} or {title, body, icon}.
void notify_from_args(const Json& args) {
  const Json* options = json_member(args, "options");
  // Missing fields become empty strings, so {} still queues a notification with an empty title.
  const Json& source = (options && options->is_object()) ? *options : args;
  auto title = json_string(source, "title").value_or("");
  auto body = json_string(source, "body").value_or("");
  auto icon = json_string(source, "icon").value_or("");
  show_desktop_notification(std::move(title), std::move(body), std::move(icon));
}

}  // namespace

// The worker starts at once and sleeps in serve until the first push.
NotificationQueue::NotificationQueue(std::size_t capacity, Show show)
    : capacity_(capacity), show_(std::move(show)), thread_([this] { serve(); }) {}

NotificationQueue::~NotificationQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Notifications still waiting at shutdown are discarded, not shown.
    waiting_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

bool NotificationQueue::push(DesktopNotification note) {
  {
    std::lock_guard lock(mutex_);
    // A full queue drops the note with a warning instead of blocking the caller; with capacity 2
    // and two waiting, a third push answers false.
    if (waiting_.size() >= capacity_) {
      log::logger("dorv_shell::notification")
          ->warn("notification dropped: {} are already waiting for the notification service", waiting_.size());
      return false;
    }
    waiting_.push_back(std::move(note));
  }
  // Notified after unlocking, so the woken worker does not block on the mutex.
  wake_.notify_one();
  return true;
}

void NotificationQueue::serve() {
  for (;;) {
    DesktopNotification note;
    {
      std::unique_lock lock(mutex_);
      // The predicate rechecks after spurious wakeups, and stopping is tested before any waiting
      // note is taken.
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      note = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // show_ runs outside the lock, so pushes continue while libnotify is busy.
    show_(note);
  }
}

void show_desktop_notification(std::string title, std::string body, std::string icon) {
  // The push result is ignored; a dropped notification is only logged.
  queue().push(DesktopNotification{std::move(title), std::move(body), std::move(icon)});
}

Extension make_notification_extension() {
  Extension ext;
  ext.name = "notification";
  ext.page_script = std::string(kPageScript);
  ext.setup = [](AppHandle& app) -> Status {
    auto& s = service();
    std::lock_guard lock(s.mutex);
    // An absent or empty product name keeps the default name.
    if (app.config().product_name && !app.config().product_name->empty()) s.app_name = *app.config().product_name;
    return {};
  };
  ext.handle = [](InvokeRequest& request, std::string_view op) -> bool {
    // Parsed for every op but checked only by notify, show and batch, so permission queries
    // succeed even without an argument object.
    auto args = ext::args_object(request);
    if (op == "notify" || op == "show") {
      if (!args) {
        request.responder.reject(args.error());
        return true;
      }
      notify_from_args(**args);
      request.responder.resolve(nullptr);
    } else if (op == "batch") {
      if (!args) {
        request.responder.reject(args.error());
        return true;
      }
      // A missing or non-array list and any non-object items are skipped silently, and the batch
      // still resolves null.
      if (const Json* list = json_member(**args, "notifications"); list && list->is_array()) {
        for (const auto& item : *list) {
          if (item.is_object()) notify_from_args(item);
        }
      }
      request.responder.resolve(nullptr);
    } else if (op == "is_permission_granted") {
      request.responder.resolve(true);
    } else if (op == "request_permission" || op == "permission_state") {
      request.responder.resolve("granted");
    } else if (op == "check_permissions") {
      request.responder.resolve(Json{{"permissionState", "granted"}});
    } else if (op == "get_active" || op == "get_pending" || op == "list_channels") {
      request.responder.resolve(Json::array());
    } else if (op == "cancel" || op == "remove_active" || op == "create_channel" || op == "delete_channel" ||
               op == "register_action_types" || op == "register_listener") {
      // Shown notifications are not tracked and channels and actions do not exist on this
      // platform: nothing to do.
      request.responder.resolve(nullptr);
    } else {
      // Unknown ops return false and are not answered here.
      return false;
    }
    return true;
  };
  return ext;
}

}  // namespace dorv::shell
