// The rows of the built-in agent catalog, in their fixed order, and the withdrawn ids.
//
// Data only: to change a row, edit its line. Columns: id, display name, launch kind, package
// (npx, uvx) or command (command rows), the row's own arguments, homepage, description, note,
// and the id of the row's entry in the public ACP registry (none when it has no entry).
// The tests check that ids are unique and every package name is valid for its registry.
#include "dorv/edge/acp/catalog/builtin_agents.hpp"

#include <array>

namespace dorv::edge::acp {
namespace {

using std::string_view_literals::operator""sv;

// The rows' argument lists, named after the arguments themselves.
constexpr std::array<std::string_view, 0> kNone{};
constexpr std::array kAcp{"acp"sv};
constexpr std::array kDashAcp{"--acp"sv};
constexpr std::array kAcpTrue{"--acp=true"sv};
constexpr std::array kExecAcp{"exec"sv, "--output-format"sv, "acp"sv};
constexpr std::array kAgentStdio{"agent"sv, "stdio"sv};
constexpr std::array kDashX{"-x"sv};

constexpr auto kNpx = LaunchKind::Npx;
constexpr auto kUvx = LaunchKind::Uvx;
constexpr auto kCommand = LaunchKind::Command;

constexpr std::optional<std::string_view> kNoRegistryEntry = std::nullopt;

const std::array<BuiltinAgent, 28> kRows{{
    {"claude", "Claude Code", kNpx, "@agentclientprotocol/claude-agent-acp", kNone,
     "https://github.com/agentclientprotocol/claude-agent-acp",
     "Anthropic's Claude Code coding agent through its ACP adapter.", "", "claude-acp"},
    {"codex", "Codex", kNpx, "@agentclientprotocol/codex-acp", kNone,
     "https://github.com/agentclientprotocol/codex-acp",
     "OpenAI's Codex coding agent through its ACP adapter.", "", "codex-acp"},
    {"github-copilot-cli", "GitHub Copilot", kNpx, "@github/copilot", kDashAcp,
     "https://github.com/features/copilot/cli/",
     "GitHub Copilot's command-line agent in its ACP mode.", "", "github-copilot-cli"},
    {"cursor", "Cursor", kCommand, "cursor-agent", kAcp, "https://cursor.com/docs/cli/acp",
     "Cursor's command-line agent, installed separately.", "", "cursor"},
    {"opencode", "OpenCode", kNpx, "@opencode/cli", kAcp, "https://opencode.ai",
     "The open-source OpenCode terminal agent.", "", "opencode"},
    {"qwen-code", "Qwen Code", kNpx, "@qwen-code/qwen-code", kDashAcp,
     "https://github.com/QwenLM/qwen-code", "Qwen's command-line coding agent.", "", "qwen-code"},
    {"kimi", "Kimi Code CLI", kCommand, "kimi", kAcp, "https://github.com/MoonshotAI/kimi-code",
     "Moonshot AI's Kimi coding agent, installed separately.", "", "kimi"},
    {"goose", "goose", kCommand, "goose", kAcp, "https://block.github.io/goose/",
     "Block's open-source goose agent, installed separately.", "", "goose"},
    {"factory-droid", "Factory Droid", kNpx, "droid", kExecAcp, "https://factory.ai/product/cli",
     "Factory's Droid agent in its ACP output mode.", "", "factory-droid"},
    {"cline", "Cline", kNpx, "cline", kDashAcp, "https://cline.bot/cli",
     "The Cline coding agent's command line.", "", "cline"},
    {"auggie", "Auggie CLI", kNpx, "@augmentcode/auggie", kDashAcp, "https://www.augmentcode.com/",
     "Augment Code's Auggie command-line agent.", "", "auggie"},
    {"kilo", "Kilo", kNpx, "@kilocode/cli", kAcp, "https://kilo.ai/",
     "Kilo Code's command-line agent.", "", "kilo"},
    {"junie", "Junie", kCommand, "junie", kAcpTrue, "https://junie.jetbrains.com",
     "JetBrains' Junie agent, installed separately.", "", "junie"},
    {"mistral-vibe", "Mistral Vibe", kCommand, "vibe-acp", kNone, "https://mistral.ai/products/vibe",
     "Mistral's Vibe coding agent, installed separately.", "", "mistral-vibe"},
    {"grok-build", "Grok Build", kNpx, "@xai-official/grok", kAgentStdio, "https://x.ai/cli",
     "xAI's Grok coding agent over standard input and output.", "", "grok-build"},
    {"kiro", "Kiro CLI", kCommand, "kiro-cli", kAcp, "https://kiro.dev/docs/cli/acp",
     "The Kiro command-line agent, installed separately.", "", "kiro"},
    {"devin", "Devin", kCommand, "devin", kAcp, "https://docs.devin.ai/cli",
     "Cognition's Devin agent command line, installed separately.", "", "devin"},
    {"amp", "Amp", kCommand, "amp-acp", kNone, "https://github.com/tao12345666333/amp-acp",
     "An ACP adapter for the Amp coding agent, installed separately.", "", "amp-acp"},
    {"openhands", "OpenHands", kUvx, "openhands", kAcp,
     "https://docs.openhands.dev/openhands/usage/run-openhands/acp",
     "The open-source OpenHands agent in its ACP mode.", "", kNoRegistryEntry},
    {"qoder", "Qoder CLI", kNpx, "@qoder-ai/qodercli", kDashAcp, "https://qoder.com/cli",
     "Qoder's command-line coding agent.", "", "qoder"},
    {"codebuddy-code", "CodeBuddy Code", kNpx, "@tencent-ai/codebuddy-code", kDashAcp,
     "https://www.codebuddy.cn/cli/", "Tencent's CodeBuddy command-line agent.", "", "codebuddy-code"},
    {"hermes-agent", "Hermes Agent", kCommand, "hermes", kAcp,
     "https://hermes-agent.nousresearch.com/docs/user-guide/features/acp",
     "Nous Research's Hermes agent, installed separately.", "", "hermes-agent"},
    {"fast-agent", "fast-agent", kUvx, "fast-agent-acp", kDashX, "https://fast-agent.ai",
     "The fast-agent framework's ACP agent.", "", "fast-agent"},
    {"pi", "pi", kNpx, "pi-acp", kNone, "https://github.com/svkozak/pi-acp",
     "An ACP adapter for the pi coding agent.", "", "pi-acp"},
    {"gptme", "gptme", kUvx, "gptme-acp", kNone, "https://gptme.org",
     "The gptme terminal assistant through its ACP adapter.", "", "gptme"},
    {"mastracode", "Mastra Code", kNpx, "mastracode", kDashAcp, "https://mastra.ai",
     "Mastra's coding agent.", "", "mastracode"},
    {"deepagents", "DeepAgents", kNpx, "deepagents-acp", kNone,
     "https://github.com/langchain-ai/deepagentsjs", "LangChain's Deep Agents through ACP.", "",
     "deepagents"},
    {"stakpak", "Stakpak", kCommand, "stakpak", kAcp, "https://github.com/stakpak/agent",
     "Stakpak's DevOps agent, installed separately.", "", "stakpak"},
}};

struct Withdrawn {
  std::string_view id;
  std::string_view reason;
};

constexpr std::array<Withdrawn, 2> kWithdrawn{{
    {"gemini",
     "retired on 2026-06-18, when Gemini CLI stopped serving Google AI Pro, Ultra and free Code "
     "Assist accounts. Its successor, Antigravity CLI (the `agy` command, "
     "https://antigravity.google/download), has no ACP mode to move this entry onto: no `--acp` "
     "flag, no `acp` subcommand, and the request for one "
     "(https://antigravity.google) is open and unanswered. No "
     "npm name reaches it either: `antigravity-cli` installs a command called `kirox`, "
     "`antigravity` describes itself as a placeholder, and `agy` ships no executable at all. "
     "Community bridges that wrap `agy` over a pty exist but are not listed: they are code outside "
     "the ACP registry, and Google's own developer forum treats their use as a terms-of-service "
     "question with account suspension at stake. A Code Assist Standard or Enterprise license "
     "still serves the old CLI indefinitely; if you hold one, `acp add --id gemini --command npx "
     "--arg -y --arg @google/gemini-cli --arg --acp` adds it by hand. Re-add once `agy` speaks "
     "ACP itself"},
    {"minion-code",
     "0.1.44 dies at import — `cannot import name 'AuthMethod' from 'acp.schema'` — because its "
     "dependency on the ACP Python SDK is not pinned tightly enough. Re-add once it starts"},
}};

}  // namespace

std::span<const BuiltinAgent> builtin_agents() { return kRows; }

std::optional<std::string_view> excluded_agent_reason(std::string_view id) {
  for (const auto& withdrawn : kWithdrawn)
    if (withdrawn.id == id) return withdrawn.reason;
  return std::nullopt;
}

}  // namespace dorv::edge::acp
