// The updater extension: checks the configured manifest over HTTPS, downloads the Linux
// package it names, verifies its minisign signature against the configured public key
// (refusing a wrong key id, a bad file signature or an altered trusted comment) and installs
// it by replacing the AppImage file the program runs from. Without an AppImage nothing is
// replaced and the install says so. A failed verification deletes the download.
//
//   check                {}                  -> null or {rid, currentVersion, version, date, body, rawJson}
//   download             {rid, onEvent?}     -> null (the verified package is kept for install)
//   install              {rid}               -> null
//   download_and_install {rid, onEvent?}     -> null
// onEvent receives {"event":"Started","data":{"contentLength":n|null}}, then
// {"event":"Progress","data":{"chunkLength":n}} per piece, then {"event":"Finished"}.
// Network and file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/shell/app.hpp"
#include "dorv/shell/extensions/minisign.hpp"

namespace dorv::shell {

inline constexpr std::string_view kUpdaterTarget = "linux-x86_64";

// What a manifest offers for this platform.
struct UpdateRelease {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
  Json raw;               // the whole manifest
};

// Reads a manifest: {"version", "notes"?, "pub_date"?, "platforms": {"linux-x86_64": {"url",
// "signature"}}} ("linux-x86_64-appimage" is preferred when present), or the same fields at
// the top level for a server that answers per platform.
Result<UpdateRelease> parse_update_manifest(std::string_view text);

// Semantic versions: <0 when a < b, 0 when equal, >0 when a > b; nothing when either is not
// a version ("1.2.3", optional leading "v", optional "-pre" and "+build").
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 text of the public key file
  std::string current_version;
};
// The "updater" section of the configuration and the application's version.
Result<UpdaterSettings> updater_settings(const AppConfig& config);

// The network, injectable for tests. `fetch_text` answers at most `limit` bytes (more is an
// error); `fetch_file` writes the body to `to` and reports (content length or 0, chunk size).
struct UpdaterIo {
  std::function<Result<std::string>(const std::string& url, std::size_t limit)> fetch_text;
  std::function<Status(const std::string& url, const std::filesystem::path& to,
                       const std::function<void(std::uint64_t total, std::uint64_t chunk)>& progress)>
      fetch_file;
};
// HTTPS only (redirects too), with time limits, over libcurl.
UpdaterIo https_updater_io();

// The release newer than the current version, from the first endpoint that answers.
Result<std::optional<UpdateRelease>> updater_check(const UpdaterSettings& settings, const UpdaterIo& io);

// Downloads the release's package into a new private folder and verifies it. Answers the
// verified file; on any failure the download is deleted.
Result<std::filesystem::path> updater_download(
    const UpdaterSettings& settings, const UpdateRelease& release, const UpdaterIo& io,
    const std::function<void(std::uint64_t total, std::uint64_t chunk)>& progress);

// Verifies `file` against the Base64 signature text and the Base64 public key text.
Status verify_update_file(const std::string& pubkey, const std::string& signature, const std::filesystem::path& file);

// Replaces `appimage` with the verified package (same folder, then an atomic rename; the file
// keeps its permission bits). Without an AppImage: the refusal, nothing replaced.
Status install_update(const std::filesystem::path& verified, const std::optional<std::filesystem::path>& appimage);

Extension make_updater_extension(UpdaterIo io = https_updater_io());

}  // namespace dorv::shell
