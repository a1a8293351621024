// The built-in agent catalog: its 28 rows in their order, valid package names, lookups, the
// withdrawn ids, and the launcher arguments of each launch kind.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dorv/edge/acp/catalog/builtin_agents.hpp"

namespace dorv::edge::acp {
namespace {

using Args = std::vector<std::string>;

TEST(BuiltinAgents, TwentyEightRowsInTheirOrder) {
  const std::vector<std::string> ids = {
      "claude", "codex", "github-copilot-cli", "cursor", "opencode", "qwen-code", "kimi",
      "goose", "factory-droid", "cline", "auggie", "kilo", "junie", "mistral-vibe",
      "grok-build", "kiro", "devin", "amp", "openhands", "qoder", "codebuddy-code",
      "hermes-agent", "fast-agent", "pi", "gptme", "mastracode", "deepagents", "stakpak"};
  std::vector<std::string> actual;
  std::set<std::string_view> unique;
  for (const auto& row : builtin_agents()) {
    actual.emplace_back(row.id);
    unique.insert(row.id);
    EXPECT_FALSE(row.display_name.empty()) << row.id;
    EXPECT_FALSE(row.description.empty()) << row.id;
    EXPECT_TRUE(row.homepage.starts_with("https://")) << row.id;
    if (row.registry_id) {
      EXPECT_FALSE(row.registry_id->empty()) << row.id;
    }
  }
  EXPECT_EQ(actual, ids);
  EXPECT_EQ(unique.size(), 28u);

  // Only OpenHands has no registry entry; the registry ids that differ from the row ids.
  for (const auto& row : builtin_agents()) EXPECT_EQ(row.registry_id.has_value(), row.id != "openhands") << row.id;
  EXPECT_EQ(lookup_builtin_agent("claude")->registry_id, "claude-acp");
  EXPECT_EQ(lookup_builtin_agent("amp")->registry_id, "amp-acp");
  EXPECT_EQ(lookup_builtin_agent("pi")->registry_id, "pi-acp");
}

TEST(BuiltinAgents, PackageNamesAreValidForTheirRegistries) {
  // npm: lower case, optionally scoped, URL-safe characters, not starting with "." or "_".
  const std::regex npm(R"((@[a-z0-9][a-z0-9._~-]*/)?[a-z0-9][a-z0-9._~-]*)");
  // Python: letters, digits, ".", "_", "-", beginning and ending with a letter or digit.
  const std::regex pypi(R"([A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?)");
  // A command is a bare program name, found on the search path.
  const std::regex command(R"([A-Za-z0-9][A-Za-z0-9._-]*)");
  int npx = 0, uvx = 0, commands = 0;
  for (const auto& row : builtin_agents()) {
    const std::string package(row.package);
    switch (row.kind) {
      case LaunchKind::Npx:
        ++npx;
        EXPECT_TRUE(std::regex_match(package, npm) && package.size() <= 214) << package;
        break;
      case LaunchKind::Uvx:
        ++uvx;
        EXPECT_TRUE(std::regex_match(package, pypi)) << package;
        break;
      case LaunchKind::Command:
        ++commands;
        EXPECT_TRUE(std::regex_match(package, command)) << package;
        break;
    }
  }
  EXPECT_EQ(npx, 15);
  EXPECT_EQ(uvx, 3);
  EXPECT_EQ(commands, 10);
}

TEST(BuiltinAgents, LookupIsExact) {
  ASSERT_NE(lookup_builtin_agent("claude"), nullptr);
  EXPECT_EQ(lookup_builtin_agent("claude")->display_name, "Claude Code");
  EXPECT_EQ(builtin_agent_by_id("fast-agent")->package, "fast-agent-acp");
  for (std::string_view id : {"Claude", "claude ", "", "gemini", "minion-code", "claude-acp"})
    EXPECT_EQ(lookup_builtin_agent(id), nullptr) << id;
}

TEST(BuiltinAgents, WithdrawnIdsHaveReasons) {
  auto minion = excluded_agent_reason("minion-code");
  ASSERT_TRUE(minion);
  EXPECT_EQ(*minion,
            "0.1.44 dies at import — `cannot import name 'AuthMethod' from 'acp.schema'` — because its "
            "dependency on the ACP Python SDK is not pinned tightly enough. Re-add once it starts");
  auto gemini = excluded_agent_reason("gemini");
  ASSERT_TRUE(gemini);
  EXPECT_TRUE(gemini->starts_with("retired on 2026-06-18")) << *gemini;
  EXPECT_TRUE(gemini->ends_with("Re-add once `agy` speaks ACP itself")) << *gemini;
  EXPECT_NE(gemini->find("acp add --id gemini --command npx --arg -y --arg @google/gemini-cli --arg --acp"),
            std::string_view::npos);
  EXPECT_FALSE(excluded_agent_reason("claude"));
  EXPECT_FALSE(excluded_agent_reason("Gemini"));
}

TEST(BuiltinAgents, LauncherArgumentsOfEachKind) {
  struct Case {
    std::string_view id;
    std::optional<std::string> version;
    std::string_view command;
    Args args;
  };
  const Case cases[] = {
      {"opencode", "1.2.0", "npx", {"-y", "@opencode/cli@1.2.0", "acp"}},
      {"opencode", std::nullopt, "npx", {"-y", "@opencode/cli", "acp"}},
      {"claude", "0.7.1", "npx", {"-y", "@agentclientprotocol/claude-agent-acp@0.7.1"}},
      {"factory-droid", std::nullopt, "npx", {"-y", "droid", "exec", "--output-format", "acp"}},
      {"fast-agent", std::nullopt, "uvx", {"fast-agent-acp", "-x"}},
      {"fast-agent", "0.3.1", "uvx", {"fast-agent-acp@0.3.1", "-x"}},
      {"gptme", std::nullopt, "uvx", {"gptme-acp"}},
      {"cursor", "9.9.9", "cursor-agent", {"acp"}},
      {"junie", std::nullopt, "junie", {"--acp=true"}},
      {"mistral-vibe", "1.0.0", "vibe-acp", {}},
  };
  for (const auto& c : cases) {
    const BuiltinAgent* row = lookup_builtin_agent(c.id);
    ASSERT_NE(row, nullptr) << c.id;
    EXPECT_EQ(launcher_command(*row), c.command) << c.id;
    EXPECT_EQ(distribution_command_args(*row, c.version), c.args) << c.id;
  }
}

TEST(BuiltinAgents, ProfileKindsRecogniseTheirRows) {
  // The account profile kinds know Claude and Codex by their adapter's name and Kimi by "kimi acp".
  EXPECT_EQ(lookup_builtin_agent("claude")->package, "@agentclientprotocol/claude-agent-acp");
  EXPECT_EQ(lookup_builtin_agent("codex")->package, "@agentclientprotocol/codex-acp");
  const BuiltinAgent* kimi = lookup_builtin_agent("kimi");
  EXPECT_EQ(launcher_command(*kimi), "kimi");
  EXPECT_EQ(distribution_command_args(*kimi, std::nullopt), Args{"acp"});
}

}  // namespace
}  // namespace dorv::edge::acp
