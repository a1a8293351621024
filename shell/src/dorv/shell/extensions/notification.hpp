// The notification extension: desktop notifications through libnotify.
//
// Showing a notification never blocks the caller and never fails from the caller's point of
// view: the D-Bus call runs on the blocking pool (one at a time) and a missing or refusing
// notification service is only logged at debug level. Permission is always granted on this
// platform. The page script gives the page a `Notification` interface on top of "notify".
#pragma once

#include <string>

#include "dorv/shell/app.hpp"

namespace dorv::shell {

// Any thread; returns at once.
void show_desktop_notification(std::string title, std::string body, std::string icon = {});

// Its setup announces the product name as the application's name to the service.
Extension make_notification_extension();

}  // namespace dorv::shell
