// Page zoom: keeps touchpad pinches from zooming the page and forwards them to it instead.
#pragma once

#include <string>

#include "dorv/shell/app.hpp"

namespace dorv::app {

void on_page_load(shell::AppHandle& app, WebKitWebView* webview, const std::string& label);

}  // namespace dorv::app
