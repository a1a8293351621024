/*
 * Opens web, mail and phone links and absolute local paths with the desktop's default handler, and
 * offers this to pages as the "opener" extension. The page script catches link clicks meant for a
 * new window and sends them to the "open_url" command. The command handler checks the arguments
 * and, for URLs, the scheme, then calls open_uri_with_desktop or open_path_with_desktop. Both of
 * these end in launch_default, which tries GIO's default application first and falls back to
 * spawning xdg-open.
 */
#include "dorv/shell/extensions/opener.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include "dorv/common/log.hpp"
#include "dorv/shell/extensions/deep_link.hpp"
#include "dorv/shell/extensions/support.hpp"

namespace dorv::shell {

namespace fs = std::filesystem;

namespace {

// The non-writable marker property keeps a repeated injection from adding a second listener. The
// listener is registered for the capture phase, and it only takes over the click (preventDefault)
// when the page bridge `__DORV__` exists, so without the bridge the browser handles the link as
// usual.
constexpr std::string_view kPageScript = R"js((function () {
  "use strict";
  if (window.__DORV_OPENER__) return;
  Object.defineProperty(window, "__DORV_OPENER__", { value: true });
  document.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var link = event.target && event.target.closest ? event.target.closest("a[href]") : null;
    if (!link) return;
    var url;
    try { url = new URL(link.href, window.location.href); } catch (_) { return; }
    if (!/^(https?|mailto|tel):$/.test(url.protocol)) return;
    var newWindow = link.target === "_blank" || event.ctrlKey || event.shiftKey;
    if (!newWindow || !window.__DORV__) return;
    event.preventDefault();
    window.__DORV__.invoke("plugin:opener|open_url", { url: url.href }).catch(function (err) {
      console.warn("opener: " + err);
    });
  }, true);
})();)js";

// Succeeds as soon as either launcher starts a handler. Both error messages are copied out before
// their GError is freed, so that the combined message can still quote them.
Status launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string reason = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  // GIO knows no handler (no desktop session services, for instance): the desktop's own
  // tool. It may live as long as the application it starts, so it is not waited for; GLib
  // reaps it from the main loop.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
  GError* spawn_error = nullptr;
  // G_SPAWN_SEARCH_PATH finds xdg-open on PATH; its standard output is discarded while standard
  // error stays inherited.
  if (g_spawn_async(nullptr, argv, nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, &spawn_error)) {
    return {};
  }
  std::string spawn_reason = spawn_error ? spawn_error->message : "unknown error";
  if (spawn_error) g_error_free(spawn_error);
  return Err(fmt::format("open {}: {}; xdg-open: {}", uri, reason, spawn_reason));
}

}  // namespace

Status open_uri_with_desktop(std::string_view uri) {
  // Only requires that a scheme can be parsed; which schemes are allowed is decided by the command
  // handler, not here.
  auto scheme = parse_url_scheme(uri);
  if (!scheme) return Err(fmt::format("not a URL: {}", uri));
  return launch_default(std::string(uri));
}

Status open_path_with_desktop(const fs::path& path) {
  std::error_code ec;
  // A relative path is refused before the filesystem is touched; an error while checking existence
  // is reported as "no such file".
  if (!path.is_absolute()) return Err(fmt::format("not an absolute path: {}", path.string()));
  if (!fs::exists(path, ec)) return Err(fmt::format("no such file: {}", path.string()));
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string text = uri;
  g_free(uri);
  g_object_unref(file);
  return launch_default(text);
}

Extension make_opener_extension() {
  Extension ext;
  ext.name = "opener";
  ext.page_script = std::string(kPageScript);
  // Answers false for operations this extension does not own, and true once the request has been
  // resolved or rejected.
  ext.handle = [](InvokeRequest& request, std::string_view operation) -> bool {
    if (operation != "open_url" && operation != "open_path") return false;
    auto args = ext::args_object(request);
    if (!args) {
      request.responder.reject(args.error());
      return true;
    }
    Status done;
    if (operation == "open_url") {
      auto url = ext::string_arg(**args, "url");
      if (!url) {
        request.responder.reject(url.error());
        return true;
      }
      auto scheme = parse_url_scheme(*url);
      // Only what a user would click in a page: never file:, javascript: or custom schemes.
      if (!scheme || (*scheme != "http" && *scheme != "https" && *scheme != "mailto" && *scheme != "tel")) {
        request.responder.reject(fmt::format("not allowed to open url {}", *url));
        return true;
      }
      done = open_uri_with_desktop(*url);
    } else {
      auto path = ext::string_arg(**args, "path");
      if (!path) {
        request.responder.reject(path.error());
        return true;
      }
      // The string argument is converted to a path here, so a relative path is rejected by
      // open_path_with_desktop rather than by this handler.
      done = open_path_with_desktop(*path);
    }
    if (done) {
      request.responder.resolve(nullptr);
    } else {
      request.responder.reject(done.error());
    }
    return true;
  };
  return ext;
}

}  // namespace dorv::shell
