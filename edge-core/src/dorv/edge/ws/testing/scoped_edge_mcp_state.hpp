// For tests: the process-wide state around the edge's MCP server set aside for one scope and put
// back at its end, so that a test starts as a process that has configured, listed and consented
// to nothing, and leaves nothing of its own to the next test, whatever order the tests run in:
// - the configured servers' tables (running, errors, filters: server_set.hpp) and the limits of
//   their operations (operations.hpp);
// - the edge server's route maps (`ToolRoutes`, `ResourceRoutes`), which every listing replaces;
// - the active secret catalog's aliases (active_catalog.hpp);
// - the screenshot consent.
//
// A server the scope left running is dropped at its end, which begins its child's cleanup; a
// test that must know its children gone stops them itself first (`stop_all_mcp_servers`).
// Construct and destroy it on a thread that is not a runtime worker (the test's own thread).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dorv/common/runtime.hpp"
#include "dorv/edge/mcp/operations.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/screenshot_consent.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/edge/ws/edge_mcp.hpp"
#include "dorv/edge/ws/edge_mcp_tools.hpp"

namespace dorv::edge::ws::testing {

class ScopedEdgeMcpState {
 public:
  ScopedEdgeMcpState() : consent_(screenshot_consent()), limits_(mcp::mcp_operation_limits()) {
    set_screenshot_consent(false);
    mcp::set_mcp_operation_limits({});
    rt::block_on(swap_with(saved_));
  }
  ~ScopedEdgeMcpState() {
    Tables left = std::move(saved_);
    rt::block_on(swap_with(left));
    set_screenshot_consent(consent_);
    mcp::set_mcp_operation_limits(limits_);
    // What the scope left is dropped here, outside every lock.
  }
  ScopedEdgeMcpState(const ScopedEdgeMcpState&) = delete;
  ScopedEdgeMcpState& operator=(const ScopedEdgeMcpState&) = delete;

 private:
  struct Tables {
    decltype(mcp::McpServerTables::running) running;
    decltype(mcp::McpServerTables::errors) errors;
    decltype(mcp::McpServerTables::filters) filters;
    ToolRouteMap tool_routes;
    decltype(ResourceRoutes::routes) resource_routes;
    std::vector<SecretAlias> aliases;
  };

  // Exchanges each table's content with `tables`, one lock at a time.
  static rt::Task<void> swap_with(Tables& tables) {
    auto& servers = mcp::mcp_server_tables();
    {
      auto guard = co_await servers.running_lock.lock();
      std::swap(servers.running, tables.running);
    }
    {
      auto guard = co_await servers.errors_lock.lock();
      std::swap(servers.errors, tables.errors);
    }
    {
      auto guard = co_await servers.filters_lock.lock();
      std::swap(servers.filters, tables.filters);
    }
    {
      auto& routes = tool_routes();
      auto guard = co_await routes.lock.lock();
      std::swap(routes.routes, tables.tool_routes);
    }
    {
      auto& routes = resource_routes();
      auto guard = co_await routes.lock.lock();
      std::swap(routes.routes, tables.resource_routes);
    }
    {
      auto& catalog = edge_secret_catalog();
      auto guard = co_await catalog.lock.lock();
      std::swap(catalog.aliases, tables.aliases);
    }
  }

  bool consent_;
  mcp::McpOperationLimits limits_;
  Tables saved_;
};

}  // namespace dorv::edge::ws::testing
