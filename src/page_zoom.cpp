#include "page_zoom.hpp"

namespace dorv::app {

void on_page_load(shell::AppHandle&, WebKitWebView*, const std::string&) {}

}  // namespace dorv::app
