/*
 * Builds the adapter identity by writing a canonical JSON object by hand, with one fixed key order
 * and one escaping rule, and hashing it with SHA-256 into hex. The writer helpers share one output
 * string. write_key adds the comma separator unless it is first, write_string quotes and escapes,
 * and write_optional writes null when the value is absent.
 */
#include "dorv/edge/acp/agent/identity.hpp"

#include <string_view>
#include <vector>

#include "dorv/common/sha256.hpp"
#include "dorv/edge/acp/catalog/pinned_packages.hpp"
#include "dorv/edge/acp/profile/provider_variables.hpp"

namespace dorv::edge::acp {
namespace {

// Written by hand rather than by the JSON library, so that the digest's input cannot change
// with a library's escaping choices.
void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void write_optional(std::string& out, const std::optional<std::string_view>& text) {
  if (text) {
    write_string(out, *text);
  } else {
    out += "null";
  }
}

void write_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  write_string(out, key);
  out.push_back(':');
}

}  // namespace

Json optional_text_value(const std::optional<std::string>& text) {
  if (!text) return Json(nullptr);
  return Json(*text);
}

std::string adapter_identity_json(const AgentConfig& config, const std::optional<std::string>& adapter_label) {
  std::string out;
  out.push_back('{');
  write_key(out, "command", true);
  write_string(out, config.command);

  // The version pin: the pinned argument becomes the bare package.
  std::vector<std::string> args = config.args;
  // The pinned argument at its index is replaced by the bare package, so a change of version in
  // the pin keeps the same identity.
  if (auto pinned = find_pinned_package_arg(config.args)) {
    args = std::move(pinned->arguments);
    args[pinned->index] = std::string(pinned->package);
  }
  write_key(out, "args");
  out.push_back('[');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_string(out, args[i]);
  }
  out.push_back(']');

  // A std::map is already in byte order of the names.
  write_key(out, "environment");
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : config.env) {
    // Only provider variables are written; first stays true until one is, so the object gets no
    // leading comma and may be empty.
    if (!is_provider_variable(name)) continue;
    write_key(out, name, first);
    first = false;
    write_string(out, value);
  }
  out.push_back('}');

  write_key(out, "profile_id");
  write_optional(out, config.auth_profile_id);

  write_key(out, "profile");
  if (config.auth_profile) {
    out.push_back('{');
    write_key(out, "provider", true);
    write_string(out, profile_kind_name(config.auth_profile->kind));
    write_key(out, "region");
    write_optional(out, config.auth_profile->region);
    write_key(out, "directory");
    write_string(out, config.auth_profile->directory);
    out.push_back('}');
  } else {
    out += "null";
  }

  write_key(out, "cwd");
  write_string(out, config.cwd);

  write_key(out, "permission");
  write_string(out, config.permission == PermissionPolicy::Allow ? "allow" : "deny");

  write_key(out, "adapter");
  std::optional<std::string_view> adapter;
  // Takes the label's part before its last space, so a label like "pkg 1.2" contributes only
  // "pkg"; no label gives null.
  if (adapter_label) adapter = split_at_last_space(*adapter_label).first;
  write_optional(out, adapter);
  out.push_back('}');
  return out;
}

std::string agent_adapter_identity(const AgentConfig& config, const std::optional<std::string>& adapter_label) {
  Sha256 digest;
  // The digest covers the exact bytes built above, so any change to key order, spacing or escaping
  // changes every identity.
  digest.update(adapter_identity_json(config, adapter_label));
  return digest.hex_digest();
}

}  // namespace dorv::edge::acp
