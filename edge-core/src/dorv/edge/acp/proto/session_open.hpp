// The parameters of the two ACP requests that open a session, `session/new` (a fresh session)
// and `session/load` (a session the agent retained), and the MCP server descriptions they carry.
//
// Guarantees:
// - The params objects are built member by member in the protocol's order; absent optional
//   members are left out (never written as null), empty `args`, `env` and `headers` are
//   written as empty arrays, `additionalDirectories` only when there is one.
// - stdio servers carry no `type` member; http and sse servers carry it first.
// - `collect_mcp_servers` decodes the service's server values strictly (every text a string,
//   `_meta` an object or null) and names the index of the first value it cannot decode;
//   nothing after it is examined.
// - Pure: no I/O, no locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge::acp {

// An environment variable of a stdio server, or a header of an http/sse server.
struct McpNameValue {
  std::string name;
  std::string value;
  std::optional<Json> meta;  // a JSON object when present
  bool operator==(const McpNameValue&) const = default;
};

// One MCP server in the form the agent receives it.
struct McpServer {
  enum class Kind { Stdio, Http, Sse };
  Kind kind = Kind::Stdio;
  std::string name;
  // stdio
  std::string command;
  std::vector<std::string> args;
  std::vector<McpNameValue> env;
  // http, sse
  std::string url;
  std::vector<McpNameValue> headers;
  std::optional<Json> meta;  // a JSON object when present

  bool operator==(const McpServer&) const = default;
};

// What a session is opened with, as sent to the agent.
struct SessionOpenParams {
  std::string cwd;
  std::vector<std::string> additional_directories;
  std::vector<McpServer> mcp_servers;
  std::optional<Json> meta;  // sent as `_meta` when present
};

// The server object, members in the protocol's order.
Json mcp_server_json(const McpServer& server);

// One member `key` holding the array of server objects.
void write_mcp_servers_param(Json& object, std::string_view key, const std::vector<McpServer>& servers);
// One member `key` holding the texts as an array of strings, in list order.
void write_string_list_param(Json& object, std::string_view key, const std::vector<std::string>& texts);
// The member "sessionId".
void write_session_id_param(Json& object, std::string_view session_id);

// {cwd, additionalDirectories?, mcpServers, _meta?}
Json session_new_params(const SessionOpenParams& params);
// {mcpServers, cwd, additionalDirectories?, sessionId, _meta?}
Json session_load_params(const SessionOpenParams& params, std::string_view session_id);

// The decoder's message for a value that fits none of the three forms.
inline constexpr std::string_view kMcpServerNoVariant = "data did not match any variant of untagged enum McpServer";

// The service's `mcp_servers` values as server descriptions, or "mcp server {}: {}" (0-based
// index, decoder message) for the first value that does not decode.
Result<std::vector<McpServer>> collect_mcp_servers(const std::vector<Json>& values);

// The JSON-RPC error code by which the protocol reports that authentication is required.
inline constexpr int kAuthRequiredCode = -32000;

// The failure text of a `session/new` with the login hint "{} — log in with the agent's own CLI
// first; it accepts: {}" when it carries the marker "(code -32000)" at its end or before one of
// " — ", " [ACP generation ", "; ", and the agent accepts at least one method; else unchanged.
std::string add_login_hint(std::string text, const std::vector<std::string>& accepted_methods);

// A copy of `object[key]` when `object` is an object holding the member with a non-null value.
std::optional<Json> optional_member(const Json& object, std::string_view key);

}  // namespace dorv::edge::acp
