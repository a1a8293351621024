// The adapter identity and the pure helpers it stands on: pinned package arguments, provider
// variables and the reserved names of each profile kind at their prefix boundaries, the split
// at the last space, and the canonical JSON whose digest is the identity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/edge/acp/agent/identity.hpp"
#include "dorv/edge/acp/catalog/pinned_packages.hpp"
#include "dorv/edge/acp/profile/provider_variables.hpp"

namespace dorv::edge::acp {
namespace {

using Args = std::vector<std::string>;

TEST(PinnedPackageArg, Table) {
  struct Case {
    Args args;
    std::optional<std::string> row;  // none: no match
    std::string version;
    std::string separator;
    // The index is compared only when a row matches, so no-match cases leave it at zero.
    std::size_t index = 0;
  };
  // Only the first separator after the package name is consumed, so "@qwen-code/qwen-code@@1"
  // gives the version "@1". An empty argument list matches nothing.
  const Case cases[] = {
      {{"-y", "@agentclientprotocol/claude-agent-acp@1.2.3"}, "claude", "1.2.3", "@", 1},
      {{"fast-agent-acp==0.3.1", "-x"}, "fast-agent", "0.3.1", "==", 0},
      {{"gptme-acp@2.0"}, "gptme", "2.0", "@", 0},
      // The bare package, or a separator alone, yields nothing for that argument; a later one can.
      {{"-y", "@agentclientprotocol/codex-acp", "@agentclientprotocol/codex-acp@"}, std::nullopt},
      {{"cline==", "@agentclientprotocol/codex-acp@0.4.1"}, "codex", "0.4.1", "@", 1},
      // A package followed by a letter is not that row; a longer package can still match.
      {{"pi-acpx@1.0"}, std::nullopt},
      {{"droidx@1.0"}, std::nullopt},
      // Command rows never match, whatever follows their command.
      {{"kimi@1.0", "cursor-agent==2", "goose@1"}, std::nullopt},
      {{"-y", "cline@3.1.0", "--acp"}, "cline", "3.1.0", "@", 1},
      {{"-y", "@qwen-code/qwen-code@@1"}, "qwen-code", "@1", "@", 1},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_pinned_package_arg(c.args);
    auto selected = select_builtin_agents(c.args);
    // PrintToString names the failing case's arguments, since the cases carry no names of their
    // own.
    ASSERT_EQ(found.has_value(), c.row.has_value()) << ::testing::PrintToString(c.args);
    ASSERT_EQ(selected.has_value(), c.row.has_value());
    if (!found) continue;
    EXPECT_EQ(found->row->id, *c.row);
    // The reported package is the row's bare package, without the separator or the version.
    EXPECT_EQ(found->package, found->row->package);
    EXPECT_EQ(found->version, c.version);
    EXPECT_EQ(found->separator, c.separator);
    EXPECT_EQ(found->index, c.index);
    // The whole argument list comes back unchanged, not just the matching argument.
    EXPECT_EQ(found->arguments, c.args);
    EXPECT_EQ(selected->row, found->row);
    EXPECT_EQ(selected->version, c.version);
  }
}

// Names are case-sensitive ("aws_region" is not a provider variable), and each prefix includes its
// trailing underscore. "AWS" fails but "AWS_" passes, and "CLAUDE_CODE_OAUTH" fails while
// "CLAUDE_CODE_OAUTH_" passes. A name reserved by a profile kind also counts as a provider
// variable. A name can be a provider variable without being reserved, as "OPENAI_AUTH" and
// "KIMI_MODEL" show.
TEST(ProviderVariables, PrefixesAndReservedNames) {
  struct Case {
    std::string_view name;
    bool provider, claude, codex, kimi;
  };
  const Case cases[] = {
      {"AWS_REGION", true, false, false, false},
      {"aws_region", false, false, false, false},
      {"AWS", false, false, false, false},
      {"AWS_", true, false, false, false},
      {"ANTHROPIC_API_KEY", true, true, false, false},
      {"ANTHROPIC_MODEL", true, false, false, false},
      {"CLAUDE_CONFIG_DIR", true, true, false, false},  // no provider prefix: reserved by claude
      {"CLAUDE_CODE_OAUTH_", true, true, false, false},
      {"CLAUDE_CODE_OAUTH", false, false, false, false},
      {"CLAUDE_CODE_OAUTH_TOKEN", true, true, false, false},
      {"CLAUDE_CODE_API_KEY_HELPER_TTL_MS", true, true, false, false},
      {"CLAUDE_CODE_USE_X", true, false, false, false},
      {"MODEL_PROVIDER", true, false, true, false},
      {"DEFAULT_AUTH_REQUEST", true, false, true, false},
      {"CODEX_AUTH_", true, false, true, false},
      {"OPENAI_AUTH_", true, false, true, false},
      {"OPENAI_AUTH", true, false, false, false},
      {"OPENAI_ORG_ID", true, false, true, false},
      {"KIMI_MODEL_", true, false, false, true},
      {"KIMI_MODEL", true, false, false, false},
      {"KIMI_CODE_OAUTH_", true, false, false, true},  // 16 bytes
      {"KIMI_CODE_OAUTH", true, false, false, false},
      {"KIMI_CODE_HOME", true, false, false, true},
      {"KIMI_API", true, false, false, false},
      {"PATH", false, false, false, false},
      {"HOME", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_provider_variable(c.name), c.provider) << c.name;
    EXPECT_EQ(claude_reserved_env_name(c.name), c.claude) << c.name;
    EXPECT_EQ(codex_reserved_env_name(c.name), c.codex) << c.name;
    EXPECT_EQ(kimi_reserved_env_name(c.name), c.kimi) << c.name;
  }
  // The count of prefixes is pinned here, so adding or removing a prefix means updating this
  // number and the table above.
  EXPECT_EQ(provider_prefixes().size(), 12u);
  // These names are the text written under "provider" in the canonical JSON, as in
  // kClaudeCanonical and the Kimi case below.
  EXPECT_EQ(profile_kind_name(ProfileKind::Claude), "claude");
  EXPECT_EQ(profile_kind_name(ProfileKind::Codex), "codex");
  EXPECT_EQ(profile_kind_name(ProfileKind::Kimi), "kimi");
}

// Only a space splits; a tab does not. A trailing space gives an empty second part, not nullopt,
// so an empty version stays distinct from no version at all.
TEST(SplitAtLastSpace, Table) {
  using Split = std::pair<std::string_view, std::optional<std::string_view>>;
  EXPECT_EQ(split_at_last_space("@scope/pkg 1.2.3"), (Split{"@scope/pkg", "1.2.3"}));
  EXPECT_EQ(split_at_last_space("a b c"), (Split{"a b", "c"}));
  EXPECT_EQ(split_at_last_space("nospace"), (Split{"nospace", std::nullopt}));
  EXPECT_EQ(split_at_last_space("tab\tsep"), (Split{"tab\tsep", std::nullopt}));
  EXPECT_EQ(split_at_last_space("trailing "), (Split{"trailing", ""}));
  EXPECT_EQ(split_at_last_space(""), (Split{"", std::nullopt}));
}

// Mixes provider variables with a plain one (PATH) and pins the adapter in argument 1. The
// canonical JSON drops PATH and strips the "@0.7.1" pin.
AgentConfig claude_config() {
  AgentConfig config;
  config.command = "npx";
  config.args = {"-y", "@agentclientprotocol/claude-agent-acp@0.7.1", "--verbose"};
  config.env = {{"ANTHROPIC_API_KEY", "k1"}, {"AWS_REGION", "eu-west-1"}, {"PATH", "/usr/bin"}};
  config.auth_profile_id = "team";
  config.auth_profile = AuthProfile{ProfileKind::Claude, std::nullopt, "/home/u/.profiles/team"};
  config.cwd = "/work/project";
  config.permission = PermissionPolicy::Deny;
  return config;
}

// The expected bytes for claude_config with the label used below. Keys come in a fixed order, and
// args keep the bare package in place of the pinned one. The adapter is the label's part before
// its last space. SameInAnotherProcess hashes this same text, so the two tests must change
// together.
constexpr std::string_view kClaudeCanonical =
    R"({"command":"npx","args":["-y","@agentclientprotocol/claude-agent-acp","--verbose"],)"
    R"("environment":{"ANTHROPIC_API_KEY":"k1","AWS_REGION":"eu-west-1"},"profile_id":"team",)"
    R"("profile":{"provider":"claude","region":null,"directory":"/home/u/.profiles/team"},)"
    R"("cwd":"/work/project","permission":"deny","adapter":"@agentclientprotocol/claude-agent-acp"})";

TEST(AdapterIdentity, CanonicalJson) {
  const std::optional<std::string> label = "@agentclientprotocol/claude-agent-acp 0.7.1";
  // Only the package part of the label enters the JSON, which is why a version bump that changes
  // only the label keeps the identity.
  EXPECT_EQ(adapter_identity_json(claude_config(), label), kClaudeCanonical);

  // With no environment, profile or label, the JSON writes {} and null rather than leaving the
  // keys out. The "==0.3.1" pin is stripped the same way as "@".
  AgentConfig bare;
  bare.command = "uvx";
  bare.args = {"fast-agent-acp==0.3.1", "-x"};
  bare.cwd = "/w";
  bare.permission = PermissionPolicy::Allow;
  EXPECT_EQ(adapter_identity_json(bare, std::nullopt),
            R"({"command":"uvx","args":["fast-agent-acp","-x"],"environment":{},"profile_id":null,"profile":null,)"
            R"("cwd":"/w","permission":"allow","adapter":null})");

  // Escaping: quote, backslash, the five short escapes, other controls as \u00xx in lower case;
  // the solidus, DEL and non-ASCII stay as they are.
  AgentConfig odd;
  // The explicit length of 16 is the byte count, with each escape counting as one byte.
  odd.command = std::string("a\"b\\c\b\f\n\r\t\x01\x1f/\x7f\xC3\xA9", 16);
  odd.cwd = "k";
  // A Kimi profile with a region writes the region as a string, where the Claude fixture's nullopt
  // gives null. The permission is left unset here, and the expected JSON shows "deny".
  odd.auth_profile = AuthProfile{ProfileKind::Kimi, "cn", "/p"};
  // A label with no space is kept whole as the adapter.
  EXPECT_EQ(adapter_identity_json(odd, "nospace"),
            "{\"command\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f/\x7f\xC3\xA9\",\"args\":[],\"environment\":{},"
            "\"profile_id\":null,\"profile\":{\"provider\":\"kimi\",\"region\":\"cn\",\"directory\":\"/p\"},"
            "\"cwd\":\"k\",\"permission\":\"deny\",\"adapter\":\"nospace\"}");
}

// The identity is 64 lowercase hex digits, the SHA-256 of the canonical JSON, as
// SameInAnotherProcess checks against an outside program.
TEST(AdapterIdentity, WhatChangesItAndWhatDoesNot) {
  const std::optional<std::string> label = "@agentclientprotocol/claude-agent-acp 0.7.1";
  const std::string base = agent_adapter_identity(claude_config(), label);
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto same = [&](const AgentConfig& config, const std::optional<std::string>& l) {
    return agent_adapter_identity(config, l) == base;
  };
  AgentConfig other_version = claude_config();
  other_version.args[1] = "@agentclientprotocol/claude-agent-acp@0.9.0";
  // Changing the pinned version in both the argument and the label leaves the identity alone,
  // because only the package enters the JSON.
  EXPECT_TRUE(same(other_version, "@agentclientprotocol/claude-agent-acp 0.9.0"));
  AgentConfig unpinned = claude_config();
  unpinned.args[1] = "@agentclientprotocol/claude-agent-acp";
  EXPECT_TRUE(same(unpinned, label));
  AgentConfig other_plain_variable = claude_config();
  other_plain_variable.env["PATH"] = "/opt/bin";
  other_plain_variable.env["EDITOR"] = "vi";
  EXPECT_TRUE(same(other_plain_variable, label));
  AgentConfig ask = claude_config();
  ask.permission = PermissionPolicy::Ask;
  // Ask hashes the same as Deny, while Allow, checked below, changes the identity.
  EXPECT_TRUE(same(ask, label));

  AgentConfig other_key = claude_config();
  other_key.env["ANTHROPIC_API_KEY"] = "k2";
  EXPECT_FALSE(same(other_key, label));
  AgentConfig more_provider = claude_config();
  more_provider.env["CLAUDE_CONFIG_DIR"] = "/x";
  // Adding a name reserved by the profile changes the identity, because it is a provider variable
  // and so enters the environment.
  EXPECT_FALSE(same(more_provider, label));
  AgentConfig allow = claude_config();
  allow.permission = PermissionPolicy::Allow;
  EXPECT_FALSE(same(allow, label));
  AgentConfig other_cwd = claude_config();
  other_cwd.cwd = "/work/other";
  EXPECT_FALSE(same(other_cwd, label));
  // Without a label the adapter becomes null, so the digest differs.
  EXPECT_FALSE(same(claude_config(), std::nullopt));
  AgentConfig moved_pin = claude_config();
  moved_pin.args = {"@agentclientprotocol/claude-agent-acp@0.7.1", "-y", "--verbose"};
  // Moving the pin to argument 0 changes the order of the stripped args, and the order counts.
  EXPECT_FALSE(same(moved_pin, label));
}

TEST(AdapterIdentity, SameInAnotherProcess) {
  // The digest of the canonical bytes, computed by a separate program (Python's hashlib).
  ChildCommand command;
  command.program = "/usr/bin/python3";
  // Python hashes the UTF-8 encoding of its argument, which for this ASCII text is the same bytes.
  command.args = {"-c", "import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest())",
                  std::string(kClaudeCanonical)};
  command.stdout_mode = Stdio::Pipe;
  auto run = run_child(command);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->status.success());
  // print adds a newline after the hex digest, hence the appended "\n".
  EXPECT_EQ(agent_adapter_identity(claude_config(), "@agentclientprotocol/claude-agent-acp 0.7.1") + "\n", run->out);
  // These are how absent and present text map to the JSON null and string values in the canonical
  // form.
  EXPECT_EQ(optional_text_value(std::nullopt), Json(nullptr));
  EXPECT_EQ(optional_text_value("x"), Json("x"));
}

}  // namespace
}  // namespace dorv::edge::acp
