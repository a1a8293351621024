#include "dorv/edge/secrets/browser_config.hpp"

#include "dorv/common/base64.hpp"

namespace dorv::edge {

Status validate_protected_browser_config(const ProtectedBrowserConfig& config) {
  const auto& module = config.playwright_module;
  bool ok = !module.empty() && module.size() <= kMaxPlaywrightModuleBytes && module.front() == '/' &&
            config.certificate_spki.size() <= kMaxCertificatePins;
  for (const auto& pin : config.certificate_spki) {
    if (!ok) break;
    // The strict decoder refuses missing padding and stray bits, so each pin has one spelling.
    auto bytes = base64_decode(pin);
    ok = bytes && bytes->size() == 32;
  }
  if (!ok) return Err(std::string(kInvalidBrowserConfig));
  return {};
}

}  // namespace dorv::edge
