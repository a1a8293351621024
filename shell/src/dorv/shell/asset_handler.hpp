// The "app" scheme: pages and their assets from the embedded front end, each page with the
// Content-Security-Policy header built from the configuration and its hash sources.
#pragma once

#include <string>

#include "dorv/shell/asset_table.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace dorv::shell {

// Main thread. Without an embedded front end every request fails ("no embedded front end").
void serve_asset_request(WebKitURISchemeRequest* request, const EmbeddedAssets* assets, const std::string& csp);

}  // namespace dorv::shell
