/*
 * Edits a child command's own environment list, copying this process's environment into it on the
 * first change so ours stays untouched. Setting removes the name first, leaving exactly one entry.
 */
#include "dorv/common/child_env.hpp"

#include <string>
#include <vector>

extern char** environ;

namespace dorv {

namespace {

std::vector<std::string>& own_env(ChildCommand& command) {
  if (!command.env) {
    command.env.emplace();
    for (char** entry = environ; entry && *entry; ++entry) command.env->emplace_back(*entry);
  }
  return *command.env;
}

// For the name PATH, "PATH=/bin" matches, while "PATHX=1" and a bare "PATH" do not.
bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

void set_child_env(ChildCommand& command, std::string_view name, std::string_view value) {
  remove_child_env(command, name);
  own_env(command).push_back(std::string(name) + "=" + std::string(value));
}

void remove_child_env(ChildCommand& command, std::string_view name) {
  auto& env = own_env(command);
  std::erase_if(env, [&](const std::string& entry) { return names_variable(entry, name); });
}

}  // namespace dorv
