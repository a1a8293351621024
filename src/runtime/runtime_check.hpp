// Whether a runtime that MCP servers are often started through ("node", "uv") is installed:
// its own `--version`, run with exactly the PATH the servers get (`tool_search_path`), so a
// runtime found here is one a server start finds too.
//
// The answer is {"installed": bool, "version": text or null}. Every failure of the check (an
// unknown runtime name, a program not on that PATH, an exit other than 0, no answer within
// the time limit) reads as not installed; a runtime that prints nothing on its standard output
// is installed with a null version. A runtime still running at the limit is killed with its
// process group and reaped, so no check leaves a process behind.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"

namespace dorv::app {

inline constexpr std::chrono::milliseconds kRuntimeCheckLimit{10'000};

// Blocking: runs on the blocking pool. `search_path` is the PATH given to the runtime.
Json check_tool_runtime(std::string_view runtime, const std::string& search_path,
                        std::chrono::milliseconds limit = kRuntimeCheckLimit);

}  // namespace dorv::app
