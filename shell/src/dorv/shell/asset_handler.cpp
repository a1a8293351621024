/*
 * Answers one app-scheme request from the embedded front end. With no front end the request fails
 * with an error, a path with no asset gets a plain 404, and an asset found is sent with status
 * 200, its media type and, for pages, its Content-Security-Policy header.
 */
#include "dorv/shell/asset_handler.hpp"

#include <webkit2/webkit2.h>

#include "dorv/common/log.hpp"
#include "dorv/shell/asset_server.hpp"
#include "dorv/shell/scheme_response.hpp"

namespace dorv::shell {

void serve_asset_request(WebKitURISchemeRequest* request, const EmbeddedAssets* assets, const std::string& csp) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!assets) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded front end");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // A request without a path is served as the root, which becomes "/index.html".
  auto served = serve_asset(*assets, path ? path : "/", csp);
  if (!served) {
    finish_request(request, 404, "not found", "text/plain", {});
    return;
  }
  log::logger("dorv_shell::app")->debug("served {} for {}", served->key, path ? path : "/");
  HeaderList headers;
  if (served->csp) headers.emplace_back("Content-Security-Policy", *served->csp);
  finish_request(request, 200, std::move(served->body), served->mime_type.c_str(), headers);
}

}  // namespace dorv::shell
