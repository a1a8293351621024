// The check of protected-browser settings, run before such a server is launched and by the
// front end (`secrets_validate_browser_config`) before it saves them.
//
// Accepted when `playwright_module` is 1 to 4,096 bytes and begins with "/", and
// `certificate_spki` has at most 8 pins, each canonical padded base64 of exactly 32 bytes
// (a SHA-256 digest). `headless` is not examined. No side effects.
#pragma once

#include <cstddef>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/edge/mcp/server_config.hpp"

namespace dorv::edge {

inline constexpr std::string_view kInvalidBrowserConfig = "invalid protected browser configuration";
inline constexpr std::size_t kMaxPlaywrightModuleBytes = 4096;
inline constexpr std::size_t kMaxCertificatePins = 8;

Status validate_protected_browser_config(const ProtectedBrowserConfig& config);

}  // namespace dorv::edge
