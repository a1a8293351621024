/*
 * Assembles the compiled-in application context. The app config carries one main window, the
 * content policy, bundle settings and one JSON block per plugin. The package identity takes its
 * version parsed from that config, and the context also holds the access record and a drawn window
 * icon. generate_context builds the config first and then parses its version, so the version
 * constant must be plain major.minor.patch or start-up throws.
 */
#include "dorv/config/context.hpp"

#include <stdexcept>

#include "dorv/config/capabilities.hpp"
#include "dorv/config/icon.hpp"

namespace dorv::config {

// Pages may load only from the app itself and the listed schemes; connect-src also admits the IPC
// scheme and local hosts on any port.
const char* const kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; font-src 'self' data:; "
    "media-src 'self' blob: https: http://localhost:* http://127.0.0.1:*; "
    "connect-src 'self' blob: data: ipc: http://ipc.localhost http://localhost:* http://127.0.0.1:* "
    "ws://localhost:* ws://127.0.0.1:* https: wss:; frame-src 'self' blob: https:; worker-src 'self' blob:; "
    "object-src 'none'; base-uri 'self'; form-action 'self'";

namespace {

// The updater's minisign public key file (comment line + key line), Base64-encoded.
constexpr const char* kUpdaterPublicKey =
#include "updater_pubkey.inc"
    ;

// Accepts only three dot-separated unsigned numbers that fill the whole string. "0.5.1" gives 0, 5
// and 1, while "0.5.1-beta" scans three numbers but %n stops at 5 of its 10 characters, so it
// throws.
shell::SemVer parse_version(const std::string& text) {
  shell::SemVer version;
  unsigned long long major = 0, minor = 0, patch = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%llu.%llu.%llu%n", &major, &minor, &patch, &consumed) != 3 ||
      consumed != static_cast<int>(text.size())) {
    throw std::runtime_error("called `Result::unwrap()` on an `Err` value");
  }
  version.major = major;
  version.minor = minor;
  version.patch = patch;
  return version;
}

}  // namespace

shell::AppConfig build_app_config() {
  shell::AppConfig config;
  config.product_name = kProductName;
  config.main_binary_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;

  // The only configured window; width and height set its opening size, and the min fields set the
  // smallest size it can be shrunk to.
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1360;
  main.height = 820;
  main.min_width = 880;
  main.min_height = 560;
  main.center = false;
  main.drag_drop_enabled = true;
  config.windows.push_back(std::move(main));

  config.csp = kContentSecurityPolicy;
  config.build.dev_url = "http://127.0.0.1:1420/";
  config.build.frontend_dist = "../dist";
  config.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
  // Extra executables shipped next to the application in its bundle.
  config.bundle.external_bin = {"binaries/dorv-audio-tap", "binaries/llama-server"};
  config.bundle.deb_release = "1";
  config.bundle.macos_minimum_system_version = "10.13";
  config.bundle.ios_minimum_system_version = "14.0";
  config.bundle.dmg_window_size = {660, 400};
  config.bundle.dmg_app_position = {180, 170};
  config.bundle.dmg_applications_position = {480, 170};

  // Plugin settings go into config.plugins as JSON objects, each stored under its plugin's name.
  Json brand = Json::object();
  brand["shortName"] = "ZyQ";
  config.plugins.emplace("brand", std::move(brand));

  Json guard = Json::object();
  guard["allowedHosts"] = Json::array(
      {"api.zyq.com", "api.dev.zyq.com", "auth.zyq.com", "auth.dev.zyq.com", "*.blob.core.windows.net"});
  guard["secretKeys"] =
      Json::array({"brand_zyq_access", "brand_zyq_refresh", "brand_zyq_kratos_session", "brand_zyq_user_id"});
  config.plugins.emplace("brand-guard", std::move(guard));

  Json desktop = Json::object();
  desktop["schemes"] = Json::array({"zyq-desktop"});
  Json deep_link = Json::object();
  deep_link["desktop"] = std::move(desktop);
  config.plugins.emplace("deep-link", std::move(deep_link));

  Json windows = Json::object();
  windows["installMode"] = "passive";
  Json updater = Json::object();
  updater["endpoints"] = Json::array({"https://downloads.zyq.com/zyq-desktop-download/latest.json"});
  // The key text is used exactly as the included file gives it.
  updater["pubkey"] = kUpdaterPublicKey;
  updater["windows"] = std::move(windows);
  config.plugins.emplace("updater", std::move(updater));
  return config;
}

shell::AppContext generate_context(const shell::EmbeddedAssets* assets) {
  shell::AppContext context;
  context.config = build_app_config();
  context.package.name = kProductName;
  context.package.version = parse_version(context.config.version);
  context.package.authors = "Dorv";
  context.package.description = "Dorv Desktop";
  context.package.crate_name = "dorv-desktop";
  context.access = build_access_record();
  context.default_window_icon = default_window_icon();
  // The pointer is stored as given; the context keeps no copy of the embedded files.
  context.assets = assets;
  return context;
}

}  // namespace dorv::config
