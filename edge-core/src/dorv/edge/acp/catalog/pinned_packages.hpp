// Recognising a built-in adapter package in an agent's launch arguments: which row it is, and
// the version pinned behind "@" (npm) or "==" (Python). Pure functions over the built-in table.
//
// The adapter identity uses this to replace the pinned argument by the bare package, so that an
// upgrade of the adapter alone keeps the identity; the link's agent listing uses it to show
// which catalog agent a configured agent runs and at which version.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/edge/acp/catalog/builtin_agents.hpp"

namespace dorv::edge::acp {

struct PinnedPackageArg {
  std::string version;                 // after the separator; never empty
  std::vector<std::string> arguments;  // a copy of all launch arguments, unchanged
  const BuiltinAgent* row = nullptr;   // the row whose package was found
  std::string_view package;            // the row's package name
  std::string_view separator;          // "@" or "=="
  std::size_t index = 0;               // position of the argument in the list
};

// The first argument that names an npx or uvx row's package followed by "@" or "==" and a
// version. Per argument the rows are tried in table order; the first row whose package the
// argument begins with, followed by nothing, "@" or "==", decides that argument alone.
std::optional<PinnedPackageArg> find_pinned_package_arg(std::span<const std::string> arguments);

// What the agent listing shows of a configured agent's adapter: the row and its pinned version.
struct SelectedBuiltinAgent {
  const BuiltinAgent* row = nullptr;
  std::string version;
};
// The same search as `find_pinned_package_arg`; an unpinned package is not recognised.
std::optional<SelectedBuiltinAgent> select_builtin_agents(std::span<const std::string> arguments);

// The text before the last space (0x20) and, when there is one, the text after it. Only the
// space character splits.
std::pair<std::string_view, std::optional<std::string_view>> split_at_last_space(std::string_view text);

}  // namespace dorv::edge::acp
