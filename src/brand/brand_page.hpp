// What the page may know of the brand guard: the hosts the brand declares, so that the Link
// panel can tell a sign-in link to the brand's own service from one to anywhere else.
//
// The extension only adds a page script; it has no commands. The script defines
// `window.__DORV_BRAND__` = {allowedHosts: [...]}, frozen, with the "allowedHosts" entries of
// the "brand-guard" configuration as setup reads them (strings only, in order).
#pragma once

#include "dorv/shell/app.hpp"

namespace dorv::app {

shell::Extension make_brand_page_extension(const shell::AppConfig& config);

}  // namespace dorv::app
