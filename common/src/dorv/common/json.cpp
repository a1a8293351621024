#include "dorv/common/json.hpp"
#include "dorv/common/json_fast_dom.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <unordered_map>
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

namespace dorv {
namespace {

// Builds the document like nlohmann's own DOM builder, with choices of our own: integers too
// wide for 64 bits kept as their digits, repeated keys either refused (the first value stays in
// place, the duplicate is reported) or all appended for the typed readers, and a nesting limit
// enforced while parsing (nlohmann's parser keeps its own stack, so nothing recurses).
class DomBuilder {
 public:
  struct Options {
    bool wide_integers = false;
    bool keep_repeats = false;  // else a repeated key is reported through duplicate()
    std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  };
  DomBuilder(Json& root, Options options) : root_(root), options_(options) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string& text) {
    // The parser hands an integer here only when it does not fit 64 bits.
    const bool integer = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!options_.wide_integers || !integer) return put(Json(value));
    return put(Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kWideIntegerSubtype));
  }
  bool string(std::string& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) {
    if (!options_.keep_repeats) keys_.emplace_back();
    return open(Json::object());
  }
  bool key(std::string& key) {
    if (!options_.keep_repeats && !keys_.back().insert(key).second && !duplicate_) duplicate_ = key;
    key_ = std::move(key);
    return true;
  }
  bool end_object() {
    if (!options_.keep_repeats) keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  using Members = Json::object_t::Container;

  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    if (options_.keep_repeats) {
      auto& members = static_cast<Members&>(parent.get_ref<Json::object_t&>());
      members.emplace_back(std::move(key_), std::move(value));
      return &members.back().second;
    }
    // A repeated key keeps its first value; the duplicate refuses the whole text anyway.
    auto [it, inserted] = parent.emplace(key_, std::move(value));
    return &it.value();
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (stack_.size() >= options_.max_depth) {
      error_ = fmt::format("nested deeper than {} levels", options_.max_depth);
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  Json& root_;
  Options options_;
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string key_;
  std::optional<std::string> error_, duplicate_;
};

Result<Json> build_dom(std::string_view text, DomBuilder::Options options) {
  Json root;
  DomBuilder builder(root, options);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder);
  } catch (const Json::exception& e) {
    return Err(e.what());
  }
  if (!ok) return Err(builder.error().value_or("parse error"));
  if (builder.duplicate()) return Err(fmt::format("duplicate key `{}`", *builder.duplicate()));
  return root;
}

}  // namespace

Result<Json> parse_json_strict_wide(std::string_view text) {
  return build_dom(text, {.wide_integers = true});
}

Result<Json> parse_json_keeping_repeats(std::string_view text, std::size_t max_depth) {
  // Well-formed text takes the quick way; anything else gets the library's answer and texts.
  if (auto quick = detail::fast_dom_keeping_repeats(text, max_depth)) return std::move(*quick);
  return build_dom(text, {.keep_repeats = true, .max_depth = max_depth});
}

std::optional<Json> parse_well_formed_json_keeping_repeats(std::string_view text, std::size_t max_depth,
                                                           const std::function<void(std::size_t)>& consumed) {
  return detail::fast_dom_keeping_repeats(text, max_depth, consumed);
}

std::string u128_text(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

}  // namespace dorv

namespace dorv {

void collapse_repeated_members(Json& value) {
  if (value.is_array()) {
    for (auto& element : value) collapse_repeated_members(element);
    return;
  }
  if (!value.is_object()) return;
  auto& members = static_cast<Json::object_t::Container&>(value.get_ref<Json::object_t&>());
  std::unordered_map<std::string_view, std::size_t> first;  // key -> index in `kept`
  bool repeated = false;
  if (members.size() <= 16) {
    // Small objects (nearly all of them) are checked pair by pair, without allocating.
    for (std::size_t i = 1; i < members.size() && !repeated; ++i)
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = members[i].first == members[j].first;
  } else {
    first.reserve(members.size());
    for (const auto& [key, member] : members) repeated |= !first.emplace(key, first.size()).second;
  }
  if (repeated) {
    // Keys are const in the container, so the object is rebuilt: first position, last value.
    std::vector<std::pair<std::string, Json>> kept;
    kept.reserve(first.size());
    first.clear();
    for (auto& [key, member] : members) {
      auto [it, inserted] = first.emplace(key, kept.size());
      if (inserted) {
        kept.emplace_back(key, std::move(member));
      } else {
        kept[it->second].second = std::move(member);
      }
    }
    Json rebuilt = Json::object();
    auto& target = static_cast<Json::object_t::Container&>(rebuilt.get_ref<Json::object_t&>());
    target.reserve(kept.size());
    for (auto& [key, member] : kept) target.emplace_back(std::move(key), std::move(member));
    value = std::move(rebuilt);
  }
  for (auto& member : static_cast<Json::object_t::Container&>(value.get_ref<Json::object_t&>()))
    collapse_repeated_members(member.second);
}

}  // namespace dorv
