// The version of the edge component of this build, as the service sees it (the cookbook
// capabilities answer, the edge MCP server's announcement). One place, so they never differ.
#pragma once

#include <string_view>

namespace dorv::edge {

inline constexpr std::string_view kEdgeVersion = "0.26.0";

}  // namespace dorv::edge
