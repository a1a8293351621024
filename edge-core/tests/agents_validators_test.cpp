// The readers and validators of the agent-management actions, as tables: working folders,
// parallelism, permission policies, profile ids, the strict profile-operation reader, the
// install request, the profile kinds of configured agents, the adapter's version verdict, and
// the writers of a host's profile answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/catalog/builtin_agents.hpp"
#include "dorv/edge/ws/agents/install.hpp"
#include "dorv/edge/ws/agents/listing.hpp"
#include "dorv/edge/ws/agents/profiles.hpp"
#include "dorv/edge/ws/agents/sessions.hpp"
#include "dorv/edge/ws/agents/settings.hpp"

namespace dorv::edge::ws::agents {
namespace {

namespace fs = std::filesystem;

std::string outcome_text(const Result<std::string>& r) { return r ? "ok:" + *r : "err:" + r.error(); }

// Builds a real directory, a directory symlink to it and a plain file in a temporary folder, so
// validate_agent_cwd's absolute-path check and its is-a-directory check each have something to
// hit. Accepted paths come back exactly as sent: the link is not replaced by its target and a
// trailing slash stays.
TEST(AgentValidators, WorkingFolders) {
  dorv::testing::TempDir dir{"dorv-cwd"};
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The file only has to exist as a regular file, so its row differs from the missing-path row
  // just in whether the path exists and is still refused as not a directory.
  std::ofstream(dir.path() / "file") << "x";
  const std::string root = dir.path().string();
  struct Case {
    std::string cwd;
    std::string expected;
  };
  // Leading white space makes a path relative, so " /tmp" is refused by the absolute-path check,
  // whose message echoes the text with its quotes, before anything is looked up on disk.
  const Case cases[] = {
      {root + "/real", "ok:" + root + "/real"},
      {root + "/link", "ok:" + root + "/link"},  // links are followed
      {root + "/real/", "ok:" + root + "/real/"},  // kept exactly as sent
      {"", "err:cwd must be an absolute path, got ''"},
      {"relative/dir", "err:cwd must be an absolute path, got 'relative/dir'"},
      {" /tmp", "err:cwd must be an absolute path, got ' /tmp'"},
      {root + "/file", "err:cwd '" + root + "/file' is not a directory on this machine"},
      {root + "/missing", "err:cwd '" + root + "/missing' is not a directory on this machine"},
  };
  // The cwd is streamed into the failure message so a failing row names its own input.
  for (const auto& c : cases) EXPECT_EQ(outcome_text(validate_agent_cwd(c.cwd)), c.expected) << c.cwd;

  // The request member: absent/null/blank are "none", other kinds the path error.
  struct Member {
    Json request;
    std::string expected;  // "none", "ok:…", or "err:{code}:{text}"
  };
  // read_cwd_member returns two layers: an outer error carrying a code and message, and an inner
  // optional that is empty when the member is absent, null or white space only. A non-string kind
  // fails with the generic path message, while a string that fails is reported with
  // validate_agent_cwd's own text under the acp_cwd_invalid code.
  const Member members[] = {
      {Json::object(), "none"},
      {Json{{"cwd", nullptr}}, "none"},
      {Json{{"cwd", " \t "}}, "none"},
      {Json{{"cwd", root + "/real"}}, "ok:" + root + "/real"},
      {Json{{"cwd", 5}}, "err:acp_cwd_invalid:cwd must be a path"},
      {Json{{"cwd", Json::array()}}, "err:acp_cwd_invalid:cwd must be a path"},
      {Json{{"cwd", "x"}}, "err:acp_cwd_invalid:cwd must be an absolute path, got 'x'"},
  };
  for (const auto& m : members) {
    auto read = read_cwd_member(m.request);
    // The error layer is checked first, then whether a path was present, giving one comparable
    // string per row.
    std::string got = !read ? "err:" + std::string(read.error().code) + ":" + read.error().message
                            : (*read ? "ok:" + **read : "none");
    EXPECT_EQ(got, m.expected) << m.request;
  }
}

TEST(AgentValidators, Parallelism) {
  struct Case {
    const char* value;
    std::string expected;
  };
  // validate_parallelism takes a JSON value, not text, so each row is parsed first: "\"4\"" is a
  // JSON string and "4.0" a float, and both are refused as not whole numbers, as are true, null
  // and -1. Whole numbers outside 1..32 get the range message with the number echoed; the largest
  // value shown that still parses gets that range message, while one more is refused as not a
  // whole number.
  const Case cases[] = {
      {"1", "ok:1"},
      {"32", "ok:32"},
      {"16", "ok:16"},
      {"0", "err:parallelism must be between 1 and 32, got 0"},
      {"33", "err:parallelism must be between 1 and 32, got 33"},
      {"4294967295", "err:parallelism must be between 1 and 32, got 4294967295"},
      {"4294967296", "err:parallelism must be a whole number"},
      {"-1", "err:parallelism must be a whole number"},
      {"4.0", "err:parallelism must be a whole number"},
      {"\"4\"", "err:parallelism must be a whole number"},
      {"true", "err:parallelism must be a whole number"},
      {"null", "err:parallelism must be a whole number"},
  };
  for (const auto& c : cases) {
    // Json::parse turns each row's text into the value the validator sees.
    auto got = validate_parallelism(Json::parse(c.value));
    EXPECT_EQ(got ? "ok:" + std::to_string(*got) : "err:" + got.error(), c.expected) << c.value;
  }
}

TEST(AgentValidators, PermissionPolicies) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // validate_permission_policy trims white space, Unicode spaces included, ignores case and maps
  // "reject" onto deny. The error echoes the trimmed, lower-cased text, as the "  Sometimes " row
  // shows, and an inner space is kept and makes the word unknown.
  const Case cases[] = {
      {"deny", "deny"},
      {"reject", "deny"},
      {"allow", "allow"},
      {"ask", "ask"},
      {" Allow ", "allow"},
      {"DENY", "deny"},
      {"\u00a0ask\u2003", "ask"},  // Unicode white space is trimmed too
      {"", "err:unknown permission policy '' (expected deny | allow | ask)"},
      {"  Sometimes ", "err:unknown permission policy 'sometimes' (expected deny | allow | ask)"},
      {"al low", "err:unknown permission policy 'al low' (expected deny | allow | ask)"},
  };
  for (const auto& c : cases) {
    auto got = validate_permission_policy(c.text);
    // permission_policy_name gives the canonical word, so aliases and case variants all print as
    // deny, allow or ask.
    EXPECT_EQ(got ? std::string(acp::permission_policy_name(*got)) : "err:" + got.error(), c.expected) << c.text;
  }
  // canonical_permission is the narrower reader: no value means deny, and an unknown word gives
  // nullopt rather than an error text.
  EXPECT_EQ(canonical_permission(std::nullopt), "deny");
  EXPECT_EQ(canonical_permission(std::string("nope")), std::nullopt);
}

TEST(AgentValidators, ProfileIds) {
  const std::string rule(kProfileIdRule);
  struct Case {
    std::string id;
    bool valid;
  };
  // Every refused id gets the same message, kProfileIdRule, whatever broke it. The rows bound the
  // rule: one to 64 characters, a letter or digit first, then letters, digits, '-' or '_'; an
  // empty id, 65 characters, a leading '-' or '_', a space, a dot, a slash and a non-ASCII letter
  // all fail.
  const Case cases[] = {
      {"a", true},       {"work-1", true},          {"0_x", true},         {std::string(64, 'z'), true},
      {"", false},       {std::string(65, 'z'), false}, {"-x", false},     {"_x", false},
      {"a b", false},    {"a.b", false},            {"é", false},          {"a/b", false},
  };
  for (const auto& c : cases) {
    auto got = validate_profile_id(c.id);
    EXPECT_EQ(got.has_value(), c.valid) << c.id;
    // The error text is only checked on refusal, since an accepted id has none.
    if (!got) {
      EXPECT_EQ(got.error(), rule);
    }
  }
}

TEST(AgentValidators, AgentEditsNameOnlyWhatChanges) {
  dorv::testing::TempDir dir{"dorv-edit"};
  const std::string root = dir.path().string();
  struct Case {
    Json request;
    std::string expected;  // the changes as compact JSON, or "{code}: {text}"
  };
  // read_agent_edit returns only the members the request names, and a null or blank value stays as
  // an explicit null, so {"cwd":"   "} becomes {"cwd":null}. Members it doesn't edit, such as
  // agent and name, don't count, so a request naming none of the four fails with acp_edit_empty.
  // Unlike validate_permission_policy, only the exact lower-case words pass here: "Deny", " ask"
  // and the "reject" alias are refused. Profile ids get a fixed "invalid auth_profile_id" text,
  // not the rule.
  const Case cases[] = {
      {Json{{"cwd", "   "}}, R"({"cwd":null})"},
      {Json{{"cwd", root}, {"parallelism", 1}}, R"({"cwd":")" + root + R"(","parallelism":1})"},
      {Json{{"parallelism", nullptr}, {"permission", nullptr}}, R"({"parallelism":null,"permission":null})"},
      {Json{{"auth_profile_id", "work"}, {"permission", "ask"}}, R"({"auth_profile_id":"work","permission":"ask"})"},
      {Json{{"auth_profile_id", nullptr}}, R"({"auth_profile_id":null})"},
      {Json::object(), "acp_edit_empty: nothing to change: name cwd, parallelism, permission or auth_profile_id"},
      {Json{{"agent", "a"}, {"name", "x"}}, "acp_edit_empty: nothing to change: name cwd, parallelism, permission or auth_profile_id"},
      {Json{{"parallelism", 0}}, "acp_parallelism_invalid: parallelism must be between 1 and 32, got 0"},
      {Json{{"parallelism", 33}}, "acp_parallelism_invalid: parallelism must be between 1 and 32, got 33"},
      {Json{{"parallelism", 4.0}}, "acp_parallelism_invalid: parallelism must be a whole number"},
      {Json{{"permission", "Deny"}}, "acp_permission_invalid: permission must be deny, ask, allow or null (deny)"},
      {Json{{"permission", "reject"}}, "acp_permission_invalid: permission must be deny, ask, allow or null (deny)"},
      {Json{{"permission", " ask"}}, "acp_permission_invalid: permission must be deny, ask, allow or null (deny)"},
      {Json{{"auth_profile_id", "-x"}}, "auth_profile_invalid: invalid auth_profile_id"},
      {Json{{"auth_profile_id", std::string(65, 'a')}}, "auth_profile_invalid: invalid auth_profile_id"},
      {Json{{"auth_profile_id", 7}}, "auth_profile_invalid: invalid auth_profile_id"},
      {Json{{"cwd", 3}, {"parallelism", 0}}, "acp_cwd_invalid: cwd must be a path"},  // the first check wins
      {Json{{"parallelism", 0}, {"permission", "x"}}, "acp_parallelism_invalid: parallelism must be between 1 and 32, got 0"},
  };
  for (const auto& c : cases) {
    // Checks run in a fixed order and the first failure wins: cwd before parallelism, parallelism
    // before permission, as the last two rows show.
    auto got = read_agent_edit(c.request);
    EXPECT_EQ(got ? to_compact(*got) : std::string(got.error().code) + ": " + got.error().message, c.expected)
        << c.request;
  }
}

TEST(AgentValidators, TheStrictProfileRequestReader) {
  struct Case {
    const char* request;
    const char* canonical;  // null: refused
  };
  // read_profile_request accepts six exact, lower-case operation names, each with its own members.
  // list silently drops an id it doesn't use, yet remove and check refuse any extra member, rename
  // needs both id and name, and add needs a known lower-case provider with optional name, region
  // and id, a null name counting as absent and an agents member refused. The canonical column is
  // profile_request_json's rewrite, whose order for add is operation, provider, name, region, id,
  // not the order sent.
  const Case cases[] = {
      {R"({"operation":"list"})", R"({"operation":"list"})"},
      {R"({"operation":"list","id":"x"})", R"({"operation":"list"})"},
      {R"({"operation":"add","provider":"claude"})", R"({"operation":"add","provider":"claude"})"},
      {R"({"operation":"add","id":"w","region":"eu","name":"Work","provider":"kimi"})",
       R"({"operation":"add","provider":"kimi","name":"Work","region":"eu","id":"w"})"},
      {R"({"operation":"add","provider":"codex","name":null})", R"({"operation":"add","provider":"codex"})"},
      {R"({"operation":"rename","id":"w","name":"New"})", R"({"operation":"rename","id":"w","name":"New"})"},
      {R"({"operation":"remove","id":"w"})", R"({"operation":"remove","id":"w"})"},
      {R"({"operation":"check","id":"w"})", R"({"operation":"check","id":"w"})"},
      {R"({"operation":"login_instructions","id":"w"})", R"({"operation":"login_instructions","id":"w"})"},
      {R"(null)", nullptr},
      {R"([])", nullptr},
      {R"("list")", nullptr},
      {R"({})", nullptr},
      {R"({"operation":"lsit"})", nullptr},
      {R"({"operation":"LIST"})", nullptr},
      {R"({"operation":3})", nullptr},
      {R"({"operation":"remove"})", nullptr},
      {R"({"operation":"remove","id":null})", nullptr},
      {R"({"operation":"remove","id":5})", nullptr},
      {R"({"operation":"remove","id":"w","name":"x"})", nullptr},
      {R"({"operation":"check","id":"w","extra":true})", nullptr},
      {R"({"operation":"rename","id":"w"})", nullptr},
      {R"({"operation":"rename","name":"n"})", nullptr},
      {R"({"operation":"add"})", nullptr},
      {R"({"operation":"add","provider":"gemini"})", nullptr},
      {R"({"operation":"add","provider":"Claude"})", nullptr},
      {R"({"operation":"add","provider":"claude","name":7})", nullptr},
      {R"({"operation":"add","provider":"claude","agents":[]})", nullptr},
  };
  for (const auto& c : cases) {
    auto got = read_profile_request(Json::parse(c.request));
    // Refused rows only check that reading failed, not the error text.
    if (!c.canonical) {
      EXPECT_FALSE(got) << c.request;
      continue;
    }
    // ASSERT stops the test so *got is never read from a failed result.
    ASSERT_TRUE(got) << c.request << ": " << got.error();
    EXPECT_EQ(to_compact(profile_request_json(*got)), c.canonical) << c.request;
  }
}

TEST(AgentValidators, SessionOpenAndSettingReaders) {
  struct OpenCase {
    const char* request;
    const char* expected;  // the error, or "ok"
  };
  // read_session_open_request treats null like absent for all five members and stops at the first
  // bad one, so {"cwd":5,"instructions":7} reports only the cwd error. The entries of mcp_servers
  // are not inspected: any array passes, even one holding 1, "x" and {}.
  const OpenCase opens[] = {
      {R"({})", "ok"},
      {R"({"cwd":null,"additional_directories":null,"mcp_servers":null,"instructions":null,"purpose":null})", "ok"},
      {R"({"cwd":5,"instructions":7})", "cwd must be a path"},
      {R"({"additional_directories":"/tmp"})", "additional_directories must be an array of paths"},
      {R"({"additional_directories":["/tmp",3]})", "additional_directories must be paths"},
      {R"({"mcp_servers":{}})", "mcp_servers must be an array"},
      {R"({"mcp_servers":[1,"x",{}]})", "ok"},
      {R"({"instructions":7})", "instructions must be text"},
      {R"({"purpose":[]})", "purpose must be text"},
  };
  for (const auto& c : opens) {
    auto got = read_session_open_request(Json::parse(c.request));
    EXPECT_EQ(got ? std::string("ok") : got.error(), c.expected) << c.request;
  }
  // A white-space-only purpose becomes nullopt, but any other purpose keeps its surrounding spaces
  // untrimmed.
  EXPECT_EQ(read_session_open_request(Json{{"purpose", " \t\n"}})->purpose, std::nullopt);
  EXPECT_EQ(read_session_open_request(Json{{"purpose", "  review  "}})->purpose, "  review  ");
  // The servers come back as the array's elements in order.
  EXPECT_EQ(read_session_open_request(Json{{"mcp_servers", Json::array({1, "x"})}})->mcp_servers,
            (std::vector<Json>{1, "x"}));

  struct SetCase {
    const char* request;
    const char* expected;  // "mode:{id}", "option:{id}:{value}" or the error
  };
  // read_config_setting picks the mode when mode_id is a string, even if config_id is also
  // present. For an option, a bare string is wrapped as {"value":…}, a bool as
  // {"type":"boolean","value":…}, and an object passes unchanged if it has a value member, even a
  // null one. Numbers, objects without value and a missing value all give the "no usable value"
  // error naming the id; a non-string mode_id or config_id counts as missing.
  const SetCase sets[] = {
      {R"({"mode_id":"plan","config_id":"model","value":"large"})", "mode:plan"},
      {R"({"config_id":"model","value":"large"})", R"(option:model:{"value":"large"})"},
      {R"({"config_id":"fast","value":true})", R"(option:fast:{"type":"boolean","value":true})"},
      {R"({"config_id":"fast","value":false})", R"(option:fast:{"type":"boolean","value":false})"},
      {R"({"config_id":"x","value":{"value":1,"other":"kept"}})", R"(option:x:{"value":1,"other":"kept"})"},
      {R"({"config_id":"x","value":{"value":null}})", R"(option:x:{"value":null})"},
      {R"({"config_id":"x","value":3})", "no usable value for config option 'x'"},
      {R"({"config_id":"x","value":{"v":3}})", "no usable value for config option 'x'"},
      {R"({"config_id":"x"})", "no usable value for config option 'x'"},
      {R"({"mode_id":3})", "neither config_id nor mode_id in the request"},
      {R"({"mode_id":null,"config_id":5,"value":"v"})", "neither config_id nor mode_id in the request"},
      {R"({})", "neither config_id nor mode_id in the request"},
  };
  for (const auto& c : sets) {
    auto got = read_config_setting(Json::parse(c.request));
    // Errors print as their text, modes as "mode:" plus id, options as id plus the compact value.
    std::string text = !got ? got.error()
                            : got->kind == acp::SessionSetting::Kind::Mode ? "mode:" + got->id
                                                                           : "option:" + got->id + ":" + to_compact(got->value);
    EXPECT_EQ(text, c.expected) << c.request;
  }
}

TEST(AgentValidators, InstallRequestsInTheirCheckOrder) {
  dorv::testing::TempDir dir{"dorv-install"};
  std::string all_ids;
  // Joins every built-in id in catalog order with ", ", which is how the unknown-id message lists
  // them.
  for (const auto& row : acp::builtin_agents()) all_ids += (all_ids.empty() ? "" : ", ") + std::string(row.id);
  // The removed id's expected text reuses the catalog's own reason rather than copying it into the
  // row.
  const std::string minion = std::string(*acp::excluded_agent_reason("minion-code"));
  struct Case {
    Json request;
    std::string expected;  // "{code}: {text}" or "ok"
  };
  // read_install_request checks catalog_id first: missing or non-string is acp_catalog_missing, an
  // unknown one lists the whole catalog, and ids are case-sensitive, so "Claude" is unknown. A bad
  // catalog id hides every later error, as the cwd 5 row shows. Then come instance_id,
  // auth_profile_id, cwd and parallelism in that order; non-string ids get a fixed text, strings
  // breaking the id rule get kProfileIdRule, and null counts as absent for each.
  const Case cases[] = {
      {Json::object(), "acp_catalog_missing: no catalog_id in the request"},
      {Json{{"catalog_id", 5}}, "acp_catalog_missing: no catalog_id in the request"},
      {Json{{"catalog_id", "Claude"}}, "acp_catalog_unknown: 'Claude' is not in this node's catalog (" + all_ids + ")"},
      {Json{{"catalog_id", "nope"}, {"cwd", 5}}, "acp_catalog_unknown: 'nope' is not in this node's catalog (" + all_ids + ")"},
      {Json{{"catalog_id", "minion-code"}}, "acp_catalog_unknown: 'minion-code' is no longer in this node's catalog — " + minion},
      {Json{{"catalog_id", "claude"}, {"instance_id", 7}}, "acp_instance_invalid: invalid instance_id"},
      {Json{{"catalog_id", "claude"}, {"instance_id", "-a"}}, "acp_instance_invalid: " + std::string(kProfileIdRule)},
      {Json{{"catalog_id", "claude"}, {"auth_profile_id", true}}, "auth_profile_invalid: invalid auth_profile_id"},
      {Json{{"catalog_id", "claude"}, {"auth_profile_id", "a b"}}, "auth_profile_invalid: " + std::string(kProfileIdRule)},
      {Json{{"catalog_id", "claude"}, {"cwd", 5}}, "acp_cwd_invalid: cwd must be a path"},
      {Json{{"catalog_id", "claude"}, {"cwd", "rel"}}, "acp_cwd_invalid: cwd must be an absolute path, got 'rel'"},
      {Json{{"catalog_id", "claude"}, {"parallelism", 33}}, "acp_parallelism_invalid: parallelism must be between 1 and 32, got 33"},
      {Json{{"catalog_id", "claude"}, {"parallelism", "2"}}, "acp_parallelism_invalid: parallelism must be a whole number"},
      {Json{{"catalog_id", "claude"}, {"instance_id", nullptr}, {"auth_profile_id", nullptr}, {"cwd", nullptr},
            {"parallelism", nullptr}},
       "ok"},
      {Json{{"catalog_id", "kimi"}, {"instance_id", "second"}, {"cwd", dir.path().string()}, {"parallelism", 32}}, "ok"},
  };
  for (const auto& c : cases) {
    auto got = read_install_request(c.request);
    EXPECT_EQ(got ? std::string("ok") : std::string(got.error().code) + ": " + got.error().message, c.expected)
        << c.request;
  }
  // Members not in the request take defaults: enabled and pin are true and permission is deny.
  auto full = read_install_request(
      Json{{"catalog_id", "kimi"}, {"instance_id", "second"}, {"auth_profile_id", "work"}, {"parallelism", 3}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->catalog_id, "kimi");
  EXPECT_EQ(full->instance_id, "second");
  EXPECT_EQ(full->auth_profile_id, "work");
  // The 3u literal matches parallelism's unsigned type.
  EXPECT_EQ(full->parallelism, 3u);
  EXPECT_TRUE(full->enabled);
  EXPECT_TRUE(full->pin);
  EXPECT_EQ(full->permission, acp::PermissionPolicy::Deny);
}

TEST(AgentValidators, TheGeminiReasonKeepsItsPointsInOrder) {
  // The refusal text for this retired id must contain each fragment below, each found after the
  // end of the one before, so reordering its sentences fails the test even when every fragment is
  // still present.
  const std::string text = unknown_catalog_id_text("gemini");
  const std::string_view points[] = {
      "'gemini' is no longer in this node's catalog — retired on 2026-06-18",
      "Gemini CLI stopped serving Google AI Pro, Ultra and free Code Assist accounts",
      "Antigravity CLI (the `agy` command, https://",
      "no `--acp` flag, no `acp` subcommand",
      "(https://",
      "is open and unanswered",
      "`antigravity-cli` installs a command called `kirox`",
      "`antigravity` describes itself as a placeholder",
      "`agy` ships no executable at all",
      "Community bridges that wrap `agy` over a pty exist but are not listed",
      "outside the ACP registry",
      "terms-of-service question with account suspension at stake",
      "Code Assist Standard or Enterprise license still serves the old CLI indefinitely",
      "`acp add --id gemini --command npx --arg -y --arg @google/gemini-cli --arg --acp`",
  };
  std::size_t at = 0;
  for (auto point : points) {
    // Searching from the end of the last match keeps fragments in order and stops one match from
    // counting twice.
    auto found = text.find(point, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << point;
    at = found + point.size();
  }
  // The text must end with exactly this sentence, with nothing trailing.
  EXPECT_TRUE(text.ends_with("Re-add once `agy` speaks ACP itself")) << text;
}

TEST(AgentValidators, ProfileKindsOfConfiguredAgents) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    const char* kind;  // null: none
  };
  // recognised_profile_kind matches either a launcher running a package or an adapter command run
  // directly. For npx, bunx and pnpx, bare or as a path, a flag such as -y is passed over, and the
  // package must be the exact name in the @agentclientprotocol scope, with an optional @version;
  // node, another scope or a longer name gives none. A direct command matches by file name with
  // its extension dropped, and kimi only counts when "acp" is its first argument.
  const Case cases[] = {
      {"npx", {"-y", "@agentclientprotocol/claude-agent-acp@0.5.0"}, "claude"},
      {"/usr/bin/npx", {"@agentclientprotocol/claude-agent-acp"}, "claude"},
      {"bunx", {"@agentclientprotocol/codex-acp@1.0"}, "codex"},
      {"pnpx", {"@agentclientprotocol/codex-acp-extra"}, nullptr},
      {"/opt/bin/codex-acp.exe", {}, "codex"},
      {"claude-agent-acp", {}, "claude"},
      {"kimi", {"acp", "--verbose"}, "kimi"},
      {"kimi", {}, nullptr},
      {"kimi", {"--verbose", "acp"}, nullptr},
      {"node", {"@agentclientprotocol/claude-agent-acp"}, nullptr},
      {"npx", {"@zed-industries/codex-acp@1.0"}, nullptr},
      {"/bin/.codex-acp", {}, nullptr},  // a leading dot is no extension
  };
  for (const auto& c : cases) {
    auto kind = recognised_profile_kind(c.command, c.args);
    // A null kind and an unrecognised command both print as "none", so the two compare equal.
    EXPECT_EQ(kind ? std::string(acp::profile_kind_name(*kind)) : "none", c.kind ? c.kind : "none") << c.command;
  }
}

TEST(AgentValidators, TheCodexAdapterVerdict) {
  const acp::BuiltinAgent* codex = acp::builtin_agent_by_id("codex");
  const acp::BuiltinAgent* claude = acp::builtin_agent_by_id("claude");
  ASSERT_TRUE(codex && claude);
  struct Case {
    const acp::BuiltinAgent* row;
    const char* version;
    const char* expected;  // min_version,obsolete
  };
  // agent_descriptor sets min_version and obsolete from the adapter row and its version. For the
  // codex row, versions compare part by part as numbers: 1.9.9 is below 1.10.0, so min_version
  // "1.10.0" and obsolete true, though it sorts after it as text. "1.10" is treated as not below,
  // and other rows such as claude never trigger it. With no adapter, obsolete and version are
  // null.
  const Case cases[] = {
      {codex, "1.9.9", R"("1.10.0",true)"}, {codex, "0.5", R"("1.10.0",true)"},
      {codex, "1.10.0", "null,false"},     {codex, "1.10", "null,false"},
      {codex, "2.0.0", "null,false"},      {claude, "0.1.0", "null,false"},
      {nullptr, nullptr, "null,null"},
  };
  for (const auto& c : cases) {
    AgentListRecord record;
    record.id = "x";
    record.name = "x";
    // Only rows with a builtin get an adapter; the last row leaves it unset to cover that branch.
    if (c.row) record.adapter = acp::SelectedBuiltinAgent{c.row, c.version};
    Json out = agent_descriptor(record, "ready", nullptr, {});
    EXPECT_EQ(to_compact(out["min_version"]) + "," + to_compact(out["obsolete"]), c.expected)
        << (c.version ? c.version : "none");
    if (!c.row) {
      EXPECT_EQ(out["version"], nullptr);
    }
  }
}

TEST(AgentValidators, HostProfileAnswersAreWrittenInTheirOrder) {
  struct Case {
    const char* answer;
    const char* written;  // null: refused as no answer
  };
  // read_profile_answer accepts exactly one known member; two members, as with profiles plus
  // removed, are refused. Each answer is rewritten in a fixed member order with absent fields
  // filled: agents becomes [], and status gains null email, organization and plan. Limits, credits
  // and balance are kept only when sent. An unknown provider, a non-bool removed, a limit state
  // such as "red" and a shell other than posix or powershell are all refused.
  const Case cases[] = {
      {R"({"profiles":[{"agents":["a"],"provider":"codex","name":"Work","id":"w","region":"eu"},{"id":"p","name":"P","provider":"kimi"}]})",
       R"(profiles:[{"id":"w","name":"Work","provider":"codex","region":"eu","agents":["a"]},{"id":"p","name":"P","provider":"kimi","agents":[]}])"},
      {R"({"profile":{"id":"w","name":"W","provider":"claude","agents":[]}})",
       R"(profile:{"id":"w","name":"W","provider":"claude","agents":[]})"},
      {R"({"removed":true})", "removed:true"},
      {R"({"status":{"plan":null,"state":"authenticated","email":"a@b.c"}})",
       R"(status:{"state":"authenticated","email":"a@b.c","organization":null,"plan":null})"},
      {R"({"status":{"state":"ok","limits":[{"state":"warning","label":"5-hour","id":"five_hour"},{"id":"w","label":"weekly","used_percent":12.5,"resets_at_ms":5,"duration_mins":10080,"state":"blocked"}],"credits":{"unlimited":false,"has_credits":true},"limits_source":"probe","observed_at_ms":42}})",
       R"(status:{"state":"ok","email":null,"organization":null,"plan":null,"limits":[{"id":"five_hour","label":"5-hour","state":"warning"},{"id":"w","label":"weekly","used_percent":12.5,"resets_at_ms":5,"duration_mins":10080,"state":"blocked"}],"credits":{"has_credits":true,"unlimited":false},"observed_at_ms":42,"limits_source":"probe"})"},
      {R"({"status":{"state":"ok","limits":[],"credits":{"has_credits":false,"unlimited":true,"balance":"3.10"},"observed_at_ms":1,"limits_source":"notice"}})",
       R"(status:{"state":"ok","email":null,"organization":null,"plan":null,"limits":[],"credits":{"has_credits":false,"unlimited":true,"balance":"3.10"},"observed_at_ms":1,"limits_source":"notice"})"},
      {R"({"instructions":{"command":"claude login","shell":"posix","provider":"claude","profile_id":"w"}})",
       R"(instructions:{"profile_id":"w","provider":"claude","shell":"posix","command":"claude login"})"},
      {R"({"instructions":{"profile_id":"w","provider":"codex","shell":"powershell","command":"codex login"}})",
       R"(instructions:{"profile_id":"w","provider":"codex","shell":"powershell","command":"codex login"})"},
      {R"({})", nullptr},
      {R"([])", nullptr},
      {R"({"profiles":[],"removed":true})", nullptr},
      {R"({"profile":{"id":"w","name":"W","provider":"gemini","agents":[]}})", nullptr},
      {R"({"removed":"yes"})", nullptr},
      {R"({"status":{"state":"ok","limits":[{"id":"x","label":"y","state":"red"}],"observed_at_ms":1,"limits_source":"p"}})", nullptr},
      {R"({"instructions":{"profile_id":"w","provider":"codex","shell":"cmd","command":"x"}})", nullptr},
      {R"({"other":1})", nullptr},
  };
  for (const auto& c : cases) {
    auto got = read_profile_answer(Json::parse(c.answer));
    if (!c.written) {
      ASSERT_FALSE(got) << c.answer;
      // Every refusal carries the same kNoProfileAnswer text, whatever member was wrong.
      EXPECT_EQ(got.error(), kNoProfileAnswer);
      continue;
    }
    ASSERT_TRUE(got) << c.answer;
    // first is the answer's member name and second its rewritten value.
    EXPECT_EQ(got->first + ":" + to_compact(got->second), c.written);
  }
}

}  // namespace
}  // namespace dorv::edge::ws::agents
