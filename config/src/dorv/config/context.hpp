// The compiled-in application context: configuration, package identity, default window icon,
// the access record and the embedded front end. Built once, at start-up, on the context
// builder thread; read-only afterwards. Reads no file and no environment variable.
#pragma once

#include "dorv/shell/config.hpp"

namespace dorv::config {

inline constexpr const char* kProductName = "Quorvanyle";
inline constexpr const char* kVersion = "0.5.1";
inline constexpr const char* kIdentifier = "com.zyq.desktop";

// The configured Content-Security-Policy of the app's pages (no hash sources: the shell adds
// them when it serves a page).
extern const char* const kContentSecurityPolicy;

// The application configuration, field by field in a fixed order.
shell::AppConfig build_app_config();

// The whole context; `assets` is the embedded front end, moved in unchanged.
shell::AppContext generate_context(const shell::EmbeddedAssets* assets);

}  // namespace dorv::config
