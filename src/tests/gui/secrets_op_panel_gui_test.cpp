// The Secrets panel's 1Password section in the real shell under X, driving the fake `op`
// (tests/peers/op/op) found through a fixed PATH, HOME and SHELL: status and accounts, an
// account chosen, vaults, items and fields listed as text, "Use in draft" and Validate on the
// alias it adds, then a failing listing shown verbatim. No field value reaches the page. One
// app run per process.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/testing/webview_script.hpp"
#include "page_test.hpp"
#include "secrets_gui_helpers.hpp"

using dorv::Json;
namespace shell = dorv::shell;
namespace app = dorv::app;
namespace fs = std::filesystem;

namespace {

using dorv::shell::testing::Probe;
using dorv::shell::testing::run_probes;
namespace gui = dorv::app::gui_testing;

// Filled by run_probes with each probe's returned value as text, keyed by probe name; result()
// parses an entry back into Json, and a failed assertion prints the raw text.
std::map<std::string, std::string> results;
// One entry per fake `op` invocation, in call order, parsed from the log's lines after the app
// exits; the third test reads each entry's "argv" by position.
std::vector<Json> op_runs;
// Set from run_page_app's return value; only the first test asserts it, and the other tests fail
// on their missing results instead.
bool ran = false;

// The same prelude is passed to both probe batches, so each batch's scripts run against identical
// helper definitions.
const std::string kPrelude = gui::secrets_panel_prelude();

// The probes run in order and build on each other's page state: refresh fills the account list,
// the account choice relists vaults, a vault click lists items, and an item click lists fields.
// The op_runs positions checked in the third test follow this order.
const std::vector<Probe> kListing = {
    {"status",
     R"JS(
       panel.querySelector('[data-op="refresh"]').click();
       await until(() => text('[data-op="status"]') && rows('[data-op="vaults"]').length > 0);
       return {status: text('[data-op="status"]'),
               accounts: [...panel.querySelectorAll('[data-op="account"] option')].map((o) => [o.value, o.textContent])};
     )JS"},
    {"vaults",
     R"JS(
       // The rows shown must be the new account's listing, not the last one's: wait until the
       // panel adds rows after the choice.
       let listed = false;
       const body = panel.querySelector('[data-op="vaults"] tbody');
       const watch = new MutationObserver((changes) => { listed ||= changes.some((c) => c.addedNodes.length > 0); });
       watch.observe(body, {childList: true});
       const choice = panel.querySelector('[data-op="account"]');
       choice.value = 'ACCT2GHIJKL';
       choice.dispatchEvent(new Event('change'));
       await until(() => listed);
       watch.disconnect();
       return rows('[data-op="vaults"]');
     )JS"},
    {"items",
     R"JS(
       panel.querySelector('[data-op-vault="vault1abc"]').click();
       await until(() => rows('[data-op="items"]').length > 0);
       return rows('[data-op="items"]');
     )JS"},
    {"fields",
     R"JS(
       panel.querySelector('[data-op-item="item1mail"]').click();
       await until(() => rows('[data-op="fields"]').length > 0);
       return {rows: rows('[data-op="fields"]'), page: document.body.textContent};
     )JS"},
    {"use",
     R"JS(
       const name = panel.querySelector('[data-op="alias"]');
       name.value = 'mail';
       for (const id of ['password', 'add more/pin']) {
         const box = panel.querySelector(`[data-op-field="${id}"]`);
         box.checked = true;
         box.dispatchEvent(new Event('change'));
       }
       panel.querySelector('[data-op="use"]').click();
       panel.querySelector('[data-secrets="validate"]').click();
       await until(() => text('[data-secrets="validation"]'));
       return {draft: JSON.parse(panel.querySelector('[data-secrets="draft"]').value),
               outcome: text('[data-op="use-outcome"]'),
               validation: text('[data-secrets="validation"]')};
     )JS"},
};

// Runs only after the scenario file is rewritten, so clicking the second vault triggers an item
// listing that fails.
const std::vector<Probe> kFailing = {
    {"failing",
     R"JS(
       panel.querySelector('[data-op-vault="vault2def"]').click();
       await until(() => text('[data-op="error"]'));
       return {error: text('[data-op="error"]'), items: rows('[data-op="items"]').length};
     )JS"},
};

// The temporary directory and the scoped environment last until the function returns, so the fake
// `op` log is still on disk when it is read at the end.
void run_app_once() {
  dorv::testing::TempDir temp{"dorv-op-panel-gui"};
  gui::FakeOpEnvironment op(temp.path());
  const fs::path& scenario = op.scenario();
  const fs::path& log = op.log();
  // Points the app's data under the temporary directory so every run starts without earlier state.
  dorv::testing::ScopedEnv data_home("XDG_DATA_HOME", (temp.path() / "data").string());

  auto builder = gui::page_builder();
  ran = gui::run_page_app(
      builder, gui::page_context("oppaneltest"), "secrets_op_panel_gui_tests",
      [&scenario](shell::AppHandle& handle, WebKitWebView* view) {
        // The second batch starts from the first batch's completion callback, so the failing
        // scenario cannot affect any listing probe.
        run_probes(
            view, kListing, results,
            [&handle, view, &scenario] {
              // From here on the item listing fails as the CLI fails when signed out.
              std::ofstream(scenario, std::ios::trunc) << R"({"item list": {"exit": 1}})";
              // Exiting from the last batch's callback ends the app, and run_app_once then
              // continues to read the log.
              run_probes(view, kFailing, results, [&handle] { handle.exit(0); }, kPrelude);
            },
            kPrelude);
      });
  // Each log line holds one JSON object; Json::parse throws on a malformed line.
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) op_runs.push_back(Json::parse(line));
}

Json result(const std::string& name) { return gui::probe_result(results, name); }

TEST(SecretsOpPanelGui, ListsStatusAccountsVaultsItemsAndFieldsAsText) {
  ASSERT_TRUE(ran);
  Json status = result("status");
  ASSERT_TRUE(status.is_object()) << results["status"];
  EXPECT_EQ(status["status"], "1Password CLI: signed in as ada@example.com");
  EXPECT_EQ(status["accounts"], Json::array({Json::array({"", "(CLI default account)"}),
                                             Json::array({"ACCT1ABCDEF", "ada@example.com (my.1password.com)"}),
                                             Json::array({"ACCT2GHIJKL", "ada@team.example (team.1password.eu)"})}));
  EXPECT_EQ(result("vaults"), Json::array({Json::array({"vault1abc", "Private"}), Json::array({"vault2def", "Work"})}));
  // Items are listed as name, category and URL; the secure note has no URL, so its cell is empty.
  EXPECT_EQ(result("items"), (Json{{"Mail", "LOGIN", "https://mail.example.com:8443"}, {"Notes", "SECURE_NOTE", ""}}));
  Json fields = result("fields");
  // Field rows are id, label, type and section; only the PIN field belongs to a section, "Login".
  EXPECT_EQ(fields["rows"], (Json{{"username", "username", "STRING", ""},
                                  {"password", "password", "CONCEALED", ""},
                                  {"add more/pin", "PIN", "CONCEALED", "Login"}}))
      << fields;
  // The item's values (and its password history) never reach the page.
  const std::string page = fields.value("page", "");
  // These strings are searched for in the whole body text captured after the fields listing; none
  // of them may appear.
  for (const char* value : {"s3cr3t", "9876", "old-secret", "json-like"}) {
    EXPECT_EQ(page.find(value), std::string::npos) << value;
  }
}

TEST(SecretsOpPanelGui, UseInDraftAddsAnAliasThatValidates) {
  Json use = result("use");
  ASSERT_TRUE(use.is_object()) << results["use"];
  ASSERT_TRUE(use["draft"].is_array()) << use;
  // Compared without member order: the page's script engine hands the object back in its own.
  const nlohmann::json added = nlohmann::json::parse(use["draft"].back().dump());
  EXPECT_EQ(added, (nlohmann::json{{"alias", "mail"},
                                   {"provider", "one_password"},
                                   {"locator", "op://vault1abc/item1mail"},
                                   {"fields", {"password", "add more/pin"}},
                                   {"account", "ACCT2GHIJKL"}}))
      << added;
  EXPECT_EQ(use["outcome"], "added mail; Validate checks it");
  EXPECT_EQ(use["validation"], "valid");
}

TEST(SecretsOpPanelGui, ListingsAfterTheAccountChoiceNameItAndFailuresShowVerbatim) {
  // Refresh: --version, account list, then the vault list without an account; after the
  // choice every listing names it.
  ASSERT_GE(op_runs.size(), 6u);
  EXPECT_EQ(op_runs[0]["argv"], Json::array({"--version"}));
  EXPECT_EQ(op_runs[2]["argv"], Json::array({"vault", "list", "--format", "json"}));
  // From index 3 on, each call carries `--account ACCT2GHIJKL`, the value the vaults probe
  // selected.
  EXPECT_EQ(op_runs[3]["argv"], Json::array({"--account", "ACCT2GHIJKL", "vault", "list", "--format", "json"}));
  EXPECT_EQ(op_runs[4]["argv"],
            Json::array({"--account", "ACCT2GHIJKL", "item", "list", "--vault", "vault1abc", "--format", "json"}));
  EXPECT_EQ(op_runs[5]["argv"], Json::array({"--account", "ACCT2GHIJKL", "item", "get", "item1mail", "--vault",
                                             "vault1abc", "--format", "json"}));
  Json failing = result("failing");
  ASSERT_TRUE(failing.is_object()) << results["failing"];
  EXPECT_EQ(failing["error"], "1Password request failed; check the account, vault unlock and selected field");
  // After the failed listing, the items table contains no rows.
  EXPECT_EQ(failing["items"], 0);
}

}  // namespace

// Tests are still registered and run when init_gui_test returns false; in that case ran stays
// false and the first test fails.
int main(int argc, char** argv) {
  const bool run = gui::init_gui_test(argc, argv);
  // Ignoring SIGPIPE means a write to a closed pipe returns an error rather than ending the test
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  if (run) run_app_once();
  return RUN_ALL_TESTS();
}
