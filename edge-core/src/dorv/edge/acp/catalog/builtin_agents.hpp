// The built-in agent catalog: the coding agents this node knows how to launch, a fixed table
// compiled into the program (the rows themselves live in builtin_agents_table.cpp, one line of
// data per agent), and the launcher arguments of a row.
//
// Guarantees:
// - 28 rows in a fixed order; ids are unique and compared byte for byte, case-sensitively.
// - Rows are constant data with static lifetime: a `const BuiltinAgent&` or pointer stays valid
//   for the life of the process and may be shared between threads.
// - A row's launcher arguments always come from the row itself (never from the public ACP
//   registry); a pinned version is inserted as given, so callers pin only versions that passed
//   their own check (see catalog/pin.hpp).
// - Ids that were once rows and were withdrawn are answered with their reason
//   (`excluded_agent_reason`); they are not rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::edge::acp {

// How a row's agent is started. The numbers are the kinds' stable values.
enum class LaunchKind : std::uint8_t {
  Npx = 0,      // an npm package run through "npx"
  Uvx = 1,      // a Python package run through "uvx"
  Command = 2,  // a program found on the search path
};

struct BuiltinAgent {
  std::string_view id;            // unique in the table
  std::string_view display_name;
  LaunchKind kind;
  std::string_view package;       // the package (npx, uvx) or the command (command rows)
  std::span<const std::string_view> args;  // the row's own arguments, in order
  std::string_view homepage;
  std::string_view description;
  std::string_view note;          // empty when the row has none
  std::optional<std::string_view> registry_id;  // the row's entry in the public ACP registry
};

// All rows, in table order.
std::span<const BuiltinAgent> builtin_agents();

// The row whose id equals `id` byte for byte, or nullptr. Scans the rows in table order.
const BuiltinAgent* lookup_builtin_agent(std::string_view id);
// The same lookup under the name the link's handlers use.
inline const BuiltinAgent* builtin_agent_by_id(std::string_view id) { return lookup_builtin_agent(id); }

// "npx", "uvx", or the row's own command: the program the launcher arguments follow.
std::string_view launcher_command(const BuiltinAgent& row);

// The arguments that follow the launcher command:
//   npx:     "-y", the package (or "{package}@{version}" when pinned), the row's arguments
//   uvx:     the package (or "{package}@{version}" when pinned), the row's arguments
//   command: the row's arguments; a version is ignored.
std::vector<std::string> distribution_command_args(const BuiltinAgent& row,
                                                   const std::optional<std::string>& version);

// The reason an id that is no longer a catalog row was withdrawn, or none. Checked in the
// order "gemini", "minion-code".
std::optional<std::string_view> excluded_agent_reason(std::string_view id);

}  // namespace dorv::edge::acp
