// The window capabilities: the access record the shell applies to "plugin:…" calls.
#pragma once

#include <memory>

#include "dorv/shell/access.hpp"

namespace dorv::config {

std::shared_ptr<const shell::AccessRecord> build_access_record();

}  // namespace dorv::config
