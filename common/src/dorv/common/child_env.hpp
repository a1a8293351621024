// Changing one variable of a child's environment (child_process.hpp's `ChildCommand`) without
// touching ours: the account probes add a few variables to a prepared command and remove others.
#pragma once

#include <string_view>

#include "dorv/common/child_process.hpp"

namespace dorv {

// Sets (replacing any earlier entry) or removes one variable of the child's environment. A
// command that inherited ours gets a copy of ours first, so the change touches only the child.
void set_child_env(ChildCommand& command, std::string_view name, std::string_view value);
void remove_child_env(ChildCommand& command, std::string_view name);

}  // namespace dorv
