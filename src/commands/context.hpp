// What every front-end command handler receives besides its own arguments: the command's
// name, the application handle (windows, events, managed state) and the label of the calling
// webview. Handlers answer with a `Result<Json>`: the result value (JSON null for a command
// without one) or the one error text the front end sees.
//
// A handler declares its arguments as ordinary parameters after the context, in the order
// they are read; the dispatcher reads each from the call before the handler runs:
//   std::string / bool / std::uint64_t / std::uint32_t   required value
//   std::optional<…> of those                              optional (missing or null: none)
//   a record with `static Result<T> from_json(const Json&)`, std::vector<record>
//   json_read::StringMap                                   map of string values
//   Json / std::optional<Json>                             any JSON value, passed on unchanged
//   shell::Channel                                         a "__CHANNEL__:<n>" channel argument
//   std::shared_ptr<T>                                     the shell's managed state of type T
// Handlers of "async" commands may return `rt::Task<Result<Json>>` instead; the context then
// stays alive until that task ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/shell/ipc.hpp"

namespace dorv::app {

struct CommandContext {
  std::string_view command;  // the command's name, as listed in the dispatcher's table
  std::shared_ptr<shell::AppHandle> app;
  std::string webview_label;

  // The channel "__CHANNEL__:<id>" of this call.
  shell::Channel channel(std::uint64_t id) const { return shell::Channel(app, webview_label, id); }
};

}  // namespace dorv::app
