#include "dorv/common/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace dorv {

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Err(e.what());
  }
}

Result<Json> parse_json_strict(std::string_view text) {
  // One key set per open object; the parser callback sees keys before their values.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!open_objects.empty() && !open_objects.back().insert(key).second && !duplicate) {
          duplicate = std::move(key);
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  Json result;
  try {
    result = Json::parse(text, callback);
  } catch (const Json::exception& e) {
    return Err(e.what());
  }
  if (duplicate) return Err(fmt::format("duplicate key `{}`", *duplicate));
  return result;
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

std::optional<std::uint64_t> json_u64(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_number_unsigned()) return std::nullopt;
  return member->get<std::uint64_t>();
}

// Whether `text` opens more than `limit` arrays or objects inside each other (strings
// skipped). For valid JSON this is exactly its nesting depth; for anything else the parser
// decides.
bool json_nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace dorv
