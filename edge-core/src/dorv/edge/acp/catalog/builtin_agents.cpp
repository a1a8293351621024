#include "dorv/edge/acp/catalog/builtin_agents.hpp"

namespace dorv::edge::acp {

const BuiltinAgent* lookup_builtin_agent(std::string_view id) {
  for (const auto& row : builtin_agents())
    if (row.id == id) return &row;
  return nullptr;
}

std::string_view launcher_command(const BuiltinAgent& row) {
  switch (row.kind) {
    case LaunchKind::Npx:
      return "npx";
    case LaunchKind::Uvx:
      return "uvx";
    case LaunchKind::Command:
      break;
  }
  return row.package;
}

std::vector<std::string> distribution_command_args(const BuiltinAgent& row,
                                                   const std::optional<std::string>& version) {
  std::vector<std::string> args;
  args.reserve(row.args.size() + 2);
  if (row.kind != LaunchKind::Command) {
    // "-y" answers npx's question whether to fetch the package, so it never waits on a prompt.
    if (row.kind == LaunchKind::Npx) args.emplace_back("-y");
    std::string package(row.package);
    if (version) package += "@" + *version;
    args.push_back(std::move(package));
  }
  for (auto arg : row.args) args.emplace_back(arg);
  return args;
}

}  // namespace dorv::edge::acp
