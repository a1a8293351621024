// Picked files through the page in the real shell under X: the Brand panel's Files section
// opens the real GTK open chooser (found among the toplevels, files selected and accepted
// like a person would), a real XDND drag source drops a file on the window, and the panel reads and
// uploads the dropped file and sends a request through its HTTP section to the brand host
// stand-in. Only a pick without a local path comes from a stand-in. One app run per process;
// the GoogleTest cases check what it recorded.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "../brand_server.hpp"
#include "brand/picked_paths.hpp"
#include "commands/brand.hpp"
#include "dorv/common/base64.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/extensions/dialog.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "lib/window_events.hpp"
#include "chooser_watch.hpp"
#include "page_test.hpp"

// Last: it brings gdkx.h.
#include "xdnd_drag.hpp"
#include "dorv/common/testing/build_tree.hpp"

using dorv::Json;
namespace fs = std::filesystem;
namespace shell = dorv::shell;
namespace app = dorv::app;

namespace {

using dorv::shell::testing::Probe;
using dorv::shell::testing::run_probes;
namespace gui = dorv::app::gui_testing;

// Probe name to recorded output, filled during the single app run. The key "drag" holds the drop
// helper's printout; every test case reads from here after the run ends.
std::map<std::string, std::string> results;
// Set from run_page_app. It stays false when init_gui_test declines to run the app, and the first
// case asserts on it.
bool ran = false;

// The next chooser's answer: Cancel, or these files of one folder selected and accepted.
struct Answer {
  bool accept = false;
  std::vector<fs::path> files;
};
// Consumed front first by reply_to, one entry per newly found chooser, so the order must match the
// order in which the choosers appear.
std::deque<Answer> answers;
// Properties read from each chooser when it is first found, checked later by
// PickThroughTheRealChooser.
struct SeenChooser {
  std::vector<std::string> filters;
  bool multiple = false;
  bool modal = false;
  bool parented_to_main = false;
};
std::vector<SeenChooser> seen;
// Captured in before_load so that reply_to can compare each chooser's transient parent against it.
GtkWindow* main_window = nullptr;
gui::ChooserWatch watch;

// Prepended to every probe script. attempt turns an invoke into {ok} or {error}. press clears the
// output's data-finished flag, clicks, waits until the panel sets the flag again, then returns the
// text and whether the error class is set.
const std::string kPrelude = gui::until_js() + R"JS(
  const { invoke } = window.__DORV__;
  const attempt = async (f) => { try { return {ok: await f()}; } catch (e) { return {error: e}; } };
  const panel = () => document.querySelector('#panel-brand');
  const press = async (selector, out) => {
    const o = panel().querySelector(out); delete o.dataset.finished;
    panel().querySelector(selector).click();
    await until(() => o.dataset.finished === 'true');
    return {text: o.textContent, error: o.classList.contains('error')};
  };
)JS";

// The next scripted answer for a chooser seen for the first time. Its files are the whole of
// their folder: selected like a user's Ctrl+A (one by one would leave only the last picked).
std::optional<gui::ChooserReply> reply_to(GtkFileChooserDialog* dialog) {
  // No scripted answer left gives no reply for this chooser.
  if (answers.empty()) return std::nullopt;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  SeenChooser record;
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  // Filter names in the chooser's order; the pick probe's textarea should yield {"Text", "Any"}.
  for (GSList* f = filters; f; f = f->next) record.filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
  g_slist_free(filters);
  record.multiple = gtk_file_chooser_get_select_multiple(chooser) == TRUE;
  record.modal = gtk_window_get_modal(GTK_WINDOW(dialog)) == TRUE;
  record.parented_to_main = gtk_window_get_transient_for(GTK_WINDOW(dialog)) == main_window;
  seen.push_back(record);
  Answer answer = answers.front();
  answers.pop_front();
  gui::ChooserReply reply;
  reply.accept = answer.accept;
  if (!answer.accept) return reply;
  // All files of an accepted answer share one folder, taken from the first file, so an accepted
  // answer needs at least one file.
  const fs::path folder = answer.files.front().parent_path();
  reply.fill = [folder](GtkFileChooser* c) {
    // The last filter shows every file.
    GSList* all = gtk_file_chooser_list_filters(c);
    // Selecting the last filter ("Any" with "*" in the pick probe) before select_all means the
    // selection is not limited to what the first filter matches.
    if (GSList* last = g_slist_last(all)) gtk_file_chooser_set_filter(c, GTK_FILE_FILTER(last->data));
    g_slist_free(all);
    char* current = gtk_file_chooser_get_current_folder(c);
    // The folder is set only when it differs from the current one, or when there is no current
    // folder; fs::path compares against the raw char string.
    if (!current || folder != current) gtk_file_chooser_set_current_folder(c, folder.c_str());
    g_free(current);
    // Selects everything in the folder, which is why the picks folder holds exactly a.txt and b.md
    // and dropped.txt sits one level up.
    gtk_file_chooser_select_all(c);
  };
  // Compared as sets, so the chooser's listing order does not matter.
  reply.shows_answer = [files = std::set<fs::path>(answer.files.begin(), answer.files.end())](GtkFileChooser* c) {
    std::set<fs::path> selected;
    GSList* names = gtk_file_chooser_get_filenames(c);
    for (GSList* n = names; n; n = n->next) selected.emplace(static_cast<char*>(n->data));
    g_slist_free_full(names, g_free);
    return selected == files;
  };
  return reply;
}

// Drops `file` on `window` with the drag source; `done` gets what it printed, on the main thread.
void drag(unsigned long window, const fs::path& file, std::function<void(std::string)> done) {
  gui::run_xdnd_source(::dorv::build_tree::binary_dir() + "/tests/dorv_xdnd_source", "drop", window, file, std::move(done));
}

// These outlive run_app_once and are only reset in main after the cases run, because the cases
// still read the server's recorded requests and the files.
std::unique_ptr<app::testing::BrandServer> server;
std::unique_ptr<dorv::testing::TempDir> work;
fs::path files_dir;
std::string no_window_answer;

// Quotes text as a JSON string literal so a path can be embedded in a probe script, escaping
// quotes and backslashes.
std::string js(const std::string& text) { return Json(text).dump(); }

// The second round of probes, started from the drag callback. The dropped file becomes readable
// and uploadable only after the drop, whereas unpicked_read in the first round is refused for the
// same path.
void after_drop(shell::AppHandle& handle, WebKitWebView* view) {
  const fs::path dropped = fs::canonical(files_dir / "dropped.txt");
  // The base64 body is percent-encoded in the query; the bytes send expects it back as aGkg/w==
  // with status 202.
  const std::string reply = server->https("files.example.test", "/reply?status=202&body_b64=" +
                                                                     std::string("aGkg%2Fw%3D%3D"));  // "hi \xff"
  // Server request order follows probe order: drop_upload is request 0, inline_upload is request
  // 1, and the http probe's text and bytes sends are requests 2 and 3.
  std::vector<Probe> probes{
      {"drop_listed", "await until(() => panel().querySelector(`[data-read-path=\"${" + js(dropped.string()) +
                          "}\"]`)); return panel().querySelector('[data-picked-list]').textContent;"},
      {"drop_read", "return await press(`[data-read-path=\"${" + js(dropped.string()) + "}\"]`, '[data-files-out]');"},
      {"drop_upload",
       "const s = panel();"
       "s.querySelector('input[name=uploadUrl]').value = " + js(server->https("files.example.test", "/status/200")) + ";"
       "s.querySelector('textarea[name=uploadFields]').value = '{\"note\": \"from the panel\"}';"
       "s.querySelector('input[name=uploadContentType]').value = 'text/plain';"
       "s.querySelector('select[name=uploadSource]').value = " + js(dropped.string()) + ";"
       "return await press('[data-upload-action=Upload]', '[data-upload-out]');"},
      {"inline_upload",
       "const s = panel();"
       "s.querySelector('select[name=uploadSource]').value = '';"
       "s.querySelector('textarea[name=uploadText]').value = 'inline ✓';"
       "s.querySelector('input[name=uploadFilename]').value = 'inline.txt';"
       "return await press('[data-upload-action=Upload]', '[data-upload-out]');"},
      {"http",
       "const s = panel();"
       "s.querySelector('input[name=httpMethod]').value = 'post';"
       "s.querySelector('input[name=httpUrl]').value = " + js(reply) + ";"
       "s.querySelector('textarea[name=httpBody]').value = 'ping';"
       "const text = await press('[data-http-action=\"Send (text)\"]', '[data-http-out]');"
       "const bytes = await press('[data-http-action=\"Send (bytes)\"]', '[data-http-out]');"
       "return {text, bytes};"},
  };
  // Once the probes finish, a detached thread calls brand_pick_files directly with a webview label
  // that names no window, blocking on block_on away from the main thread. It then hops back to the
  // main thread to stop the watcher and exit, which ends the run.
  run_probes(view, std::move(probes), results, [&handle] {
    std::thread([&handle] {
      app::CommandContext context{"brand_pick_files", handle.shared_from_this(), "no-such-window"};
      auto answer = dorv::rt::block_on(
          app::commands::brand_pick_files(context, handle.state<app::PickedPaths>(), {}));
      // Holds either the JSON answer or the error text; the expected value is the error "current
      // webview is not a WebviewWindow".
      no_window_answer = answer ? answer->dump() : answer.error();
      shell::run_on_main_thread([&handle] {
        watch.stopped = true;
        handle.exit(0);
      });
    }).detach();
  }, kPrelude);
}

void run_app_once() {
  server = std::make_unique<app::testing::BrandServer>(::dorv::build_tree::source_dir());
  app::testing::install_shipped_policy(*server, server->options());
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(proxy);
  work = std::make_unique<dorv::testing::TempDir>("dorv-brand-files-gui");
  // Canonical, so the path strings the page reports match the ones the probes and cases build.
  files_dir = fs::canonical(work->path());
  fs::create_directories(files_dir / "picks");
  std::ofstream(files_dir / "picks" / "a.txt") << "alpha";
  std::ofstream(files_dir / "picks" / "b.md") << "beta";
  // 15 bytes: "dropped bytes " is 14, plus \xff. The byte is not valid UTF-8, so drop_read expects
  // U+FFFD in its place while the upload must carry the raw byte.
  std::ofstream(files_dir / "dropped.txt") << "dropped bytes \xff";

  // Scoped to run_app_once, covering the whole app run.
  gui::ScopedDataHome data_home{"dorv-brand-files-gui-data"};

  auto stand_in = std::make_shared<shell::FileChooserStandIn>();
  // Only a request whose first filter is named "remote" gets the non-path answer without a
  // chooser. Others, including the empty filters of the cancel probe, open the real chooser.
  stand_in->show = [](GtkWindow* parent, const shell::FileChooserRequest& request, shell::FileChooserDone done) {
    if (request.filters.empty() || request.filters.front().name != "remote") {
      return shell::show_file_chooser(parent, request, std::move(done));
    }
    shell::FileChooserAnswer answer;
    answer.kind = shell::FileChooserAnswer::Kind::NonPath;
    answer.description = "sftp://host/x.txt has no local path";
    done(std::move(answer));
  };

  auto builder = gui::page_builder();
  builder.manage(stand_in).on_window_event(app::on_window_event);
  // Runs before the page loads, so the watcher is already running when the pick probe opens the
  // first chooser.
  auto before_load = [](shell::AppHandle& handle) {
    main_window = handle.gtk_window("main");
    watch.on_new = reply_to;
    watch.start();
  };
  ran = gui::run_page_app(
      builder, gui::page_context("brandfilesgui"), "brand_files_gui_tests",
      [](shell::AppHandle& handle, WebKitWebView* view) {
        std::vector<Probe> probes{
            {"ready", "await until(() => panel()); return true;"},
            {"pick",
             "panel().querySelector('textarea[name=filters]').value ="
             "  '[{\"extensions\": [\"txt\", \".md\"], \"name\": \"Text\", \"extra\": 1}, [\"Any\", [\"*\"]]]';"
             "const r = await press('[data-files-action=Pick]', '[data-files-out]');"
             "return {out: JSON.parse(r.text), list: panel().querySelector('[data-picked-list]').textContent};"},
            {"read_picked",
             "return await press(`[data-read-path=\"${" + js((files_dir / "picks" / "a.txt").string()) +
                 "}\"]`, '[data-files-out]');"},
            {"cancel", "return await attempt(() => invoke('brand_pick_files', {filters: []}));"},
            {"non_path",
             "return await attempt(() => invoke('brand_pick_files', {filters: [{name: 'remote', extensions: []}]}));"},
            {"bad_filter", "return await attempt(() => invoke('brand_pick_files', {filters: [{name: 'x'}]}));"},
            {"unpicked_read",
             "return await attempt(() => invoke('brand_read_picked_file', {path: " +
                 js((files_dir / "dropped.txt").string()) + "}));"},
        };
        answers = {Answer{true, {files_dir / "picks" / "a.txt", files_dir / "picks" / "b.md"}}, Answer{false, {}}};
        // After the first round, dropped.txt is dragged onto the main window's X id. The callback
        // records the helper's printout and then starts after_drop.
        run_probes(view, std::move(probes), results, [&handle, view] {
          auto xid = gui::x_window_id(handle.gtk_window("main"));
          drag(xid, files_dir / "dropped.txt", [&handle, view](std::string outcome) {
            results["drag"] = outcome;
            after_drop(handle, view);
          });
        }, kPrelude);
      },
      before_load);
}

Json result(const std::string& name) { return gui::probe_result(results, name); }

TEST(BrandFilesGui, PickThroughTheRealChooser) {
  ASSERT_TRUE(ran);
  // At least two choosers are expected: one from pick and one from cancel.
  ASSERT_GE(seen.size(), 2u);
  // Only the first chooser's filter names are checked; the "extra" member in the pick probe's
  // filter is expected not to add anything.
  EXPECT_EQ(seen[0].filters, (std::vector<std::string>{"Text", "Any"}));
  for (const auto& chooser : seen) {
    EXPECT_TRUE(chooser.multiple);
    EXPECT_TRUE(chooser.modal);
    EXPECT_TRUE(chooser.parented_to_main);
  }
  Json expected = Json::array({{{"path", (files_dir / "picks" / "a.txt").string()}, {"name", "a.txt"}},
                               {{"path", (files_dir / "picks" / "b.md").string()}, {"name", "b.md"}}});
  // Compared as plain JSON: the probe's record need not keep the page's member order.
  EXPECT_EQ(nlohmann::json::parse(result("pick")["out"].dump()), nlohmann::json::parse(expected.dump())) << result("pick");
  EXPECT_NE(result("pick")["list"].get<std::string>().find("b.md — "), std::string::npos);
  // "alpha" is 5 bytes.
  EXPECT_EQ(result("read_picked")["text"], "5 bytes\nalpha");
  EXPECT_EQ(result("read_picked")["error"], false);
  // A cancelled pick answers with an empty array, not an error.
  EXPECT_EQ(result("cancel"), (Json{{"ok", Json::array()}}));
}

TEST(BrandFilesGui, RefusedPicksAndReads) {
  EXPECT_EQ(result("non_path"), (Json{{"error", "brand_pick_files: non-path pick: sftp://host/x.txt has no local path"}}));
  EXPECT_EQ(result("bad_filter"),
            (Json{{"error", "invalid args `filters` for command `brand_pick_files`: missing field `extensions`"}}));
  EXPECT_EQ(result("unpicked_read"),
            (Json{{"error", "brand_upload: path not picked via brand_pick_files: " + (files_dir / "dropped.txt").string()}}));
  EXPECT_EQ(no_window_answer, "current webview is not a WebviewWindow");
}

TEST(BrandFilesGui, ADroppedFileIsReadAndUploadedFromThePanel) {
  // The drag helper must report that the drop was accepted.
  EXPECT_NE(results["drag"].find("finished accepted=1"), std::string::npos) << results["drag"];
  EXPECT_NE(result("drop_listed").get<std::string>().find("dropped.txt — "), std::string::npos);
  EXPECT_EQ(result("drop_read")["text"], "15 bytes\ndropped bytes \xEF\xBF\xBD");
  EXPECT_EQ(result("drop_read")["error"], false);
  EXPECT_EQ(result("drop_upload")["text"], "{\n  \"status\": 200,\n  \"body\": \"status 200\"\n}");
  EXPECT_EQ(result("inline_upload")["error"], false) << result("inline_upload");
  auto requests = server->requests();
  ASSERT_GE(requests.size(), 2u);
  // requests[0] is drop_upload: the note field, then the file part, which is expected to be named
  // upload.txt whatever the dropped file is called.
  const Json& parts = requests[0]["parts"];
  ASSERT_EQ(parts.size(), 2u) << requests[0];
  EXPECT_EQ(parts[0]["name"], "note");
  EXPECT_EQ(parts[1]["filename"], "upload.txt");
  EXPECT_EQ(parts[1]["content_type"], "text/plain");
  auto bytes = dorv::base64_decode(parts[1]["b64"].get<std::string>()).value();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "dropped bytes \xff");
  // requests[1] is the inline upload; its text part arrives as raw UTF-8.
  auto inline_bytes = dorv::base64_decode(requests[1]["parts"][1]["b64"].get<std::string>()).value();
  EXPECT_EQ(std::string(inline_bytes.begin(), inline_bytes.end()), "inline ✓");
}

TEST(BrandFilesGui, HttpSectionAnswersVerbatim) {
  Json http = result("http");
  // The text send shows the \xff byte as U+FFFD, while the bytes send returns it unchanged as
  // base64.
  EXPECT_EQ(http["text"]["text"], "{\n  \"status\": 202,\n  \"body\": \"hi \xEF\xBF\xBD\"\n}") << http;
  EXPECT_EQ(http["bytes"]["text"], "{\n  \"status\": 202,\n  \"content_type\": null,\n  \"body_b64\": \"aGkg/w==\"\n}");
  auto requests = server->requests();
  ASSERT_GE(requests.size(), 4u);
  // Request 2 is the text send of the 'ping' body, with the method given as 'post' in the panel
  // expected upper-cased.
  EXPECT_EQ(requests[2]["method"], "POST");
  EXPECT_EQ(requests[2]["body_b64"], "cGluZw==");
}

}  // namespace

int main(int argc, char** argv) {
  // When init_gui_test declines, the app never runs, ran stays false, and the first case fails on
  // its ASSERT.
  if (gui::init_gui_test(argc, argv)) run_app_once();
  int status = RUN_ALL_TESTS();
  // Reset only after RUN_ALL_TESTS, so the cases could still query the server; resetting work
  // removes the temporary files.
  server.reset();
  work.reset();
  return status;
}
