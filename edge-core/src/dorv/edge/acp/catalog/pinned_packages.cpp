/*
 * Scans an agent's launch arguments for a built-in npx or uvx package written with a pinned
 * version and reports the first such argument. select_builtin_agents reduces that result to the
 * row and its version.
 */
#include "dorv/edge/acp/catalog/pinned_packages.hpp"

namespace dorv::edge::acp {

std::optional<PinnedPackageArg> find_pinned_package_arg(std::span<const std::string> arguments) {
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    const BuiltinAgent* taken = nullptr;
    std::string_view rest;
    for (const auto& row : builtin_agents()) {
      // Matching is by prefix, but the remainder must be empty, "@…" or "==…". So "pkg-extra@1"
      // does not match a row "pkg", and later rows are still tried.
      if (row.kind == LaunchKind::Command || !argument.starts_with(row.package)) continue;
      rest = argument.substr(row.package.size());
      if (rest.empty() || rest.starts_with("@") || rest.starts_with("==")) {
        taken = &row;
        break;
      }
    }
    if (taken == nullptr) continue;
    for (std::string_view separator : {std::string_view("@"), std::string_view("==")}) {
      if (!rest.starts_with(separator)) continue;
      if (rest.size() > separator.size()) {
        return PinnedPackageArg{std::string(rest.substr(separator.size())),
                                std::vector<std::string>(arguments.begin(), arguments.end()),
                                taken,
                                taken->package,
                                separator,
                                index};
      }
      break;
    }
    // A bare package, or a separator without a version: this argument yields nothing.
  }
  return std::nullopt;
}

std::optional<SelectedBuiltinAgent> select_builtin_agents(std::span<const std::string> arguments) {
  auto found = find_pinned_package_arg(arguments);
  if (!found) return std::nullopt;
  return SelectedBuiltinAgent{found->row, std::move(found->version)};
}

std::pair<std::string_view, std::optional<std::string_view>> split_at_last_space(std::string_view text) {
  const auto space = text.rfind(' ');
  if (space == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, space), text.substr(space + 1)};
}

}  // namespace dorv::edge::acp
