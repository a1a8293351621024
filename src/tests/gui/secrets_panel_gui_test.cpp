// The Secrets panel in the real shell under X, against the session's real keyring and the
// fake `op`: Load, the switch (its busy error verbatim, then on), a native store from the form
// (the value inputs emptied at once, the alias listed, the value in the keychain entry only),
// a store with a stale revision (notice, error, reload), a 1Password alias from "Use in draft"
// saved while store and remove wait for the draft, removal of a native and a 1Password alias,
// and a pending keychain cleanup with its retry. The values typed are searched for in the DOM, in local storage and in everything the
// program wrote to its standard output and error (with every log target at trace). One app
// run per process.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "dorv/common/log.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/edge/secrets/catalog_store.hpp"
#include "dorv/edge/secrets/keychain.hpp"
#include "dorv/edge/secrets/native.hpp"
#include "dorv/edge/secrets/native_backend.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "lib/setup.hpp"
#include "../active_secret_names.hpp"
#include "page_test.hpp"
#include "secrets_gui_helpers.hpp"

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;
namespace edge = dorv::edge;
namespace fs = std::filesystem;

namespace {

using dorv::shell::testing::Probe;
using dorv::shell::testing::run_probes;
namespace gui = dorv::app::gui_testing;

const std::string kMarker = "gui-marker-7d41e";
const std::string kSecondMarker = "gui-marker-second-2b9c";

std::map<std::string, std::string> results;
fs::path data_dir;
std::string captured;                 // the program's standard output and error
std::optional<std::string> stored;    // the keychain entry of "gh" right after the store
std::optional<bool> entry_left;       // whether that entry still exists after the run
std::vector<std::string> active;      // the active catalog after the run
bool finished = false;

// Defines `leaks()`: where either marker shows in the page (its markup, text, every input's
// value, local storage).
std::string prelude() {
  return gui::secrets_panel_prelude() + "const markers = " +
         Json::array({kMarker, kSecondMarker}).dump() + R"JS(;
  const leaks = () => {
    const places = {html: document.documentElement.outerHTML, text: document.body.textContent,
                    inputs: [...document.querySelectorAll('input, textarea')].map((i) => i.value).join('\n'),
                    storage: Object.keys(localStorage).map((k) => k + '=' + localStorage.getItem(k)).join('\n')};
    return Object.keys(places).filter((p) => markers.some((m) => places[p].includes(m)));
  };
  const click = (selector) => panel.querySelector(selector).click();
  const setValue = (selector, value) => {
    const node = panel.querySelector(selector);
    node.value = value;
    node.dispatchEvent(new Event('input'));
  };
  const submit = panel.querySelector('[data-secrets-store="submit"]');
  const fieldsInput = panel.querySelector('[data-secrets-store="fields"]');
  const aliasRows = () => rows('[data-secrets="aliases"]');
  const hasRow = (name) => aliasRows().some((r) => r[0] === name);
)JS";
}

const std::vector<Probe> kLoad = {
    {"load",
     R"JS(
       const before = submit.disabled;
       setValue('[data-secrets="draft"]', '[]');
       click('[data-secrets="load"]');
       await until(() => text('[data-secrets="revision"]'));
       return {before, after: submit.disabled, revision: text('[data-secrets="revision"]'),
               rows: aliasRows(), proposed: fieldsInput.value};
     )JS"},
};

const std::vector<Probe> kBusy = {
    {"busy",
     R"JS(
       click('[data-secrets="enabled"]');
       await until(() => text('[data-secrets="enabled-error"]'));
       return text('[data-secrets="enabled-error"]');
     )JS"},
};

const std::vector<Probe> kChanges = {
    {"enable",
     R"JS(
       const flip = async () => {
         click('[data-secrets="enabled"]');
         await until(() => !panel.querySelector('[data-secrets="enabled"]').disabled);
       };
       await flip();  // off
       await flip();  // on
       return {checked: panel.querySelector('[data-secrets="enabled"]').checked,
               error: text('[data-secrets="enabled-error"]')};
     )JS"},
    {"store",
     R"JS(
       setValue('[data-secrets-store="alias"]', 'gh');
       setValue('[data-secrets-store="label"]', '  GitHub  ');
       const proposed = fieldsInput.value;
       const input = panel.querySelector('[data-secrets-value="token"]');
       input.value = markers[0];
       submit.click();
       const cleared = input.value === '';
       await until(() => hasRow('gh'));
       return {proposed, cleared, rows: aliasRows(), fields: fieldsInput.value, fixed: fieldsInput.readOnly,
               leaks: leaks(), notice: text('[data-secrets="rejected"]')};
     )JS"},
};

const std::vector<Probe> kAfterElsewhere = {
    {"stale",
     R"JS(
       setValue('[data-secrets-store="alias"]', 'gh');
       const input = panel.querySelector('[data-secrets-value="token"]');
       input.value = markers[1];
       submit.click();
       await until(() => text('[data-secrets="rejected"]'));
       return {notice: text('[data-secrets="rejected"]'), error: text('[data-secrets="rejected-error"]'),
               cleared: input.value === '', rows: aliasRows().map((r) => r[0]),
               draft: JSON.parse(panel.querySelector('[data-secrets="draft"]').value).map((a) => a.alias)};
     )JS"},
    {"use",
     R"JS(
       click('[data-op="refresh"]');
       await until(() => panel.querySelector('[data-op-vault="vault1abc"]'));
       click('[data-op-vault="vault1abc"]');
       await until(() => panel.querySelector('[data-op-item="item1mail"]'));
       click('[data-op-item="item1mail"]');
       await until(() => panel.querySelector('[data-op-field="password"]'));
       const box = panel.querySelector('[data-op-field="password"]');
       box.checked = true;
       box.dispatchEvent(new Event('change'));
       setValue('[data-op="alias"]', 'mail');
       click('[data-op="use"]');
       const waiting = {store: submit.disabled, remove: panel.querySelector('[data-secrets-remove="gh"]').disabled,
                        hint: text('[data-secrets-store="hint"]')};
       click('[data-secrets="save"]');
       await until(() => hasRow('mail'));
       return {waiting, validation: text('[data-secrets="validation"]'), rows: aliasRows(),
               notice: text('[data-secrets="rejected"]'), store: submit.disabled};
     )JS"},
    {"remove",
     R"JS(
       click('[data-secrets-remove="gh"]');
       await until(() => !hasRow('gh'));
       click('[data-secrets-remove="elsewhere"]');
       await until(() => !hasRow('elsewhere'));
       return {rows: aliasRows().map((r) => r[0]), notice: text('[data-secrets="rejected"]'), leaks: leaks()};
     )JS"},
};

const std::vector<Probe> kCleanup = {
    {"cleanup",
     R"JS(
       const retry = panel.querySelector('[data-secrets="recover"]');
       const hiddenBefore = retry.hidden;
       click('[data-secrets="load"]');
       await until(() => text('[data-secrets="cleanup"]'));
       const pending = {notice: text('[data-secrets="cleanup"]'), hidden: retry.hidden, label: retry.textContent};
       retry.click();
       await until(() => retry.hidden);
       return {hiddenBefore, pending, after: text('[data-secrets="cleanup"]'), hidden: retry.hidden,
               notice: text('[data-secrets="rejected"]')};
     )JS"},
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string locator_of(const std::string& alias) {
  auto loaded = edge::catalog_load_blocking(data_dir, {});
  if (!loaded) return {};
  for (const auto& a : loaded->aliases)
    if (a.alias == alias) return a.locator;
  return {};
}

std::string keychain_account(const std::string& locator) { return "native_secret." + locator.substr(9); }

// Another window adds a 1Password alias, so the page's revision is out of date.
void change_elsewhere() {
  auto loaded = edge::catalog_load_blocking(data_dir, {});
  if (!loaded) return;
  auto aliases = std::move(loaded->aliases);
  edge::SecretAlias other;
  other.alias = "elsewhere";
  other.provider.value = edge::SecretProvider::OnePassword;
  other.locator = "op://v/i";
  other.fields = {"password"};
  aliases.push_back(std::move(other));
  (void)edge::catalog_save_blocking(data_dir, loaded->revision, aliases);
}

// Sends the program's standard output and error to `file` while it lives.
class CapturedOutput {
 public:
  explicit CapturedOutput(const fs::path& file) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    FILE* sink = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(sink), 1);
    ::dup2(::fileno(sink), 2);
    std::fclose(sink);
  }
  ~CapturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
  }

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// Probes with C++ steps between them (on the main loop, before each step's probes).
struct Step {
  std::function<void()> before;
  std::vector<Probe> probes;
};

void run_steps(WebKitWebView* view, std::shared_ptr<std::vector<Step>> steps, std::size_t next, std::string prelude,
               std::function<void()> done) {
  if (next == steps->size()) return done();
  auto& step = (*steps)[next];
  if (step.before) step.before();
  run_probes(
      view, step.probes, results, [=] { run_steps(view, steps, next + 1, prelude, done); }, prelude);
}

void run_app_once() {
  dorv::testing::TempDir temp{"dorv-secrets-panel-gui"};
  gui::FakeOpEnvironment op(temp.path() / "op");
  dorv::testing::ScopedEnv data_home("XDG_DATA_HOME", (temp.path() / "data").string());
  dorv::testing::ScopedEnv log_filter("DORV_LOG", "trace");
  dorv::testing::ScopedEnv log_style("DORV_LOG_STYLE", "never");
  dorv::log::init_from_env();
  const fs::path output = temp.path() / "output.log";
  auto held = std::make_shared<std::optional<edge::CatalogLock>>();  // another window's lock
  std::string gh;                                                   // the locator of "gh"

  auto steps = std::make_shared<std::vector<Step>>(std::vector<Step>{
      {nullptr, kLoad},
      {[held] {
         if (auto lock = edge::lock_catalog(data_dir)) held->emplace(std::move(*lock));
       },
       kBusy},
      {[held] { held->reset(); }, kChanges},
      {[&gh] {
         gh = locator_of("gh");
         auto service = edge::native_vault_service(data_dir);
         if (service && !gh.empty()) {
           auto value = edge::keychain_read(*service, keychain_account(gh));
           if (value && *value) stored = **value;
         }
         change_elsewhere();
       },
       kAfterElsewhere},
      {[] {
         // A transaction left an entry to delete (one that no longer exists, so the retry
         // completes on the real keyring).
         (void)edge::write_native_pending(data_dir / "native-secrets" / "pending.json",
                                          edge::Pending{std::nullopt, std::string(32, 'f')});
       },
       kCleanup},
  });

  auto builder = gui::page_builder();
  {
    CapturedOutput capture(output);
    gui::run_page_app(
        builder, gui::page_context("secretspaneltest"), "secrets_panel_gui_tests",
        [steps, &gh](shell::AppHandle& handle, WebKitWebView* view) {
          run_steps(view, steps, 0, prelude(), [&handle, &gh] {
            auto service = edge::native_vault_service(data_dir);
            if (service && !gh.empty()) {
              auto exists = edge::keychain_entry_exists(*service, keychain_account(gh));
              if (exists) entry_left = *exists;
            }
            active = dorv::testing::active_secret_names();
            finished = true;
            handle.exit(0);
          });
        },
        [](shell::AppHandle& handle) {
          if (auto dir = app::resolve_app_data_dir(handle)) data_dir = *dir;
        });
  }
  captured = read_all(output);
  if (!finished) std::fputs(captured.c_str(), stderr);
}

// Compared without member order: the page's script engine hands objects back in its own.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

Json result(const std::string& name) { return gui::probe_result(results, name); }

TEST(SecretsPanelGui, LoadsAndTheSwitchShowsItsErrorVerbatim) {
  ASSERT_TRUE(finished);
  Json load = result("load");
  ASSERT_TRUE(load.is_object()) << results["load"];
  EXPECT_EQ(load["before"], true);  // no snapshot, no revision to send
  EXPECT_EQ(load["after"], false);
  EXPECT_EQ(load["rows"], Json::array());
  EXPECT_EQ(load["proposed"], "token");
  EXPECT_EQ(load["revision"].get<std::string>().rfind("revision ", 0), 0u) << load;
  EXPECT_EQ(result("busy"), "secret catalog is busy; retry");
  Json enable = result("enable");
  EXPECT_EQ(unordered(enable), (nlohmann::json{{"checked", true}, {"error", ""}}));
  // Enabled: the active catalog is the stored file after the last change.
  EXPECT_EQ(active, std::vector<std::string>{"mail"});
}

TEST(SecretsPanelGui, StoresFromTheFormWithoutTheValueReachingThePageOrTheLog) {
  Json store = result("store");
  ASSERT_TRUE(store.is_object()) << results["store"];
  EXPECT_EQ(store["proposed"], "token");
  EXPECT_EQ(store["cleared"], true);
  ASSERT_EQ(store["rows"].size(), 1u) << store;
  const Json& row = store["rows"][0];
  EXPECT_EQ(row[0], "gh");
  EXPECT_EQ(row[1], "native");
  EXPECT_EQ(row[2], "token");
  EXPECT_EQ(row[3], "GitHub");  // trimmed
  EXPECT_EQ(row[6], "needs configuration");
  EXPECT_EQ(store["fields"], "token");
  EXPECT_EQ(store["fixed"], true);  // an existing alias keeps its field names
  EXPECT_EQ(store["leaks"], Json::array());
  EXPECT_EQ(store["notice"], "");
  EXPECT_EQ(stored, R"({"token":")" + kMarker + "\"}");

  // The capture did see the calls, and no value typed in the page.
  EXPECT_NE(captured.find("secrets_native_store"), std::string::npos);
  EXPECT_EQ(captured.find(kMarker), std::string::npos);
  EXPECT_EQ(captured.find(kSecondMarker), std::string::npos);
}

TEST(SecretsPanelGui, AStaleRevisionShowsTheNoticeAndReloads) {
  Json stale = result("stale");
  ASSERT_TRUE(stale.is_object()) << results["stale"];
  EXPECT_EQ(stale["notice"],
            "The operation could not be confirmed. Reload the catalog before retrying; unlock the OS keychain if "
            "needed. Submitted values have been cleared.");
  EXPECT_EQ(stale["error"], "secret catalog changed in another window; reload before retrying");
  EXPECT_EQ(stale["cleared"], true);
  EXPECT_EQ(stale["rows"], Json::array({"gh", "elsewhere"}));
  EXPECT_EQ(stale["draft"], Json::array({"gh", "elsewhere"}));
}

TEST(SecretsPanelGui, AnAliasFromUseInDraftIsSavedAndRemoveFollowsTheProvider) {
  Json use = result("use");
  ASSERT_TRUE(use.is_object()) << results["use"];
  EXPECT_EQ(unordered(use["waiting"]), (nlohmann::json{{"store", true},
                                            {"remove", true},
                                            {"hint", "Save or reload the draft first: the draft differs from the stored catalog."}}));
  EXPECT_EQ(use["validation"], "valid");
  EXPECT_EQ(use["notice"], "");  // the successful save cleared the stale notice
  EXPECT_EQ(use["store"], false);
  ASSERT_EQ(use["rows"].size(), 3u) << use;
  EXPECT_EQ(use["rows"][2], Json::array({"mail", "one_password", "password", "", "", "", "needs configuration", "Remove"}));

  Json removed = result("remove");
  ASSERT_TRUE(removed.is_object()) << results["remove"];
  EXPECT_EQ(removed["rows"], Json::array({"mail"}));
  EXPECT_EQ(removed["notice"], "");
  EXPECT_EQ(removed["leaks"], Json::array());
  EXPECT_EQ(entry_left, false);  // the native alias's keychain entry went with it
}

TEST(SecretsPanelGui, PendingCleanupShowsItsNoticeAndTheRetryFinishesIt) {
  Json cleanup = result("cleanup");
  ASSERT_TRUE(cleanup.is_object()) << results["cleanup"];
  EXPECT_EQ(cleanup["hiddenBefore"], true);
  EXPECT_EQ(unordered(cleanup["pending"]),
            (nlohmann::json{{"notice",
                             "The catalog was saved, but OS keychain cleanup is pending. Unlock the keychain and "
                             "retry cleanup."},
                            {"hidden", false},
                            {"label", "Retry keychain cleanup"}}));
  EXPECT_EQ(cleanup["after"], "");
  EXPECT_EQ(cleanup["hidden"], true);
  EXPECT_EQ(cleanup["notice"], "");
}

}  // namespace

int main(int argc, char** argv) {
  const bool run = gui::init_gui_test(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  if (run) run_app_once();
  return RUN_ALL_TESTS();
}
