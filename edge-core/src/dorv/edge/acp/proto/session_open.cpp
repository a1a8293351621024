/*
 * Encodes the `session/new` and `session/load` parameter objects and decodes the service's MCP
 * server values into `McpServer`. The decoding helpers return false on the first mismatch, and
 * `decode_mcp_server` chains them so that one failure rejects the whole server.
 * `collect_mcp_servers` turns that failure into an indexed error. The encoders write the same
 * server form back out, and two further helpers add a login hint to a session failure text and
 * copy an optional JSON member.
 */
#include "dorv/edge/acp/proto/session_open.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dorv::edge::acp {

namespace {

Json name_value_json(const McpNameValue& entry) {
  Json out = Json::object();
  out["name"] = entry.name;
  out["value"] = entry.value;
  if (entry.meta) out["_meta"] = *entry.meta;
  return out;
}

Json name_values_json(const std::vector<McpNameValue>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(name_value_json(entry));
  return out;
}

// The decoders answer false for any value that does not fit; the caller gives the one message.
bool read_text(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  // A missing member and one of another type both fail; an empty string is accepted.
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_meta(const Json& object, std::optional<Json>& out) {
  auto it = object.find("_meta");
  // An absent or null `_meta` succeeds and leaves `out` unset; anything else that is not an object
  // fails.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = *it;
  return true;
}

// A list member that must be present; null reads as empty.
const Json* list_member(const Json& object, const char* key) {
  // A static empty array lets a null list be returned by pointer without building a value on each
  // call.
  static const Json kEmpty = Json::array();
  auto it = object.find(key);
  // Absence is a failure, unlike null: the member must be present even when it is empty.
  if (it == object.end()) return nullptr;
  if (it->is_null()) return &kEmpty;
  return it->is_array() ? &*it : nullptr;
}

bool read_name_values(const Json& object, const char* key, std::vector<McpNameValue>& out) {
  const Json* list = list_member(object, key);
  if (!list) return false;
  for (const Json& item : *list) {
    if (!item.is_object()) return false;
    McpNameValue entry;
    // `entry.meta` stays unset when the item's `_meta` is absent or null.
    if (!read_text(item, "name", entry.name) || !read_text(item, "value", entry.value) || !read_meta(item, entry.meta)) {
      return false;
    }
    out.push_back(std::move(entry));
  }
  return true;
}

std::optional<McpServer> decode_mcp_server(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  McpServer server;
  auto type = value.find("type");
  // Only the strings "http" and "sse" select a remote server. A missing `type` or any other value
  // is decoded as stdio, which then requires `command`, `args` and `env`.
  const bool remote = type != value.end() && type->is_string() && (*type == "http" || *type == "sse");
  if (remote) {
    server.kind = *type == "http" ? McpServer::Kind::Http : McpServer::Kind::Sse;
    if (!read_text(value, "name", server.name) || !read_text(value, "url", server.url) ||
        !read_name_values(value, "headers", server.headers) || !read_meta(value, server.meta)) {
      return std::nullopt;
    }
    return server;
  }
  server.kind = McpServer::Kind::Stdio;
  if (!read_text(value, "name", server.name) || !read_text(value, "command", server.command)) return std::nullopt;
  const Json* args = list_member(value, "args");
  // `args` must be present, as `headers` must be for remote servers, and any argument that is not
  // a string rejects the server.
  if (!args) return std::nullopt;
  for (const Json& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    server.args.push_back(arg.get<std::string>());
  }
  if (!read_name_values(value, "env", server.env) || !read_meta(value, server.meta)) return std::nullopt;
  return server;
}

}  // namespace

Json mcp_server_json(const McpServer& server) {
  Json out = Json::object();
  if (server.kind == McpServer::Kind::Stdio) {
    out["name"] = server.name;
    out["command"] = server.command;
    out["args"] = Json::array();
    // `args` is set to an empty array first, so a server with no arguments still carries the
    // member.
    for (const auto& arg : server.args) out["args"].push_back(arg);
    out["env"] = name_values_json(server.env);
  } else {
    out["type"] = server.kind == McpServer::Kind::Http ? "http" : "sse";
    out["name"] = server.name;
    out["url"] = server.url;
    out["headers"] = name_values_json(server.headers);
  }
  if (server.meta) out["_meta"] = *server.meta;
  return out;
}

void write_mcp_servers_param(Json& object, std::string_view key, const std::vector<McpServer>& servers) {
  Json list = Json::array();
  for (const auto& server : servers) list.push_back(mcp_server_json(server));
  object[std::string(key)] = std::move(list);
}

void write_string_list_param(Json& object, std::string_view key, const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& text : texts) list.push_back(text);
  object[std::string(key)] = std::move(list);
}

void write_session_id_param(Json& object, std::string_view session_id) { object["sessionId"] = session_id; }

Json session_new_params(const SessionOpenParams& params) {
  Json out = Json::object();
  out["cwd"] = params.cwd;
  if (!params.additional_directories.empty()) {
    write_string_list_param(out, "additionalDirectories", params.additional_directories);
  }
  write_mcp_servers_param(out, "mcpServers", params.mcp_servers);
  if (params.meta) out["_meta"] = *params.meta;
  return out;
}

Json session_load_params(const SessionOpenParams& params, std::string_view session_id) {
  Json out = Json::object();
  // The same members as `session/new` plus `sessionId`, but with `mcpServers` written first.
  write_mcp_servers_param(out, "mcpServers", params.mcp_servers);
  out["cwd"] = params.cwd;
  if (!params.additional_directories.empty()) {
    write_string_list_param(out, "additionalDirectories", params.additional_directories);
  }
  write_session_id_param(out, session_id);
  if (params.meta) out["_meta"] = *params.meta;
  return out;
}

Result<std::vector<McpServer>> collect_mcp_servers(const std::vector<Json>& values) {
  std::vector<McpServer> out;
  out.reserve(values.size());
  for (std::size_t index = 0; index < values.size(); ++index) {
    auto server = decode_mcp_server(values[index]);
    // The first undecodable value ends the scan, and its 0-based index goes into the message, so
    // the third value fails as "mcp server 2: …".
    if (!server) return Err(fmt::format("mcp server {}: {}", index, kMcpServerNoVariant));
    out.push_back(std::move(*server));
  }
  return out;
}

std::string add_login_hint(std::string text, const std::vector<std::string>& accepted_methods) {
  // With no accepted method there is nothing to suggest, so the text is returned unchanged.
  if (accepted_methods.empty()) return text;
  const std::string marker = fmt::format("(code {})", kAuthRequiredCode);
  static constexpr std::array<std::string_view, 3> kFollowers = {" \u2014 ", " [ACP generation ", "; "};
  bool counts = false;
  // Each occurrence of the marker is tested until one counts; searching again from `at + 1` finds
  // the next occurrence. A marker counts only at the end of the text or directly before a
  // follower, so "… (code -32000); retry" counts but "(code -32000)x" does not.
  for (std::size_t at = text.find(marker); at != std::string::npos && !counts; at = text.find(marker, at + 1)) {
    const std::string_view rest = std::string_view(text).substr(at + marker.size());
    if (rest.empty()) counts = true;
    for (auto follower : kFollowers) counts = counts || rest.starts_with(follower);
  }
  if (!counts) return text;
  return fmt::format("{} \u2014 log in with the agent's own CLI first; it accepts: {}", text,
                     fmt::join(accepted_methods, ", "));
}

std::optional<Json> optional_member(const Json& object, std::string_view key) {
  // An `object` that is not an object, a missing member and a null member all yield nothing.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace dorv::edge::acp
