#include "brand/brand_page.hpp"

#include "lib/setup.hpp"

namespace dorv::app {

shell::Extension make_brand_page_extension(const shell::AppConfig& config) {
  Json hosts = Json::array();
  for (auto& entry : read_brand_guard_list(config.plugins, "allowedHosts")) hosts.push_back(std::move(entry));
  shell::Extension ext;
  ext.name = "brand-page";
  // The list is JSON text, which is also a JavaScript expression.
  ext.page_script = "Object.defineProperty(window, \"__DORV_BRAND__\", {value: Object.freeze({allowedHosts: "
                    "Object.freeze(" + to_compact(hosts) + ")})});";
  return ext;
}

}  // namespace dorv::app
