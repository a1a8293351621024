// The web views' stored data and what WebKit keeps of a request, with the real shell, the real
// dispatcher and a real page under X, started under umask 022:
// - the page stores in local storage and IndexedDB; the data and cache folders are 0700 and
//   every file in them 0600, and WebKit's helper processes run with umask 077;
// - the page calls `mcp_sync_servers` with a literal environment value (then syncs to no
//   server) and `brand_http` with a bearer header; afterwards the memory of this process (the
//   main process) and of WebKit's helpers is scanned for both. The program's own copies are the
//   request test's business (request_secrets_test.cpp); here the counts are printed, since
//   what WebKit keeps of a request body is WebKit's.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "../brand_server.hpp"
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/memory_scan.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "page_test.hpp"

using dorv::Json;
namespace shell = dorv::shell;
namespace fs = std::filesystem;

namespace {

namespace gui = dorv::app::gui_testing;
using dorv::shell::testing::Probe;
using dorv::testing::MaskedMarker;

std::map<std::string, std::string> results;
bool ran = false;

struct Seen {
  std::map<std::string, std::string> modes;  // path under the folders -> "file 0600", "folder 0700"
  std::map<std::string, std::string> helper_umasks;  // helper's name -> its Umask line
  std::vector<std::string> copies;  // "<process>: <where>"
  bool localstorage_written = false;
};
Seen seen;

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void record_modes(const fs::path& folder, const std::string& name) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) seen.modes[name] = "folder " + octal(info.st_mode);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    seen.modes[name + "/" + fs::relative(it->path(), folder).string()] =
        (S_ISDIR(info.st_mode) ? "folder " : "file ") + octal(info.st_mode);
  }
}

// WebKit's helper processes: this process's children, by name.
std::map<std::string, pid_t> helpers() {
  std::map<std::string, pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, name;
    pid_t parent = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) parent = std::stoi(line.substr(5));
    }
    if (parent == getpid() && name.starts_with("WebKit")) found[name + " " + pid_text] = std::stoi(pid_text);
  }
  return found;
}

std::string umask_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "?";
}

// The masked bytes as a JavaScript array, and the expression that unmasks them in the page.
std::string page_marker(const MaskedMarker& marker) {
  std::string codes;
  for (unsigned char m : marker.masked()) codes += (codes.empty() ? "" : ",") + std::to_string(m);
  return "String.fromCharCode(...[" + codes + "].map((c) => c ^ " + std::to_string(MaskedMarker::kMask) + "))";
}

void scan(const MaskedMarker& marker, const std::string& what) {
  std::size_t here = 0;
  for (const auto& hit : dorv::testing::find_in_process_memory(marker)) {
    seen.copies.push_back(what + " main process: " + hit.where + (hit.libcurl_request ? " (libcurl)" : "") + ": " +
                          hit.context);
    ++here;
  }
  std::printf("%s: %zu copies in the main process\n", what.c_str(), here);
  for (const auto& [name, pid] : helpers()) {
    auto hits = dorv::testing::find_in_process_memory(marker, pid);
    std::printf("%s: %zu copies in %s\n", what.c_str(), hits.size(), name.c_str());
    for (const auto& hit : hits) seen.copies.push_back(what + " " + name + ": " + hit.where + ": " + hit.context);
  }
}

void run_app_once() {
  const fs::path data_home = fs::path(std::getenv("XDG_DATA_HOME"));
  const fs::path cache_home = fs::path(std::getenv("XDG_CACHE_HOME"));
  static dorv::app::testing::BrandTestEnv brand;
  static const MaskedMarker env_marker, bearer_marker;
  const std::string peers = std::string(::dorv::build_tree::source_dir()) + "/tests/peers";
  const std::string url = brand.server.https("files.example.test", "/status/200");
  auto builder = gui::page_builder();
  ran = gui::run_page_app(
      builder, gui::page_context("webdatatest"), "web_data_gui_tests",
      [=](shell::AppHandle& handle, WebKitWebView* view) {
        std::vector<Probe> probes{
            {"store",
             "localStorage.setItem('servers', JSON.stringify([{id: 's', env: {API_KEY: 'x'.repeat(64)}}]));"
             "await new Promise((done, failed) => { const open = indexedDB.open('probe', 1);"
             "  open.onupgradeneeded = () => open.result.createObjectStore('s');"
             "  open.onsuccess = () => { const tx = open.result.transaction('s', 'readwrite');"
             "    tx.objectStore('s').put('v', 'k'); tx.oncomplete = done; tx.onerror = failed; };"
             "  open.onerror = failed; });"
             "return localStorage.getItem('servers').length;"},
            {"mcp_env",
             "const server = {id: 's', name: 's', command: 'node', enabled: true, args: ['" + peers +
                 "/mcp/scripted_server.mjs'], env: {API_KEY: " + page_marker(env_marker) + "}};"
                 "const started = await call('mcp_sync_servers', {servers: [server]});"
                 "const stopped = await call('mcp_sync_servers', {servers: []});"
                 "return {started, stopped};"},
            {"bearer",
             "return await call('brand_http', {req: {method: 'GET', url: '" + url +
                 "', headers: {Authorization: 'Bearer ' + " + page_marker(bearer_marker) + "}}});"},
        };
        dorv::shell::testing::run_probes(
            view, std::move(probes), results,
            [&handle, data_home, cache_home] {
              scan(env_marker, "MCP environment value");
              scan(bearer_marker, "bearer header");
              for (const auto& [name, pid] : helpers()) seen.helper_umasks[name] = umask_of(pid);
              // Local storage reaches its file a moment after the page wrote it.
              auto* wait = new std::function<bool()>;
              *wait = [&handle, data_home, cache_home, tries = 0]() mutable {
                const fs::path folder = data_home / g_get_prgname() / "localstorage";
                std::error_code ec;
                bool written = false;
                for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                  written = written || it->path().extension() == ".localstorage";
                if (!written && ++tries < 200) return true;
                seen.localstorage_written = written;
                record_modes(data_home / g_get_prgname(), "data");
                record_modes(cache_home / g_get_prgname(), "cache");
                handle.exit(0);
                return false;
              };
              g_timeout_add(50, +[](gpointer data) -> gboolean {
                auto* step = static_cast<std::function<bool()>*>(data);
                if ((*step)()) return G_SOURCE_CONTINUE;
                delete step;
                return G_SOURCE_REMOVE;
              }, wait);
            },
            "const call = async (cmd, args) => { try { return {ok: await window.__DORV__.invoke(cmd, args)}; }"
            " catch (e) { return {error: e}; } };");
      });
}

Json result(const std::string& name) { return gui::probe_result(results, name); }

TEST(WebDataGui, TheWebDataIsTheUsersAlone) {
  ASSERT_TRUE(ran);
  EXPECT_TRUE(result("store").is_number()) << result("store");
  EXPECT_TRUE(seen.localstorage_written) << "local storage never reached its file";
  ASSERT_TRUE(seen.modes.contains("data"));
  ASSERT_TRUE(seen.modes.contains("cache"));
  for (const auto& [path, mode] : seen.modes) {
    std::printf("%s %s\n", mode.c_str(), path.c_str());
    EXPECT_TRUE(mode == "folder 0700" || mode == "file 0600") << path << " is a " << mode;
  }
  EXPECT_FALSE(seen.helper_umasks.empty());
  for (const auto& [name, umask] : seen.helper_umasks) {
    std::printf("%s: umask %s\n", name.c_str(), umask.c_str());
    EXPECT_EQ(umask, "0077") << name;
  }
}

TEST(WebDataGui, WhatWebKitKeepsOfARequest) {
  auto synced = result("mcp_env");
  EXPECT_EQ(synced["started"], (Json{{"ok", nullptr}})) << synced;
  EXPECT_EQ(synced["stopped"], (Json{{"ok", nullptr}})) << synced;
  auto bearer = result("bearer");
  EXPECT_TRUE(bearer.contains("ok")) << bearer;
  for (const auto& copy : seen.copies) std::printf("copy: %s\n", copy.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Before GLib reads them: the web data goes to folders of this run, created under the usual umask.
  static dorv::testing::TempDir home("dorv-web-data");
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  ::umask(022);
  if (gui::init_gui_test(argc, argv)) run_app_once();
  return RUN_ALL_TESTS();
}
