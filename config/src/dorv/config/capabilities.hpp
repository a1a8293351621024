// The window capabilities: the access record the shell applies to "plugin:…" calls.
//
// "main" and "recorder-bar" may call exactly the shell operations granted here (124 command
// keys, no denied command); the file-system operations of "main" are bound to two scopes:
// 1 for reading recordings, screenshots and the brand's documents folder, 2 for opening and
// writing below the documents, downloads and desktop folders. The application's own commands
// are not in the record (the own-command check is off). Constant data, built once.
#pragma once

#include <memory>

#include "dorv/shell/access.hpp"

namespace dorv::config {

std::shared_ptr<const shell::AccessRecord> build_access_record();

}  // namespace dorv::config
