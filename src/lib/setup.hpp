// The setup hook: runs once when the event loop is ready and the configured windows exist.
#pragma once

#include "dorv/common/result.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::app {

Status setup_app(shell::AppHandle& app);

}  // namespace dorv::app
