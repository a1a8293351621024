/*
 * Coroutine handlers between the dispatcher and the edge's MCP layer. Status reads the shared
 * running and error tables under both of their locks. Listing and calling tools go through
 * run_local_mcp_operation and reshape its records into JSON, and the runtime check is moved onto
 * the blocking pool. A listing refusal becomes an empty array, while a failed call is answered as
 * an error.
 */
#include "commands/mcp.hpp"

#include <set>

#include "commands/pool_work.hpp"
#include "dorv/common/log.hpp"
#include "dorv/edge/mcp/operations.hpp"
#include "dorv/edge/mcp/output_gate.hpp"
#include "dorv/edge/mcp/secret_refusal.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/tool_path.hpp"
#include "dorv/shell/app.hpp"
#include "mcp/servers.hpp"
#include "runtime/runtime_check.hpp"

namespace dorv::app::commands {

namespace mcp = edge::mcp;

rt::Task<Result<Json>> mcp_sync_servers(const CommandContext& context,
                                        std::vector<edge::McpServerConfig> servers) {
  // Copied into the coroutine's own string before the first suspension, so the sync does not read
  // the application's config after resuming.
  std::string identifier = context.app->config().identifier;
  co_await sync_mcp_servers(std::move(servers), std::move(identifier));
  co_return Json();
}

rt::Task<Result<Json>> mcp_server_status(const CommandContext&) {
  auto& tables = mcp::mcp_server_tables();
  Json records = Json::array();
  // Both tables at once, `running` first, so the answer is one moment's state.
  auto running_guard = co_await tables.running_lock.lock();
  auto errors_guard = co_await tables.errors_lock.lock();
  // Merging both tables' keys removes duplicates, so an id found in both yields one record.
  // Example: running {b} and errors {a: "x"} give [{a, false, "x"}, {b, true, null}].
  std::set<std::string> ids;  // std::string orders byte-wise
  for (const auto& [id, server] : tables.running) ids.insert(id);
  for (const auto& [id, error] : tables.errors) ids.insert(id);
  for (const auto& id : ids) {
    auto error = tables.errors.find(id);
    records.push_back(Json{{"id", id},
                           {"running", tables.running.contains(id)},
                           {"error", error == tables.errors.end() ? Json(nullptr) : Json(error->second)}});
  }
  co_return records;
}

rt::Task<Result<Json>> mcp_list_tools(const CommandContext&) {
  auto listing = mcp::mcp_list_tools_request();
  auto tools = co_await mcp::run_local_mcp_operation(std::move(listing));
  Json records = Json::array();
  if (!tools) {
    log::logger("dorv_edge_core::mcp")->warn("mcp: list_tools refused: {}", tools.error());
    co_return records;
  }
  for (auto& tool : *tools) {
    records.push_back(Json{{"server", std::move(tool.server)},
                           {"name", std::move(tool.name)},
                           {"description", std::move(tool.description)},
                           {"input_schema", std::move(tool.input_schema)}});
  }
  co_return records;
}

rt::Task<Result<Json>> mcp_call_tool(const CommandContext&, std::string server, std::string name, Json args) {
  // The check runs before the request is built, so refused arguments never reach a server.
  if (auto refused = mcp::reject_secret_references(args); !refused) co_return Err(std::move(refused).error());
  auto call = mcp::mcp_call_tool_request(std::move(server), std::move(name), std::move(args));
  auto output = co_await mcp::run_local_mcp_operation(std::move(call));
  if (!output) co_return Err(std::move(output).error());
  std::string text = mcp::join_text_content(output->content);
  // A tool that marks its result as an error still answers successfully with a string, and only a
  // failed operation becomes Err. Example: is_error with text "timeout" answers "error: timeout".
  if (!output->is_error) co_return Json(std::move(text));
  co_return Json(text.empty() ? std::string("error") : "error: " + text);
}

rt::Task<Result<Json>> tools_check_runtime(const CommandContext&, std::string runtime) {
  // The search path's first use asks the login shell: that blocks too.
  std::function<Result<Json>()> work = [runtime = std::move(runtime)]() -> Result<Json> {
    // `runtime` is moved into the capture, so the work owns the name while it runs on the pool.
    return check_tool_runtime(runtime, edge::tool_search_path());
  };
  std::string failure = "runtime check task failed: {}";
  co_return co_await run_pool_work(std::move(failure), std::move(work));
}

}  // namespace dorv::app::commands
