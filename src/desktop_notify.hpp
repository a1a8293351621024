// Desktop notifications (the freedesktop notification service through libnotify).
//
// Posting never blocks the caller and never fails from the caller's point of view: the
// message is handed to the blocking pool, and a desktop without a notification service
// simply shows nothing (logged at debug level).
#pragma once

#include <string>

namespace dorv::app {

void post_notification(std::string title, std::string body);

}  // namespace dorv::app
