// Delivery of events and channel messages to pages: the script that hands one to the page's
// bridge (`window.__DORV__`), and running it in a webview. Scripts are plain text, so the
// payload's JSON is the only thing that varies (never spliced into code any other way).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace dorv::shell {

// `window.__DORV__.dispatchEvent(<event>, <payload>)`, safe when the bridge is absent.
std::string event_script(std::string_view event, const Json& payload);
// `window.__DORV__.dispatchChannel(<id>, <message>)`, same.
std::string channel_script(std::uint64_t id, const Json& message);

// Runs `script` in `view` (main thread; a null view is ignored). Results are not awaited.
void evaluate_in(WebKitWebView* view, const std::string& script);

}  // namespace dorv::shell
