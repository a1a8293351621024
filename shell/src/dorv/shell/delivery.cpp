/*
 * Builds the scripts that hand events and channel messages to the page bridge, and runs them in a
 * WebKit view without awaiting results.
 */
#include "dorv/shell/delivery.hpp"

#include <webkit2/webkit2.h>

namespace dorv::shell {

std::string event_script(std::string_view event, const Json& payload) {
  // The event name is JSON-encoded too, so any quotes in it arrive escaped.
  return "window.__DORV__&&window.__DORV__.dispatchEvent(" + to_compact(Json(std::string(event))) + "," +
         to_compact(payload) + ")";
}

std::string channel_script(std::uint64_t id, const Json& message) {
  return "window.__DORV__&&window.__DORV__.dispatchChannel(" + std::to_string(id) + "," + to_compact(message) + ")";
}

void evaluate_in(WebKitWebView* view, const std::string& script) {
  if (view) webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace dorv::shell
