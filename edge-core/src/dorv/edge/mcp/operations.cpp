/*
 * Runs the client's operations over the table of running MCP servers: listing tools and resources
 * across every usable server, calling a tool, reading a resource, and retiring a server whose
 * request timed out. `look_up_server` and `usable_mcp_servers` take a snapshot of the running
 * table under its coroutine lock, and the requests themselves then go out after the lock is
 * released. Each request carries a deadline built from `McpOperationLimits`. On a timeout,
 * `find_running_mcp_server` removes that server only if it is still the same generation, then
 * cancels it within the retire wait. The limits are process-wide values guarded by a mutex and
 * read as a copy.
 */
#include "dorv/edge/mcp/operations.hpp"

#include <fmt/format.h>

#include <mutex>

#include "dorv/common/log.hpp"
#include "dorv/edge/mcp/server_set.hpp"

namespace dorv::edge::mcp {
namespace {

// A function-local static, so the logger is created on first use and then shared.
const auto& logger() {
  static auto instance = log::logger("dorv_edge_core::mcp");
  return instance;
}

// Guards `current_limits`; readers get a copy, so one operation works with a single consistent set
// of limits.
std::mutex limits_mutex;
McpOperationLimits current_limits;

using SteadyTime = std::chrono::steady_clock::time_point;

// One page-walking list ("tools/list" → "tools", "resources/list" → "resources"): every item
// of every page, following "nextCursor" until a page has none. One deadline bounds the whole
// walk, which also ends a server that pages forever: nullopt once it has passed.
rt::Task<std::optional<Result<std::vector<Json>>>> list_all_pages(std::shared_ptr<McpSession> peer,
                                                                  std::string method, std::string key,
                                                                  SteadyTime deadline) {
  std::vector<Json> items;
  std::optional<std::string> cursor;
  for (;;) {
    // The first page is asked for without params; each later page sends the previous page's
    // "nextCursor".
    Json params = cursor ? Json{{"cursor", *cursor}} : Json();
    auto page_request = peer->request(method, std::move(params), deadline);
    auto answer = co_await std::move(page_request);
    // A timeout is kept apart from other errors (nullopt rather than Err) so the caller can retire
    // the server.
    if (!answer && answer.error().kind == McpErrorKind::TimedOut) co_return std::nullopt;
    if (!answer) co_return Err(std::move(answer.error().text));
    const Json* page = answer->is_object() ? json_member(*answer, key) : nullptr;
    // A bad page discards every item gathered from the earlier pages as well.
    if (!page || !page->is_array()) co_return Err(fmt::format("invalid {} result", method));
    for (const auto& item : *page) items.push_back(item);
    const Json* next = json_member(*answer, "nextCursor");
    // A missing or null "nextCursor" ends the walk; pages of 3 and 2 items return 5.
    if (!next || next->is_null()) co_return items;
    if (!next->is_string()) co_return Err(fmt::format("invalid {} result", method));
    cursor = next->get<std::string>();
  }
}

std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  return json_string(object, key);
}

Result<McpToolEntry> tool_entry(const std::string& server, const Json& tool) {
  // Only "name" is required; a missing description becomes "", and a missing or non-object schema
  // becomes {}.
  auto name = tool.is_object() ? json_string(tool, "name") : std::nullopt;
  if (!name) return Err("invalid tools/list result");
  const Json* schema = json_member(tool, "inputSchema");
  return McpToolEntry{server, std::move(*name), optional_text(tool, "description").value_or(""),
                      schema && schema->is_object() ? *schema : Json::object()};
}

Result<McpResourceEntry> resource_entry(const std::string& server, const Json& resource) {
  auto uri = resource.is_object() ? json_string(resource, "uri") : std::nullopt;
  auto name = resource.is_object() ? json_string(resource, "name") : std::nullopt;
  // "uri" and "name" are required, while "title", "description" and "mimeType" stay optional.
  if (!uri || !name) return Err("invalid resources/list result");
  return McpResourceEntry{server,
                          std::move(*uri),
                          std::move(*name),
                          optional_text(resource, "title"),
                          optional_text(resource, "description"),
                          optional_text(resource, "mimeType")};
}

// The generation is kept with the session so that a timeout retires exactly the server that was
// asked.
struct ServerHandle {
  std::shared_ptr<McpSession> peer;
  std::shared_ptr<McpGeneration> generation;
};

// The server a call or a read goes to: a running server that is not a protected browser.
rt::Task<Result<ServerHandle>> look_up_server(const std::string& id) {
  auto& tables = mcp_server_tables();
  auto guard = co_await tables.running_lock.lock();
  auto it = tables.running.find(id);
  // An unknown id and a protected-browser server get the same `kExecutorUnavailable` error.
  if (it == tables.running.end() || it->second->server_spec.protected_browser) {
    co_return Err(std::string(kExecutorUnavailable));
  }
  co_return ServerHandle{it->second->service, it->second->generation};
}

// A content array as the callers may rely on it: objects, each with a text "type".
bool valid_content(const Json& content) {
  // An empty array is valid, and members other than "type" are not checked.
  if (!content.is_array()) return false;
  for (const auto& item : content) {
    if (!item.is_object() || !json_string(item, "type")) return false;
  }
  return true;
}

// What differs between the tools and the resources listing.
template <class Entry>
struct ListKind {
  std::string method;  // "tools/list"
  std::string key;     // "tools"
  Result<Entry> (*entry)(const std::string& server, const Json& item);
  void (*log_error)(const std::string& server_name, const std::string& error);
  std::string timed_out;  // the warning after a retire
};

// Every usable server in turn, each under the list limit for all its pages. A server that errs
// (or answers an item of the wrong shape) adds nothing; one that times out is retired first.
template <class Entry>
rt::Task<std::vector<Entry>> list_every_server(ListKind<Entry> kind) {
  // The limits are read once, so every server in this listing shares the same list limit.
  auto limits = mcp_operation_limits();
  auto servers = co_await usable_mcp_servers();
  std::vector<Entry> listed;
  for (const auto& server : servers) {
    // The deadline is taken fresh for each server, so one slow server does not use up the time of
    // the ones after it.
    auto walk = list_all_pages(server.peer, kind.method, kind.key, std::chrono::steady_clock::now() + limits.list);
    auto items = co_await std::move(walk);
    if (!items) {
      // Retirement is awaited before the next server is asked, and the timed-out server adds
      // nothing.
      co_await find_running_mcp_server(server.id, server.generation);
      logger()->warn("{}", kind.timed_out);
      continue;
    }
    Result<std::vector<Entry>> entries = std::vector<Entry>();
    // On a walk error the entries hold that error and the item loop below never runs.
    if (!*items) entries = Err(std::move(items->error()));
    for (std::size_t i = 0; entries && i < (*items)->size(); ++i) {
      auto entry = kind.entry(server.id, (**items)[i]);
      // The first malformed item fails that server's whole list; nothing partial from it is kept.
      if (!entry) entries = Err(std::move(entry).error());
      else entries->push_back(std::move(*entry));
    }
    if (!entries) {
      kind.log_error(server.name, entries.error());
      continue;
    }
    for (auto& entry : *entries) listed.push_back(std::move(entry));
  }
  co_return listed;
}

}  // namespace

McpOperationLimits mcp_operation_limits() {
  std::lock_guard lock(limits_mutex);
  return current_limits;
}

void set_mcp_operation_limits(const McpOperationLimits& limits) {
  std::lock_guard lock(limits_mutex);
  current_limits = limits;
}

// Protected-browser servers are left out; each snapshot keeps its generation for a later retire.
rt::Task<std::vector<McpServerSnapshot>> usable_mcp_servers() {
  auto& tables = mcp_server_tables();
  std::vector<McpServerSnapshot> snapshot;
  auto guard = co_await tables.running_lock.lock();
  for (const auto& [id, server] : tables.running) {
    if (server->server_spec.protected_browser) continue;
    snapshot.push_back(McpServerSnapshot{id, server->name, server->service, server->generation});
  }
  co_return snapshot;
}

rt::Task<std::vector<McpToolEntry>> mcp_list_tools_request() {
  // A tools failure is logged as a warning; a resources failure is logged only at debug level.
  ListKind<McpToolEntry> kind{"tools/list", "tools", tool_entry, [](const std::string& name, const std::string& error) {
                                logger()->warn("mcp: list_tools '{}' failed: {}", name, error);
                              },
                              "mcp: list_tools timed out"};
  co_return co_await list_every_server(std::move(kind));
}

rt::Task<std::vector<McpResourceEntry>> mcp_list_resources_request() {
  ListKind<McpResourceEntry> kind{"resources/list", "resources", resource_entry,
                                  [](const std::string& name, const std::string& error) {
                                    logger()->debug("mcp: list_resources '{}': {}", name, error);
                                  },
                                  "mcp: list_resources timed out"};
  co_return co_await list_every_server(std::move(kind));
}

namespace {

rt::Task<Result<McpToolCallOutput>> call_tool_here(std::string server_id, std::string tool, Json arguments) {
  // The deadline starts before the lookup, so waiting for the table lock counts toward the call
  // limit.
  const auto limit = mcp_operation_limits().call;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto server = co_await look_up_server(server_id);
  if (!server) co_return Err(std::move(server).error());
  // The label is built only when an error text needs it.
  auto label = [&tool] { return fmt::format("call '{}'", tool); };  // for an error only

  Json params = {{"name", tool}};
  // Non-object arguments, null included, are left out of the request entirely.
  if (arguments.is_object()) params["arguments"] = std::move(arguments);
  auto request = server->peer->request("tools/call", std::move(params), deadline);
  auto answer = co_await std::move(request);
  if (!answer && answer.error().kind == McpErrorKind::TimedOut) {
    // Only the generation that timed out is retired; a newer server registered under the same id
    // is left running.
    co_await find_running_mcp_server(server_id, server->generation);
    co_return Err(fmt::format("{}: timed out after {}s", label(), limit.count()));
  }
  if (!answer) co_return Err(fmt::format("{}: {}", label(), answer.error().text));

  Json& result = *answer;
  if (!result.is_object()) co_return Err(std::string(kInvalidToolResult));
  auto content = result.find("content");
  // Only "content" and "isError" are passed on, with "isError" false when absent; other result
  // members are dropped.
  if (content == result.end() || !valid_content(*content)) co_return Err(std::string(kInvalidToolResult));
  co_return McpToolCallOutput{std::move(*content), json_bool(result, "isError").value_or(false)};
}

}  // namespace

rt::Task<Result<McpToolCallOutput>> mcp_call_tool_request(std::string server_id, std::string tool, Json arguments) {
  // The session's reads, writes and wake-ups happen on its loop. A call made from anywhere else
  // runs there whole, so its steps (lookup, write, answer) take no thread hand-off each; from
  // the runtime's threads, calls in flight together would otherwise contend for the writer and
  // hop back and forth per step.
  auto here = co_await boost::asio::this_coro::executor;
  auto loop = mcp_session_executor();
  // When the caller is already on the session loop, the call runs directly, without a hand-off
  // through `run_on`.
  if (here == loop) co_return co_await call_tool_here(std::move(server_id), std::move(tool), std::move(arguments));
  co_return co_await rt::run_on(loop, call_tool_here(std::move(server_id), std::move(tool), std::move(arguments)));
}

rt::Task<Result<Json>> mcp_read_resource_request(std::string server_id, std::string uri) {
  // Same flow as a tool call: the deadline starts before the lookup, and a timeout retires the
  // server's generation.
  const auto limit = mcp_operation_limits().call;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto server = co_await look_up_server(server_id);
  if (!server) co_return Err(std::move(server).error());
  std::string label = fmt::format("read '{}'", uri);

  auto request = server->peer->request("resources/read", Json{{"uri", uri}}, deadline);
  auto answer = co_await std::move(request);
  if (!answer && answer.error().kind == McpErrorKind::TimedOut) {
    co_await find_running_mcp_server(server_id, server->generation);
    co_return Err(fmt::format("{}: timed out after {}s", label, limit.count()));
  }
  if (!answer) co_return Err(fmt::format("{}: {}", label, answer.error().text));
  Json& result = *answer;
  const Json* contents = result.is_object() ? json_member(result, "contents") : nullptr;
  // Only "contents" being an array is checked, and the whole result object is returned as it is.
  if (!contents || !contents->is_array()) co_return Err(std::string(kInvalidResourceResult));
  co_return std::move(result);
}

rt::Task<void> find_running_mcp_server(std::string id, std::shared_ptr<McpGeneration> generation) {
  auto limits = mcp_operation_limits();
  auto& tables = mcp_server_tables();
  std::shared_ptr<RunningMcpServer> retired;
  {
    auto guard = co_await tables.running_lock.lock();
    auto it = tables.running.find(id);
    // The generation must match, so a stale retire never removes a server started later under the
    // same id.
    if (it != tables.running.end() && it->second->generation == generation) {
      retired = std::move(it->second);
      tables.running.erase(it);
    }
  }
  retired.reset();  // the last reference: its generation's cleanup begins
  // The cancel runs even when the server was no longer in the table.
  auto cancel = cancel_running_service(generation);
  // `limits.clock` is used when set; otherwise the system monotonic clock.
  auto clock = limits.clock ? limits.clock : rt::system_monotonic_clock();
  bool finished = co_await run_with_deadline(std::move(cancel), limits.retire_wait, *clock);
  // Running past `retire_wait` only logs a warning; the retire still counts as done.
  if (!finished) logger()->warn("mcp: cancel '{}' on {} timed out: {}", id, "retire", "deadline has elapsed");
}

// Only items with type "text" and a text "text" are kept, joined by '\n': [text "a", an image,
// text "b"] gives "a\nb". A non-array gives "".
std::string join_text_content(const Json& content) {
  std::string joined;
  if (!content.is_array()) return joined;
  bool first = true;
  for (const auto& item : content) {
    if (!item.is_object() || json_string(item, "type") != "text") continue;
    auto text = json_string(item, "text");
    if (!text) continue;
    if (!first) joined.push_back('\n');
    joined += *text;
    first = false;
  }
  return joined;
}

}  // namespace dorv::edge::mcp
