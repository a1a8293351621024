// Opening web links and local files with the desktop's own handlers (`xdg-open`).
//
// Only what a page may reasonably hand to the desktop gets through: web and mail links, phone
// links that are plain numbers (and only when the desktop has a handler for them), and
// absolute paths that exist. Everything else is refused with a message naming it, before any
// program runs. The blocking functions run child programs and wait for them (within time
// limits); call them from the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::app {

// What `open_in_default_browser` does with a URL before opening it.
enum class UrlCheck { Open, OpenIfTelHandled };

// The scheme rules alone (no program runs): refuses with the disallowed-scheme or the
// not-a-plain-number text.
Result<UrlCheck> check_url(std::string_view url);

// Blocking: the checks, the `xdg-mime` handler query for tel: links, then `xdg-open`.
Status open_url_blocking(const std::string& url);

// Blocking: absolute and existing only, then `xdg-open`.
Status open_path_blocking(const std::string& path);

// Hands `target` to `xdg-open`. Failures that it reports in time are the error; when it is
// still running after a few seconds it has launched a program it waits for, which counts as
// success (the child is reaped in the background).
Status xdg_open(const std::string& target);

// The commands, as tasks: null or the error text.
rt::Task<Result<Json>> open_in_default_browser(std::string url);
rt::Task<Result<Json>> open_path(std::string path);
Result<Json> open_screen_recording_settings();

}  // namespace dorv::app
