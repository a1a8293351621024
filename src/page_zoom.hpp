// Page zoom: a touchpad pinch never zooms a page. The page-load hook attaches, once per
// webview label, a handler to the webview's widget that swallows every touchpad-pinch event
// and sends the page "zoom:pinch" with the ratio of the new scale to the previous one (the
// ratios of one gesture multiply to its total scale). Only the pinched webview's label gets
// the event. A webview recreated under a label that was pinned before is not pinned again.
#pragma once

#include <string>

#include "dorv/shell/app.hpp"

typedef union _GdkEvent GdkEvent;

namespace dorv::app {

inline constexpr const char* kZoomPinchEvent = "zoom:pinch";

// The page-load hook: runs for every page load of every webview, on any thread.
void on_page_load(shell::AppHandle& app, WebKitWebView* webview, const std::string& label);

}  // namespace dorv::app
