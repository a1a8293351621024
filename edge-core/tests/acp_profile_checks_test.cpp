// Auth-profile checks of the three kinds against settings files that the tests write under a
// host root of their own: every refusal text, the files' places, and the Codex profile file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/profile/claude.hpp"
#include "dorv/edge/acp/profile/codex.hpp"
#include "dorv/edge/acp/profile/kimi.hpp"
#include "dorv/edge/acp/profile/providers.hpp"

namespace dorv::edge::acp {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first, so one call can place a file several levels down, such as
// home/u/.codex/config.toml. Binary mode keeps the bytes exact for the invalid UTF-8 case, and the
// default open mode truncates, which is how later calls replace an earlier file.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Folds "no refusal" (nullopt) into the word "pass", so each table row compares a single string
// whether the check passed or refused.
std::string text_or_pass(const std::optional<std::string>& refusal) { return refusal.value_or("pass"); }

// A host root with a profile folder and a project three folders deep.
struct Layout {
  // Members are initialized in declaration order: root and the two paths read dir.path(), so dir
  // must stay declared first.
  testing::TempDir dir{"acp-profile"};
  HostRoot root{dir.path()};
  fs::path profile = dir.path() / "profile";
  // The project sits three folders below the root, so walking it up to the root yields four
  // folders: project, u, home and the root.
  fs::path project = dir.path() / "home" / "u" / "project";
  // Only the profile and project folders are made; no .claude or .codex folder exists until a test
  // writes one, so every check starts with nothing to find.
  Layout() {
    fs::create_directories(profile);
    fs::create_directories(project);
  }
};

// A JSON array and an empty-string apiKeyHelper or reserved key all pass, while a null
// apiKeyHelper is refused. So an empty text counts as absent, but an explicit null does not.
TEST(AcpProfileChecks, ClaudeSettingsFilesTable) {
  const std::string conflict = "auth_profile_conflict: ";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", "pass"},
      {"top level array", "[1,2]", "pass"},
      {"not JSON", "{ apiKeyHelper", conflict + "invalid Claude settings"},
      {"apiKeyHelper null", R"({"apiKeyHelper":null})", conflict + "remove apiKeyHelper from Claude settings"},
      {"apiKeyHelper text", R"({"apiKeyHelper":"/bin/key"})", conflict + "remove apiKeyHelper from Claude settings"},
      {"apiKeyHelper empty", R"({"apiKeyHelper":""})", "pass"},
      {"env not an object", R"({"env":[]})", conflict + "invalid env in Claude settings"},
      {"env value not text", R"({"env":{"A":"x","B":1}})", conflict + "invalid env in Claude settings"},
      {"reserved key", R"({"env":{"PATH":"/bin","ANTHROPIC_API_KEY":"sk"}})",
       conflict + "remove ANTHROPIC_API_KEY to use an ACP profile"},
      {"reserved key empty", R"({"env":{"ANTHROPIC_API_KEY":""}})", "pass"},
      {"reserved prefix", R"({"env":{"CLAUDE_CODE_OAUTH_TOKEN":"t"}})",
       conflict + "remove CLAUDE_CODE_OAUTH_TOKEN to use an ACP profile"},
      {"not reserved", R"({"env":{"CLAUDE_CODE_USE_OPENAI":"1"}})", "pass"},
      {"invalid UTF-8", "{\"env\":{\"A\":\"\xff\"}}", conflict + "invalid Claude settings"},
  };
  for (const auto& c : cases) {
    // A fresh Layout per row keeps one row's settings file from leaking into the next.
    Layout layout;
    write_file(layout.profile / "settings.json", c.text);
    // Only the profile's own settings.json is written here, so each expected text comes from that
    // one file.
    EXPECT_EQ(text_or_pass(check_claude_settings(layout.profile, layout.project, layout.root)), c.expected) << c.name;
  }
}

TEST(AcpProfileChecks, ClaudeLooksAtTheProfileEveryAncestorAndTheManagedSettings) {
  const std::string refused = "auth_profile_conflict: remove ANTHROPIC_API_KEY to use an ACP profile";
  const std::string bad_env = R"({"env":{"ANTHROPIC_API_KEY":"sk"}})";
  struct Case {
    const char* name;
    std::string relative;  // below the host root
  };
  // The places cover the project's own folder, its local variant, an ancestor two levels up, the
  // host root itself, and the managed settings under the host root.
  const Case cases[] = {
      {"project itself", "home/u/project/.claude/settings.json"},
      {"local settings", "home/u/project/.claude/settings.local.json"},
      {"two levels up", "home/.claude/settings.json"},
      {"the root itself", ".claude/settings.local.json"},
      {"managed settings", "etc/claude-code/managed-settings.json"},
  };
  for (const auto& c : cases) {
    Layout layout;
    // Asserting a pass before writing proves the refusal below comes from the single file this row
    // adds.
    EXPECT_EQ(check_claude_settings(layout.profile, layout.project, layout.root), std::nullopt) << c.name;
    write_file(layout.dir.path() / c.relative, bad_env);
    EXPECT_EQ(text_or_pass(check_claude_settings(layout.profile, layout.project, layout.root)), refused) << c.name;
  }
  // The profile's file comes first; a folder in a file's place cannot be inspected.
  Layout layout;
  // Both the profile and the project hold a refusable file, and the expected text is the
  // apiKeyHelper one. The profile is therefore checked first, and the first refusal found is the
  // one reported.
  write_file(layout.profile / "settings.json", R"({"apiKeyHelper":null})");
  write_file(layout.project / ".claude" / "settings.json", bad_env);
  EXPECT_EQ(text_or_pass(check_claude_settings(layout.profile, layout.project, layout.root)),
            "auth_profile_conflict: remove apiKeyHelper from Claude settings");
  Layout folder;
  // A directory named settings.json cannot be read as a file, so the check reports that it cannot
  // inspect the settings instead of passing.
  fs::create_directories(folder.project / ".claude" / "settings.json");
  EXPECT_EQ(text_or_pass(check_claude_settings(folder.profile, folder.project, folder.root)),
            "auth_profile_conflict: cannot inspect Claude settings");
  Layout fifo;
  fs::create_directories(fifo.project / ".claude");
  // mkfifo returns 0 on success. Opening a FIFO for reading would block until some writer
  // appeared, so getting the refusal back shows the check does not open it that way.
  ASSERT_EQ(::mkfifo((fifo.project / ".claude" / "settings.json").c_str(), 0600), 0);
  EXPECT_EQ(text_or_pass(check_claude_settings(fifo.profile, fifo.project, fifo.root)),
            "auth_profile_conflict: cannot inspect Claude settings")
      << "a FIFO is refused, not waited on";
}

TEST(AcpProfileChecks, TheAncestorsStopAtTheHostRoot) {
  Layout layout;
  // The appended empty part gives the project a trailing separator. The first entry still equals
  // the plain project path, so the walk normalizes it.
  auto walked = directory_and_ancestors(layout.project / "", layout.root);
  ASSERT_EQ(walked.size(), 4u);
  EXPECT_EQ(walked.front(), layout.project);
  EXPECT_EQ(walked.back(), layout.dir.path());
  // A path that does not lie under the host root is walked all the way up to "/".
  auto outside = directory_and_ancestors("/a/b", layout.root);
  EXPECT_EQ(outside, (std::vector<fs::path>{"/a/b", "/a", "/"}));
  // With a default HostRoot, "/" is its own only ancestor, so the walk ends after one entry.
  EXPECT_EQ(directory_and_ancestors("/", HostRoot{}), (std::vector<fs::path>{"/"}));
  // host_path places the managed-settings path below the host root, which is how the tests can
  // plant that file inside a temporary folder.
  EXPECT_EQ(host_path(layout.root, kClaudeManagedSettings),
            layout.dir.path() / "etc" / "claude-code" / "managed-settings.json");
}

TEST(AcpProfileChecks, ClaudeAuthStatusTable) {
  // Builds a wait status in the POSIX encoding, with the exit code in bits 8 to 15 and zero low
  // bits meaning a normal exit. For example, exited(2) gives raw 512, while raw 9 below stands for
  // termination by signal 9.
  auto exited = [](int code) { return ExitStatus{.raw = code << 8}; };
  const std::string logged_in =
      R"({"loggedIn":true,"email":"a@b.c","orgName":"Org","subscriptionType":"max","apiProvider":"firstParty"})";
  struct Case {
    const char* name;
    ExitStatus exit;
    std::string out;
    ProfileStatus expected;
  };
  // email, orgName and subscriptionType from the JSON land in email, organization and plan.
  const ProfileStatus authenticated{.state = "authenticated", .email = "a@b.c", .organization = "Org", .plan = "max"};
  // Only exit 0 or 1 with a JSON object is read, and loggedIn must be a real boolean. Any
  // non-empty apiKeySource or a text apiProvider other than firstParty gives unknown. Bad texts,
  // such as a control character in email or a numeric orgName, are dropped while the rest still
  // stands.
  const std::vector<Case> cases = {
      {"logged in", exited(0), logged_in, authenticated},
      {"exit 1 logged out", exited(1), R"({"loggedIn":false})", ProfileStatus::login_required()},
      {"exit 2", exited(2), logged_in, ProfileStatus::unknown()},
      {"signal", ExitStatus{.raw = 9}, logged_in, ProfileStatus::unknown()},
      {"not JSON", exited(0), "logged in", ProfileStatus::unknown()},
      {"array", exited(0), "[]", ProfileStatus::unknown()},
      {"other provider", exited(0), R"({"loggedIn":true,"apiProvider":"bedrock"})", ProfileStatus::unknown()},
      {"provider not text", exited(0), R"({"loggedIn":false,"apiProvider":3})", ProfileStatus::login_required()},
      {"api key", exited(0), R"({"loggedIn":true,"apiKeySource":"ANTHROPIC_API_KEY"})", ProfileStatus::unknown()},
      {"empty api key source", exited(0), R"({"loggedIn":false,"apiKeySource":""})", ProfileStatus::login_required()},
      {"loggedIn text", exited(0), R"({"loggedIn":"true"})", ProfileStatus::unknown()},
      {"bad texts dropped", exited(0), R"({"loggedIn":true,"email":"a\u0001","orgName":7})",
       ProfileStatus{.state = "authenticated"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_claude_auth_status(c.exit, c.out), c.expected) << c.name;
}

TEST(AcpProfileChecks, CodexProfileFileIsWrittenOnceAndChecked) {
  Layout layout;
  // Before initialization the profile has no config.toml, and the check refuses rather than
  // passing.
  EXPECT_EQ(text_or_pass(check_codex_settings(layout.profile, layout.project, layout.root)),
            "auth_profile_conflict: missing Codex profile settings");
  EXPECT_EQ(init_codex_profile_dir(layout.profile), std::nullopt);
  const fs::path file = layout.profile / "config.toml";
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The 36 bytes are the 26-byte key, 3 for " = ", 6 for the quoted "file" and 1 for the line
  // feed.
  EXPECT_EQ(text, "cli_auth_credentials_store = \"file\"\n");
  EXPECT_EQ(text.size(), 36u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 0777 drops the file-type bits, leaving only the permissions: owner read and write,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(check_codex_settings(layout.profile, layout.project, layout.root), std::nullopt);

  // A second run leaves the first file (here changed by the user) untouched.
  write_file(file, "cli_auth_credentials_store = \"file\"\nmodel = \"x\"\n");
  // Initialization succeeds again but does not overwrite, so the user's added model line survives
  // the second run.
  EXPECT_EQ(init_codex_profile_dir(layout.profile), std::nullopt);
  std::ifstream again(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "cli_auth_credentials_store = \"file\"\nmodel = \"x\"\n");

  // A profile folder that does not exist cannot be initialized. This message carries no
  // auth_profile_conflict prefix, unlike the check results.
  EXPECT_EQ(text_or_pass(init_codex_profile_dir(layout.dir.path() / "missing")),
            "cannot initialize Codex profile settings");
}

TEST(AcpProfileChecks, CodexSettingsTable) {
  const std::string conflict = "auth_profile_conflict: ";
  const std::string store = "cli_auth_credentials_store = \"file\"\n";
  struct Case {
    const char* name;
    std::string profile;
    std::optional<std::string> project;  // home/u/.codex/config.toml, one level above the project
    std::string expected;
  };
  // The profile must set the store to the text "file". Project files may repeat that value or set
  // model_provider to "openai", but other values, any model_providers.openai table or
  // openai_base_url are refused, including inside a profiles entry. Entries that are not tables
  // are skipped.
  const std::vector<Case> cases = {
      {"profile only", store, std::nullopt, "pass"},
      {"store missing", "model = \"o3\"\n", std::nullopt,
       conflict + "Codex profiles require cli_auth_credentials_store = file"},
      {"store keyring", "cli_auth_credentials_store = \"keyring\"\n", std::nullopt,
       conflict + "Codex profiles require cli_auth_credentials_store = file"},
      {"store not text", "cli_auth_credentials_store = 1\n", std::nullopt,
       conflict + "Codex profiles require cli_auth_credentials_store = file"},
      {"profile not TOML", "= nope", std::nullopt, conflict + "invalid Codex settings"},
      {"profile provider", store + "model_provider = \"azure\"\n", std::nullopt,
       conflict + "remove model_provider override from Codex settings"},
      {"project openai provider", store, "model_provider = \"openai\"\n", "pass"},
      {"project other provider", store, "model_provider = \"oss\"\n",
       conflict + "remove model_provider override from Codex settings"},
      {"project store override", store, "cli_auth_credentials_store = \"keyring\"\n",
       conflict + "remove cli_auth_credentials_store override from Codex settings"},
      {"project store file", store, "cli_auth_credentials_store = \"file\"\n", "pass"},
      {"project providers.openai", store, "[model_providers.openai]\nname = \"x\"\n",
       conflict + "remove OpenAI provider overrides from Codex settings"},
      {"project other providers", store, "[model_providers.local]\nname = \"x\"\n", "pass"},
      {"project base url", store, "openai_base_url = \"http://x\"\n",
       conflict + "remove OpenAI provider overrides from Codex settings"},
      {"profiles not a table", store, "profiles = 3\n", conflict + "invalid Codex settings profiles"},
      {"profile entry base url", store, "[profiles.work]\nopenai_base_url = \"http://x\"\n",
       conflict + "remove OpenAI provider overrides from Codex settings"},
      {"profile entries in key order", store,
       "[profiles.b]\nopenai_base_url = \"x\"\n[profiles.a]\nmodel_provider = \"x\"\n",
       conflict + "remove model_provider override from Codex settings"},
      {"profile entry not a table", store, "profiles = { work = 3 }\n", "pass"},
      {"project not TOML", store, "[[[", conflict + "invalid Codex settings"},
  };
  for (const auto& c : cases) {
    Layout layout;
    write_file(layout.profile / "config.toml", c.profile);
    // This file is one folder above the project and is found only through the ancestor walk.
    if (c.project) write_file(layout.dir.path() / "home" / "u" / ".codex" / "config.toml", *c.project);
    EXPECT_EQ(text_or_pass(check_codex_settings(layout.profile, layout.project, layout.root)), c.expected) << c.name;
  }
  Layout unreadable;
  write_file(unreadable.profile / "config.toml", store);
  // A directory standing where the project's config.toml would be yields the cannot-inspect
  // refusal rather than a pass.
  fs::create_directories(unreadable.project / ".codex" / "config.toml");
  EXPECT_EQ(text_or_pass(check_codex_settings(unreadable.profile, unreadable.project, unreadable.root)),
            conflict + "cannot inspect Codex settings");
}

TEST(AcpProfileChecks, AdapterArgumentsTable) {
  const std::string codex = "auth_profile_conflict: use Codex profile settings instead of adapter configuration overrides";
  const std::string kimi = "auth_profile_conflict: use the Kimi profile's local login and settings";
  struct Case {
    std::vector<std::string> args;
    std::string codex;
    std::string kimi;
  };
  // For Codex, -c refuses whether its value is glued on or separate, and so do -p, --profile (with
  // or without a value), --oss, --config and --local-provider. For Kimi, --config, --config-file,
  // --login and --region= refuse, while --regional passes, so a flag matches only whole or before
  // "=".
  const std::vector<Case> cases = {
      {{}, "pass", "pass"},
      {{"--model", "o3", "-m", "x"}, "pass", "pass"},
      {{"-cmodel=x"}, codex, "pass"},
      {{"-c", "model=x"}, codex, "pass"},
      {{"-p"}, codex, "pass"},
      {{"--profile=work"}, codex, "pass"},
      {{"--profile"}, codex, "pass"},
      {{"--oss"}, codex, "pass"},
      {{"--config"}, codex, kimi},
      {{"--config=a"}, codex, kimi},
      {{"--local-provider=ollama"}, codex, "pass"},
      {{"--config-file", "x"}, "pass", kimi},
      {{"--login"}, "pass", kimi},
      {{"--region=cn"}, "pass", kimi},
      {{"--regional"}, "pass", "pass"},
      {{"acp"}, "pass", "pass"},
      {{"-"}, "pass", "pass"},
  };
  for (const auto& c : cases) {
    // Rows have no names, so a failure is labelled only by its argument count.
    EXPECT_EQ(text_or_pass(check_codex_adapter_args(c.args)), c.codex) << c.args.size();
    EXPECT_EQ(text_or_pass(check_kimi_adapter_args(c.args)), c.kimi) << c.args.size();
  }
}

TEST(AcpProfileChecks, KimiSettingsTable) {
  const std::string conflict = "auth_profile_conflict: ";
  // Indexes 0 and 1 of the base-URL list, and index 1 of the OAuth-host list, are used as given;
  // the rows only need them to be members of those lists.
  const std::string base = std::string(kimi_base_urls()[0]);
  const std::string cn_base = std::string(kimi_base_urls()[1]);
  const std::string host = std::string(kimi_oauth_hosts()[1]);
  struct Case {
    const char* name;
    std::string toml;
    std::string expected;
  };
  // A base_url passes when it equals a listed base or continues it with "/"; text glued straight
  // onto a base is refused. The OAuth key may carry an -env- suffix: 16 characters pass and 4 are
  // refused. oauth_host is read before oauthHost, and source is refused whatever its type.
  const std::vector<Case> cases = {
      {"empty", "", "pass"},
      {"managed provider", "providers = {\"managed:kimi-code\" = {}}\n", "pass"},
      {"second provider", "[providers.\"managed:kimi-code\"]\n[providers.openai]\n",
       conflict + "Kimi profiles require the managed Kimi Code provider"},
      {"providers not a table", "providers = 1\n", conflict + "invalid Kimi providers"},
      {"models not a table", "models = []\n", conflict + "invalid Kimi settings"},
      {"services not a table", "services = \"x\"\n", conflict + "invalid Kimi settings"},
      {"model other provider", "[models.k2]\nprovider = \"openai\"\n",
       conflict + "Kimi models must use the profile's managed provider"},
      {"service other provider", "[services.search]\nprovider = 3\n",
       conflict + "Kimi models must use the profile's managed provider"},
      {"model managed provider", "[models.k2]\nprovider = \"managed:kimi-code\"\n", "pass"},
      {"empty api key", "[models.k2]\napi_key = \"\"\n", "pass"},
      {"api key", "[models.k2]\napi_key = \"sk\"\n", conflict + "remove api_key from Kimi profile settings"},
      {"env table", "[providers.\"managed:kimi-code\".env]\nA = \"b\"\n",
       conflict + "remove env from Kimi profile settings"},
      {"custom headers empty", "[models.k2]\ncustom_headers = {}\n", "pass"},
      {"source number", "[models.k2]\nsource = 0\n", conflict + "remove source from Kimi profile settings"},
      {"region base url", "[models.k2]\nbase_url = \"" + cn_base + "\"\n", "pass"},
      {"region base url with path", "[models.k2]\nbase_url = \"" + base + "/chat\"\n", "pass"},
      {"base url glued", "[models.k2]\nbase_url = \"" + base + "x\"\n", conflict + "remove the Kimi endpoint override"},
      {"other base url", "[models.k2]\nbase_url = \"https://example.test/v1\"\n",
       conflict + "remove the Kimi endpoint override"},
      {"oauth plain", "[models.k2.oauth]\nkey = \"oauth/kimi-code\"\nstorage = \"file\"\n", "pass"},
      {"oauth env key", "[models.k2.oauth]\nkey = \"oauth/kimi-code-env-0123456789abcDEF\"\nstorage = \"file\"\noauth_host = \"" +
                            host + "\"\n",
       "pass"},
      {"oauth short env key", "[models.k2.oauth]\nkey = \"oauth/kimi-code-env-0123\"\nstorage = \"file\"\n",
       conflict + "Kimi OAuth must use the profile's local credential store"},
      {"oauth keyring", "[models.k2.oauth]\nkey = \"oauth/kimi-code\"\nstorage = \"keyring\"\n",
       conflict + "Kimi OAuth must use the profile's local credential store"},
      {"oauth other host", "[models.k2.oauth]\nkey = \"oauth/kimi-code\"\nstorage = \"file\"\noauthHost = \"https://x.test\"\n",
       conflict + "Kimi OAuth must use the profile's local credential store"},
      {"oauth_host wins over oauthHost",
       "[models.k2.oauth]\nkey = \"oauth/kimi-code\"\nstorage = \"file\"\noauth_host = \"" + host +
           "\"\noauthHost = \"https://x.test\"\n",
       "pass"},
      {"oauth not a table", "[models.k2]\noauth = \"x\"\n",
       conflict + "Kimi OAuth must use the profile's local credential store"},
      {"not TOML", "providers = {", conflict + "invalid Kimi settings"},
  };
  for (const auto& c : cases) {
    // Works on TOML text directly, with no files involved.
    EXPECT_EQ(text_or_pass(check_kimi_settings_text(c.toml)), c.expected) << c.name;
  }
}

TEST(AcpProfileChecks, KimiProfilesUseConfigTomlOnly) {
  const std::string use_toml = "auth_profile_conflict: use config.toml for Kimi profiles";
  Layout none;
  // A profile without config.toml passes this check.
  EXPECT_EQ(check_kimi_settings(none.profile), std::nullopt) << "no config.toml passes";
  Layout dangling;
  // A dangling symlink named config.json is still refused, so the link's own presence counts, not
  // whether its target exists.
  fs::create_symlink(dangling.dir.path() / "nowhere", dangling.profile / "config.json");
  EXPECT_EQ(text_or_pass(check_kimi_settings(dangling.profile)), use_toml);
  Layout folder;
  fs::create_directories(folder.profile / "config.json");
  EXPECT_EQ(text_or_pass(check_kimi_settings(folder.profile)), use_toml);
  Layout refused;
  write_file(refused.profile / "config.toml", "[models.k2]\napi_key = \"sk\"\n");
  EXPECT_EQ(text_or_pass(check_kimi_settings(refused.profile)),
            "auth_profile_conflict: remove api_key from Kimi profile settings");
  Layout unreadable;
  // A directory in config.toml's place cannot be read and yields the cannot-inspect refusal.
  fs::create_directories(unreadable.profile / "config.toml");
  EXPECT_EQ(text_or_pass(check_kimi_settings(unreadable.profile)), "auth_profile_conflict: cannot inspect Kimi settings");
}

TEST(AcpProfileChecks, RowsAndTheProjectSettingsHook) {
  // Exactly three provider rows exist, one for each ProfileKind looked up below.
  ASSERT_EQ(profile_providers().size(), 3u);
  const auto& claude = profile_provider(ProfileKind::Claude);
  const auto& codex = profile_provider(ProfileKind::Codex);
  const auto& kimi = profile_provider(ProfileKind::Kimi);
  EXPECT_EQ(claude.status_method, StatusMethod::RunAndRead);
  EXPECT_EQ(codex.login_instructions, R"(codex -c 'cli_auth_credentials_store="file"' login)");
  // The length check pins the exact characters of the quoted login command.
  EXPECT_EQ(codex.login_instructions.size(), 50u);
  ASSERT_TRUE(claude.usage_probe);
  EXPECT_EQ(claude.usage_probe->args.size(), 10u);
  EXPECT_EQ(claude.usage_probe->args.back(), R"({"disableAllHooks":true})");
  // Port 0 lets the system choose a free port; the host keeps the web status server on the
  // loopback address.
  EXPECT_EQ(kimi.status_args, (std::vector<std::string_view>{"web", "--no-open", "--host", "127.0.0.1", "--port", "0"}));
  ASSERT_EQ(kimi.regions.size(), 2u);
  EXPECT_EQ(kimi.regions[0].id, "global");
  EXPECT_EQ(kimi.regions[1].login_instructions, "kimi login --region mainland-cn");
  EXPECT_EQ(kimi.profile_variables, (std::vector<std::string_view>{"KIMI_CODE_HOME", "KIMI_SHARE_DIR"}));

  Layout layout;
  AgentConfig agent;
  // An agent with no auth_profile is not checked at all.
  EXPECT_EQ(check_profile_project_settings(agent, layout.project, layout.root), std::nullopt) << "no profile, no check";
  agent.auth_profile = AuthProfile{.kind = ProfileKind::Codex, .directory = layout.profile.string()};
  EXPECT_EQ(text_or_pass(check_profile_project_settings(agent, layout.project, layout.root)),
            "auth_profile_conflict: missing Codex profile settings");
  // The same empty profile that Codex refused passes for Claude, which needs no file in its
  // profile folder.
  agent.auth_profile->kind = ProfileKind::Claude;
  EXPECT_EQ(check_profile_project_settings(agent, layout.project, layout.root), std::nullopt);
  agent.auth_profile->kind = ProfileKind::Kimi;
  // Only config.json is present for Kimi, and it alone causes the refusal to use config.toml.
  write_file(layout.profile / "config.json", "{}");
  EXPECT_EQ(text_or_pass(check_profile_project_settings(agent, layout.project, layout.root)),
            "auth_profile_conflict: use config.toml for Kimi profiles");
}

}  // namespace
}  // namespace dorv::edge::acp
