// The setup hook: runs once, on the main thread, when the event loop is ready and the
// configured windows exist. In order: installs the brand network policy and the brand
// keychain keys, records the llama libraries folder and owner mark, starts the desktop work
// below, creates the tray icon, titles the main window, loads the upload queue, opens the
// upload journal and starts the meeting detector. Only a failure to create the tray icon fails
// setup; every other problem is logged and setup goes on.
//
// The desktop work (replacing the deep-link handler entry and registering the schemes, then
// killing orphaned llama-servers) runs in that order on the blocking pool: it starts desktop
// tools and reads every process of the system, and the first page waits for the main thread.
// `desktop_work_done` tells when it has finished.
//
// Also the resolver of the application's local data folder that other modules share.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brand/brand_policy.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::app {

Status setup_app(shell::AppHandle& app);

// Ready once the desktop work that the last `setup_app` started has finished (ready at once
// when no setup ran).
std::shared_future<void> desktop_work_done();

// The strings under `key` of the "brand-guard" section, in order. Never fails: a missing
// section or key gives nothing; a value that is not an array, or elements that are not
// strings, are dropped with a warning.
std::vector<std::string> read_brand_guard_list(const std::map<std::string, Json>& plugins, std::string_view key);

// The brand network policy that the configuration declares (private destinations refused);
// logs "brand_net policy: {} declared host(s), private destinations refused".
BrandNetPolicy brand_net_policy_from(const shell::AppConfig& config);

// Removes "{exe}-handler.desktop" from "applications" of the XDG data folder (any failure is
// ignored), before the deep-link extension writes it anew.
void remove_stale_deep_link_entry();

// The shell's resource folder: "$APPDIR/usr/lib/{product}" inside an AppImage,
// "{prefix}/lib/{product}" for a program installed in "{prefix}/bin", else the executable's
// folder.
std::optional<std::filesystem::path> resource_dir(const shell::AppConfig& config);
// "binaries/llama-libs" of the resource folder when it is a directory.
std::optional<std::filesystem::path> llama_libraries_dir(const std::optional<std::filesystem::path>& resources);

// The mark our llama-server children carry: the canonical local data folder (nothing when it
// cannot be resolved).
std::optional<std::string> llama_owner_mark(const shell::AppHandle& app);

// Kills every process running the located llama-server that carries our owner mark (nothing
// when the server is not located or no mark is recorded).
void kill_orphaned_llama_server();

// The application's local data folder, resolved but not created ("resolve app data dir: {}").
Result<std::filesystem::path> resolve_app_data_dir(const shell::AppHandle& app);
// The same folder, created with its parents ("app local data dir: {}", "create data dir: {}").
Result<std::filesystem::path> ensure_app_local_data_dir(const shell::AppHandle& app);

}  // namespace dorv::app
