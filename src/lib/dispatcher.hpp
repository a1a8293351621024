// The single native entry point of the web front end: `invoke_handler` recognises the 88
// commands by name (whole, byte for byte), reads each command's arguments from the call in a
// fixed order with the front end's exact error texts, runs the command in its execution
// class and answers the call exactly once.
//
// Execution classes:
//   Sync       on the calling (main) thread; answered before `invoke_handler` returns.
//   Async      as a task on the runtime; arguments are read inside the task, so their errors
//              arrive as the task's answer.
//   AsyncPool  as Async, with the heavy work on the blocking pool; work that throws is
//              answered with the command's own "… task failed: {}" text.
// Every window may call every command; the dispatcher keeps no state of its own.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/shell/ipc.hpp"

namespace dorv::app {

enum class Exec { Sync, Async, AsyncPool };

// Handles one call of the front end. Returns false only for a name that is not one of the
// 88 commands (the shell then answers "Command {} not found"); true once the call has been
// answered or its task started.
bool invoke_handler(shell::InvokeRequest& request);

// The table as data: name, argument keys in reading order, execution class.
struct CommandInfo {
  std::string_view name;
  std::vector<std::string_view> keys;
  Exec exec;
};
std::vector<CommandInfo> command_catalog();

}  // namespace dorv::app
