// The 1Password commands through the real dispatcher, against the fake `op`
// (tests/peers/op/op) found through the tool search path of a fixed PATH, HOME and SHELL.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/dispatcher.hpp"
#include "recorded_call.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using dorv::testing::RecordedCall;
using dorv::testing::ScopedEnv;
using dorv::testing::TempDir;
using shell::testing::FakeApp;

// Each test gets its own temp folder as HOME, a PATH whose first entry is that folder's bin, and
// scenario and log files inside it. The ScopedEnv members read temp.path(), so temp must stay
// declared above them.
class OpCommands : public ::testing::Test {
 protected:
  std::shared_ptr<FakeApp> app = FakeApp::create();
  TempDir temp{"dorv-op-commands"};
  ScopedEnv home{"HOME", temp.path().string()};
  ScopedEnv shell{"SHELL", "/bin/false"};
  // The temp bin comes first, so the copied fake op is the one found ahead of anything in /usr/bin
  // or /bin. Removing that copy makes the CLI count as not installed.
  ScopedEnv path{"PATH", (temp.path() / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv scenario_env{"DORV_FAKE_OP_SCENARIO", (temp.path() / "scenario.json").string()};
  ScopedEnv log_env{"DORV_FAKE_OP_LOG", (temp.path() / "runs.jsonl").string()};

  void SetUp() override {
    stdfs::create_directories(temp.path() / "bin");
    stdfs::copy_file(stdfs::path(::dorv::build_tree::source_dir()) / "tests/peers/op/op", temp.path() / "bin" / "op");
    // An empty scenario leaves every subcommand with the fake's own answers, which are the
    // accounts, vaults, items and fields the tests below expect.
    scenario(Json::object());
  }

  // The file is truncated and rewritten on each call, so only the latest plans apply. Keys name a
  // subcommand such as "account list". Each value is one plan: {"json": …}, {"text": …}, {"exit":
  // n} or {"bytes": n}.
  void scenario(const Json& plans) { std::ofstream(temp.path() / "scenario.json", std::ios::trunc) << to_compact(plans); }

  // The fake appends one JSON line per run, each with the argv it got. If the log does not exist
  // yet, getline fails at once and the result is empty.
  std::vector<Json> runs() {
    std::vector<Json> out;
    std::ifstream in(temp.path() / "runs.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // {ok, the answer as JSON (an error as a JSON string)}.
  std::pair<bool, Json> invoke(const std::string& command, const Json& args) {
    RecordedCall call(app, command, args);
    // The dispatcher must accept the request before any answer can come. The 60s wait bounds a
    // hung handler, which then gets "(no answer)" and fails the comparison instead of blocking the
    // suite.
    EXPECT_TRUE(invoke_handler(call.request()));
    auto answer = call.wait(60s);
    if (!answer) return {false, Json("(no answer)")};
    return {answer->ok, Json::parse(answer->body)};
  }
};

TEST_F(OpCommands, StatusAndAccounts) {
  auto [ok, status] = invoke("secrets_op_status", Json::object());
  EXPECT_TRUE(ok);
  EXPECT_EQ(to_compact(status),
            R"({"installed":true,"account":true,"email":"ada@example.com","accounts":[)"
            R"({"id":"ACCT1ABCDEF","email":"ada@example.com","url":"my.1password.com"},)"
            R"({"id":"ACCT2GHIJKL","email":"ada@team.example","url":"team.1password.eu"}]})");
  auto [listed, accounts] = invoke("secrets_list_accounts", Json::object());
  EXPECT_TRUE(listed);
  EXPECT_EQ(accounts.size(), 2u);
  auto logged = runs();
  // Three runs in all: the status check ran `op --version` and `account list`, and the accounts
  // listing ran one more `account list`.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0]["argv"], Json::array({"--version"}));
  EXPECT_EQ(logged[1]["argv"], Json::array({"account", "list", "--format", "json"}));

  // No account configured, or a listing that fails: installed, but no account.
  for (const Json& plan : {Json{{"json", Json::array()}}, Json{{"exit", 1}}, Json{{"text", "[{\"url\":1}]"}}}) {
    scenario({{"account list", plan}});
    EXPECT_EQ(to_compact(invoke("secrets_op_status", Json::object()).second),
              R"({"installed":true,"account":false,"email":null,"accounts":[]})")
        << plan;
  }
  // The entry has no id. Here the listing command fails outright instead of returning an empty
  // list.
  scenario({{"account list", {{"json", Json::array({{{"url", "u"}, {"email", "e"}}})}}}});
  EXPECT_EQ(invoke("secrets_list_accounts", Json::object()), std::make_pair(false, Json("invalid 1Password account metadata")));

  // Not installed: no listing runs.
  stdfs::remove(temp.path() / "bin" / "op");
  // The count is taken after op was removed. Both commands must leave it unchanged, because no
  // process can be started once op is not on PATH.
  const std::size_t before = runs().size();
  EXPECT_EQ(to_compact(invoke("secrets_op_status", Json::object()).second),
            R"({"installed":false,"account":false,"email":null,"accounts":[]})");
  EXPECT_EQ(invoke("secrets_list_accounts", Json::object()),
            std::make_pair(false, Json("1Password CLI unavailable; check its installation")));
  EXPECT_EQ(runs().size(), before);
}

TEST_F(OpCommands, VaultsItemsAndFields) {
  auto vaults = invoke("secrets_list_vaults", Json{{"account", "ACCT1ABCDEF"}});
  EXPECT_EQ(to_compact(vaults.second), R"([{"id":"vault1abc","name":"Private"},{"id":"vault2def","name":"Work"}])");
  // A null account is treated as absent, so this run's argv (logged[1]) has no `--account`.
  auto items = invoke("secrets_list_items", Json{{"vault", "vault1abc"}, {"account", nullptr}});
  EXPECT_EQ(to_compact(items.second),
            R"([{"id":"item1mail","title":"Mail","category":"LOGIN","url":"https://mail.example.com:8443"},)"
            R"({"id":"item2note","title":"Notes","category":"SECURE_NOTE","url":null}])");
  // "team" is passed through as given, not checked against the listed account ids.
  auto fields = invoke("secrets_list_fields", Json{{"vault", "vault1abc"}, {"item", "item1mail"}, {"account", "team"}});
  EXPECT_TRUE(fields.first);
  // Only the field id, label, kind and section come back. The item's values are dropped before the
  // answer is built.
  EXPECT_EQ(to_compact(fields.second),
            R"([{"field":"username","label":"username","kind":"STRING","section":null},)"
            R"({"field":"password","label":"password","kind":"CONCEALED","section":null},)"
            R"({"field":"add more/pin","label":"PIN","kind":"CONCEALED","section":"Login"}])");
  // The item's values went nowhere.
  EXPECT_EQ(to_compact(fields.second).find("s3cr3t"), std::string::npos);
  EXPECT_EQ(to_compact(fields.second).find("9876"), std::string::npos);

  auto logged = runs();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0]["argv"], Json::array({"--account", "ACCT1ABCDEF", "vault", "list", "--format", "json"}));
  EXPECT_EQ(logged[1]["argv"], Json::array({"item", "list", "--vault", "vault1abc", "--format", "json"}));
  EXPECT_EQ(logged[2]["argv"],
            Json::array({"--account", "team", "item", "get", "item1mail", "--vault", "vault1abc", "--format", "json"}));

  // Refused arguments: nothing runs.
  const std::string selector = "invalid 1Password account, vault or item selector";
  // A selector that starts with a dash, is empty or holds a tab is refused before spawning. The
  // log therefore stays at 3.
  EXPECT_EQ(invoke("secrets_list_items", Json{{"vault", "-v"}}), std::make_pair(false, Json(selector)));
  EXPECT_EQ(invoke("secrets_list_items", Json{{"vault", ""}}), std::make_pair(false, Json(selector)));
  EXPECT_EQ(invoke("secrets_list_fields", Json{{"vault", "v"}, {"item", "--help"}}), std::make_pair(false, Json(selector)));
  EXPECT_EQ(invoke("secrets_list_vaults", Json{{"account", "a\tb"}}), std::make_pair(false, Json(selector)));
  EXPECT_EQ(runs().size(), 3u);
  // A missing required `vault` fails during argument parsing, with the dispatcher's message
  // instead of the selector message.
  auto missing = invoke("secrets_list_items", Json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_NE(missing.second.get<std::string>().find("invalid args `vault` for command `secrets_list_items`"),
            std::string::npos);

  // A listing over the cap, or malformed: the whole command fails.
  scenario({{"item list", {{"bytes", 2'097'153}}}});
  EXPECT_EQ(invoke("secrets_list_items", Json{{"vault", "v"}}),
            std::make_pair(false, Json("1Password output exceeds the allowed size")));
  // `urls` set to null, rather than a list or left out, makes the whole item listing invalid.
  scenario({{"item list", {{"json", Json::array({{{"id", "i"}, {"title", "t"}, {"category", "c"}, {"urls", nullptr}}})}}}});
  EXPECT_EQ(invoke("secrets_list_items", Json{{"vault", "v"}}), std::make_pair(false, Json("invalid 1Password item metadata")));
  // A failing `item get` yields a fixed message that points at the account, the vault unlock and
  // the field.
  scenario({{"item get", {{"exit", 1}}}});
  EXPECT_EQ(invoke("secrets_list_fields", Json{{"vault", "v"}, {"item", "i"}}),
            std::make_pair(false, Json("1Password request failed; check the account, vault unlock and selected field")));
}

}  // namespace
}  // namespace dorv::app
