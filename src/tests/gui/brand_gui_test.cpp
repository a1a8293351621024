// Brand save and download through the page in the real shell under X: the commands reach the
// brand host stand-in (tests/peers/brand_http_server.py) under the real-shaped policy, and the
// save dialog is the real GTK chooser, found among the toplevels and answered like a person
// would (folder and name typed in, then Save or Cancel; the overwrite question answered Replace).
// Only an answer no real chooser gives here (a file without a local path) comes from a
// stand-in. One app run per process; the GoogleTest cases check what it recorded.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <thread>

#include "../brand_server.hpp"
#include "brand/picked_paths.hpp"
#include "commands/brand.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/extensions/dialog.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "chooser_watch.hpp"
#include "page_test.hpp"
#include "dorv/common/testing/build_tree.hpp"

using dorv::Json;
namespace fs = std::filesystem;
namespace shell = dorv::shell;
namespace app = dorv::app;

namespace {

using dorv::shell::testing::Probe;
using dorv::shell::testing::run_probes;
namespace gui = dorv::app::gui_testing;

std::map<std::string, std::string> results;
bool ran = false;

// What the chooser watcher does with the next chooser it finds.
struct Answer {
  bool accept = false;
  fs::path path;  // accepted: the folder and name typed in
};
std::deque<Answer> answers;
struct SeenChooser {
  std::string proposed_name;
  bool modal = false;
  bool parented_to_main = false;
};
std::vector<SeenChooser> seen;
GtkWindow* main_window = nullptr;
gui::ChooserWatch watch;

// The next scripted answer for a chooser seen for the first time.
std::optional<gui::ChooserReply> reply_to(GtkFileChooserDialog* dialog) {
  if (answers.empty()) return std::nullopt;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  char* name = gtk_file_chooser_get_current_name(chooser);
  seen.push_back({name ? name : "", gtk_window_get_modal(GTK_WINDOW(dialog)) == TRUE,
                  gtk_window_get_transient_for(GTK_WINDOW(dialog)) == main_window});
  g_free(name);
  Answer answer = answers.front();
  answers.pop_front();
  gui::ChooserReply reply;
  reply.accept = answer.accept;
  if (!answer.accept) return reply;
  reply.fill = [path = answer.path](GtkFileChooser* c) {
    gtk_file_chooser_set_current_folder(c, path.parent_path().c_str());
    gtk_file_chooser_set_current_name(c, path.filename().c_str());
  };
  reply.shows_answer = [path = answer.path](GtkFileChooser* c) {
    char* file = gtk_file_chooser_get_filename(c);
    const bool shown = file && path == file;
    g_free(file);
    return shown;
  };
  return reply;
}

const std::string kPrelude = gui::until_js() + R"JS(
  const { invoke } = window.__DORV__;
  const attempt = async (f) => { try { return {ok: await f()}; } catch (e) { return {error: e}; } };
)JS";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

std::unique_ptr<app::testing::BrandServer> server;
std::unique_ptr<dorv::testing::TempDir> home;
fs::path downloads;
fs::path saves;
std::string no_window_answer;

void run_app_once() {
  server = std::make_unique<app::testing::BrandServer>(::dorv::build_tree::source_dir());
  app::testing::install_shipped_policy(*server, server->options());
  home = std::make_unique<dorv::testing::TempDir>("dorv-brand-gui-home");
  ::setenv("HOME", home->path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(proxy);
  fs::create_directories(home->path() / ".config");
  downloads = home->path() / "Downloads";
  saves = home->path() / "Saves";
  fs::create_directories(downloads);
  fs::create_directories(saves);
  std::ofstream(home->path() / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  std::ofstream(saves / "old.bin") << "old contents";
  std::ofstream(saves / "keep.bin") << "keep me";

  gui::ScopedDataHome data_home{"dorv-brand-gui-data"};

  auto stand_in = std::make_shared<shell::FileChooserStandIn>();
  stand_in->show = [](GtkWindow* parent, const shell::FileChooserRequest& request, shell::FileChooserDone done) {
    // The one answer a local chooser cannot give here: a file without a local path.
    if (request.current_name != "nonpath.bin") return shell::show_file_chooser(parent, request, std::move(done));
    shell::FileChooserAnswer answer;
    answer.kind = shell::FileChooserAnswer::Kind::NonPath;
    answer.description = "sftp://host/x.bin has no local path";
    done(std::move(answer));
  };

  const std::string ok_url = server->https("files.example.test", "/bytes/3000");
  auto builder = gui::page_builder();
  builder.manage(stand_in);
  auto before_load = [](shell::AppHandle& handle) {
    main_window = handle.gtk_window("main");
    watch.on_new = reply_to;
    watch.start();
  };
  ran = gui::run_page_app(
      builder, gui::page_context("brandguitest"), "brand_gui_tests",
      [ok_url](shell::AppHandle& handle, WebKitWebView* view) {
        auto shared = handle.shared_from_this();
        const std::string url = Json(ok_url).dump();
        const std::string missing = Json(server->https("files.example.test", "/status/404")).dump();
        auto save = [](const std::string& u, const std::string& name) {
          return "return await attempt(() => invoke('brand_save_url', {url: " + u + ", headers: {}, suggestedName: " +
                 Json(name).dump() + "}));";
        };
        std::vector<Probe> probes{
            {"ready", "await until(() => document.querySelector('#panel-brand')); return true;"},
            {"refused", save(Json(server->http("files.example.test", "/bytes/1")).dump(), "r.bin")},
            {"cancel", "window.__mark = 1;" + save(url, "x:y*.bin")},
            {"new", save(url, "new.bin")},
            {"replace", save(url, "old.bin")},
            {"failure_after_accept", save(missing, "keep.bin")},
            {"non_path", save(url, "nonpath.bin")},
            // The panel's own Download button.
            {"panel",
             "const s = document.querySelector('#panel-brand');"
             "s.querySelector('input[name=url]').value = " + url + ";"
             "s.querySelector('textarea[name=headers]').value = '{\"X-From\": \"panel\"}';"
             "s.querySelector('input[name=suggestedName]').value = 'from panel.bin';"
             "const out = s.querySelector('[data-brand-out]'); delete out.dataset.finished;"
             "s.querySelector('[data-brand-action=Download]').click();"
             "await until(() => out.dataset.finished === 'true');"
             "const first = out.textContent; delete out.dataset.finished;"
             "s.querySelector('[data-brand-action=Fetch]').click();"
             "await until(() => out.dataset.finished === 'true');"
             "const fetched = out.textContent.split('\\n')[0]; delete out.dataset.finished;"
             "s.querySelector('textarea[name=headers]').value = '[1]';"
             "s.querySelector('[data-brand-action=Download]').click();"
             "await until(() => out.dataset.finished === 'true');"
             "return {first, fetched, bad: out.textContent, error: out.classList.contains('error')};"},
            // The Keychain section against the session's keyring: a read value stays
            // hidden until Show.
            {"keychain",
             "const s = document.querySelector('#panel-brand');"
             "const out = s.querySelector('[data-keychain-out]');"
             "const press = async (label) => { delete out.dataset.finished;"
             "  s.querySelector(`[data-keychain-action=${label}]`).click();"
             "  if (label !== 'Show') await until(() => out.dataset.finished === 'true');"
             "  return out.textContent; };"
             "s.querySelector('input[name=keychainKey]').value = 'brand_gui_key';"
             "s.querySelector('input[name=keychainValue]').value = 's3cret!';"
             "const steps = [await press('Set'), await press('Get'), await press('Show'), await press('Delete'),"
             "               await press('Get')];"
             "s.querySelector('input[name=keychainKey]').value = 'other_key';"
             "steps.push(await press('Get'));"
             "return steps;"},
        };
        // Scripted answers, in the order the choosers appear (none for the refused URL).
        answers = {Answer{false, {}}, Answer{true, saves / "new.bin"}, Answer{true, saves / "old.bin"},
                   Answer{true, saves / "keep.bin"}};
        run_probes(view, std::move(probes), results, [&handle, shared] {
          // A caller that is not a window's webview: no chooser, the window's text.
          std::thread([shared, &handle] {
            app::CommandContext context{"brand_save_url", shared, "no-such-window"};
            auto answer = dorv::rt::block_on(
                app::commands::brand_save_url(context, server->https("files.example.test", "/bytes/1"), {}, "w.bin"));
            no_window_answer = answer ? answer->dump() : answer.error();
            shell::run_on_main_thread([&handle] {
              watch.stopped = true;
              handle.exit(0);
            });
          }).detach();
        }, kPrelude);
      },
      before_load);
}

Json result(const std::string& name) { return gui::probe_result(results, name); }

TEST(BrandGui, SaveThroughTheRealChooser) {
  ASSERT_TRUE(ran);
  EXPECT_EQ(result("ready"), true);
  // A refused URL fails before any chooser; a cancelled chooser fetches nothing.
  EXPECT_EQ(result("refused"), (Json{{"error", "brand_net: plaintext http refused for files.example.test"}}));
  EXPECT_EQ(result("cancel"), (Json{{"ok", false}}));
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].proposed_name, "x_y_.bin");
  for (const auto& chooser : seen) {
    EXPECT_TRUE(chooser.modal);
    EXPECT_TRUE(chooser.parented_to_main);
  }
  // A new name, and an existing file replaced after the overwrite question.
  EXPECT_EQ(result("new"), (Json{{"ok", true}}));
  EXPECT_EQ(read_file(saves / "new.bin"), pattern(3000));
  EXPECT_EQ(result("replace"), (Json{{"ok", true}}));
  EXPECT_EQ(read_file(saves / "old.bin"), pattern(3000));
  EXPECT_GE(watch.overwrite_questions, 1);
  // Accepted, then the fetch fails: the chosen file is as it was, and no stray file is left.
  EXPECT_EQ(result("failure_after_accept"), (Json{{"error", "brand_net: HTTP 404"}}));
  EXPECT_EQ(read_file(saves / "keep.bin"), "keep me");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(saves)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"keep.bin", "new.bin", "old.bin"}));
  // Requests: one for "new", one for "replace", one for the failure; none for cancel or refusal.
  int bytes_requests = 0;
  for (const auto& path : server->paths()) bytes_requests += path == "/bytes/3000";
  EXPECT_EQ(bytes_requests, 2 + 1 /* the panel's download */ + 1 /* the panel's fetch */);
}

TEST(BrandGui, NoWindowAndNonPathAnswers) {
  EXPECT_EQ(no_window_answer, "current webview is not a WebviewWindow");
  EXPECT_EQ(result("non_path"), (Json{{"error", "brand_save_url: non-path pick: sftp://host/x.bin has no local path"}}));
}

TEST(BrandGui, PanelDownloadsAndFetches) {
  Json panel = result("panel");
  EXPECT_EQ(panel["first"], (downloads / "from panel.bin").string()) << panel;
  EXPECT_EQ(read_file(downloads / "from panel.bin"), pattern(3000));
  EXPECT_EQ(panel["fetched"], "3000 bytes");
  EXPECT_EQ(panel["bad"], "headers: expected a JSON object of strings");
  EXPECT_EQ(panel["error"], true);
  bool header_seen = false;
  for (const auto& request : server->requests()) {
    for (const auto& h : request["headers"]) header_seen |= h[0] == "X-From" && h[1] == "panel";
  }
  EXPECT_TRUE(header_seen);
}

TEST(BrandGui, KeychainRoundTripThroughThePanel) {
  EXPECT_EQ(result("keychain"),
            (Json{"null", "a value is stored (7 characters); click Show to see it", "s3cret!", "null", "null",
                  "keychain key not allowed: other_key"}));
}

}  // namespace

int main(int argc, char** argv) {
  if (gui::init_gui_test(argc, argv)) run_app_once();
  int status = RUN_ALL_TESTS();
  server.reset();
  return status;
}
