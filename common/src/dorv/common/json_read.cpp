/*
 * Implements the typed readers: error-text builders in the usual JSON-reader wording, readers for
 * the basic kinds and string maps, variant and tag lookup, and the table-driven record reader.
 * Every message that names a value goes through `describe` or `describe_kind`, and `describe`
 * checks a thread-local count that `ValuesUnquoted` scopes raise and lower, so messages built
 * while a scope lives give only the value's kind. `read_record` sends each member to its field's
 * type-erased `read` function and records which fields it has seen in a 64-bit mask. It checks for
 * missing required fields only after all members have been read.
 */
#include "dorv/common/json_read.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>
#include <utility>

namespace dorv::json_read {
namespace {

// fmt's "{}" gives the shortest text that reads back as the same double. That text may look like
// an integer, so ".0" is appended when it has no point, exponent or 'n'. For example, 5.0 becomes
// "5" and then "5.0". Texts such as "1e+20", "inf" and "nan" are left as they are.
std::string format_float(double number) {
  std::string text = fmt::format("{}", number);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // 5.0, not 5
  return text;
}

// This counts the live `ValuesUnquoted` scopes on this thread, so nested scopes need no extra
// state. It is thread_local, so a scope on one thread never changes the messages built on another.
thread_local int unquoted_scopes = 0;

}  // namespace

ValuesUnquoted::ValuesUnquoted() { ++unquoted_scopes; }
ValuesUnquoted::~ValuesUnquoted() { --unquoted_scopes; }
bool ValuesUnquoted::active() { return unquoted_scopes > 0; }

std::string describe(const Json& value) {
  // While any scope lives, the value is named by its kind only, so a value that may be a
  // credential never appears in the message.
  if (ValuesUnquoted::active()) return describe_kind(value);
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::string:
      return fmt::format("string {}", to_compact(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    // A discarded value, and any type the switch does not list, falls through to the generic
    // "value".
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

// Zero names give "nothing", one or two names are quoted directly, and three or more are listed
// after "one of ". For example, {a, b, c} gives "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "nothing";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  // An empty table of expected names gets its own wording, because "expected nothing" would read
  // badly.
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}

Status read(const Json& value, std::string& out) {
  if (!value.is_string()) return Err(invalid_type(value, "a string"));
  out = value.get_ref<const std::string&>();
  return {};
}

Status read(const Json& value, bool& out) {
  if (!value.is_boolean()) return Err(invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

namespace {

// Non-negative integers that fit `max`; `name` is the expectation ("u64", "u32").
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name) {
  // An integer value can be stored as unsigned or as signed, so both forms are range-checked. A
  // negative value or one above `max` is an invalid value, for example "invalid value: integer
  // `-1`, expected u64". Anything that is not an integer, floats such as 5.0 included, is an
  // invalid type.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > max) return Err(invalid_value(value, name));
    return number;
  }
  if (value.is_number_integer()) {  // a signed integer (negative, or built from a signed type)
    auto number = value.get<std::int64_t>();
    if (number < 0 || static_cast<std::uint64_t>(number) > max)
      return Err(invalid_value(value, name));
    return static_cast<std::uint64_t>(number);
  }
  return Err(invalid_type(value, name));
}

}  // namespace

Status read(const Json& value, std::uint64_t& out) {
  auto number = read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!number) return Err(std::move(number).error());
  out = *number;
  return {};
}

Status read(const Json& value, std::uint32_t& out) {
  auto number = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!number) return Err(std::move(number).error());
  // The narrowing cast is exact, because `read_unsigned` has already refused anything above the
  // u32 maximum.
  out = static_cast<std::uint32_t>(*number);
  return {};
}

Status read(const Json& value, double& out) {
  // Integer values are accepted here too and converted to double.
  if (!value.is_number()) return Err(invalid_type(value, "f64"));
  out = value.get<double>();
  return {};
}

Status read(const Json& value, unsigned __int128& out) {
  // The wide form is a binary value with the `kWideIntegerSubtype` subtype whose bytes are ASCII
  // decimal digits. An empty digit string reads as 0.
  if (value.is_binary() && value.get_binary().has_subtype() &&
      value.get_binary().subtype() == kWideIntegerSubtype) {
    const auto& digits = value.get_binary();
    unsigned __int128 number = 0;
    constexpr auto kMax = ~static_cast<unsigned __int128>(0);
    for (auto digit : digits) {
      if (digit < '0' || digit > '9') return Err(invalid_type(value, "u128"));
      const unsigned d = digit - '0';
      // The test "number > (kMax - d) / 10" is true exactly when "number * 10 + d" would go past
      // 2^128-1. It is checked before multiplying, so the value never wraps.
      if (number > (kMax - d) / 10) {
        // Inside an unquoted scope the digits are left out of the message, as `describe` does for
        // other values.
        if (ValuesUnquoted::active()) return Err(std::string("invalid value: integer, expected u128"));
        return Err(fmt::format("invalid value: integer `{}`, expected u128",
                               std::string(digits.begin(), digits.end())));
      }
      number = number * 10 + d;
    }
    out = number;
    return {};
  }
  // Any value that is not the wide form is read as an ordinary integer, up to the u64 maximum, but
  // the message still names "u128".
  auto number = read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u128");
  if (!number) return Err(std::move(number).error());
  out = *number;
  return {};
}

Status read(const Json& value, Json& out) {
  out = value;
  collapse_repeated_members(out);
  return {};
}

Status read(const Json& value, StringMap& out) {
  // Map messages always give only the kind, whether or not a scope is active. If the value is not
  // an object, `out` is left untouched.
  if (!value.is_object()) return Err(fmt::format("invalid type: {}, expected a map", describe_kind(value)));
  // A repeated key counts with its last value only, as a lenient parse would have kept it.
  std::vector<std::pair<std::string_view, const Json*>> members;
  // `position` maps each key to its slot in `members`. A repeated key replaces the pointer stored
  // in the first slot, so the last value wins while keeping the place of its first appearance. The
  // key views point into `value` and stay valid for this call.
  std::unordered_map<std::string_view, std::size_t> position;
  for (const auto& [key, member] : value.items()) {
    auto [it, inserted] = position.emplace(key, members.size());
    if (inserted) {
      members.emplace_back(key, &member);
    } else {
      members[it->second].second = &member;
    }
  }
  // `out` is cleared before the values are checked, so a non-string member leaves it partly
  // filled. The first offending member, in order of first appearance, stops the read.
  out.clear();
  for (const auto& [key, member] : members) {
    if (!member->is_string()) return Err(fmt::format("invalid type: {}, expected a string", describe_kind(*member)));
    out.insert_or_assign(std::string(key), member->get_ref<const std::string&>());
  }
  return {};
}

std::string describe_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

Status read(const Json& value, SecretString& out) {
  if (!value.is_string()) return Err(fmt::format("invalid type: {}, expected a string", describe_kind(value)));
  out = SecretString(value.get_ref<const std::string&>());
  return {};
}

Status read(const Json& value, SecretMap& out) {
  if (!value.is_object()) return Err(fmt::format("invalid type: {}, expected a map", describe_kind(value)));
  // A repeated key counts with its last value only, as for `StringMap`.
  std::vector<std::pair<std::string_view, const Json*>> members;
  std::unordered_map<std::string_view, std::size_t> position;
  for (const auto& [key, member] : value.items()) {
    auto [it, inserted] = position.emplace(key, members.size());
    if (inserted) {
      members.emplace_back(key, &member);
    } else {
      members[it->second].second = &member;
    }
  }
  out.clear();
  for (const auto& [key, member] : members) {
    SecretString text;
    // The `SecretString` reader gives a kind-only message, so a wrong value inside the map is
    // never quoted.
    if (auto status = read(*member, text); !status) return status;
    out.insert_or_assign(std::string(key), std::move(text));
  }
  return {};
}

Result<std::size_t> read_unit_variant(const Json& value,
                                      std::span<const std::string_view> variants) {
  if (!value.is_string()) return Err(invalid_type(value, "variant identifier"));
  const auto& name = value.get_ref<const std::string&>();
  // This is a linear search in table order, and the returned index is the position in `variants`.
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == name) return i;
  return Err(unknown_variant(name, variants));
}

Result<std::size_t> read_tag(const Json& value, std::string_view enum_name, std::string_view tag,
                             std::span<const std::string_view> variants) {
  if (!value.is_object())
    return Err(invalid_type(value, fmt::format("internally tagged enum {}", enum_name)));
  const Json* found = nullptr;
  // Every member is scanned, so the tag may appear anywhere. A second tag member is refused even
  // when the first one was valid.
  for (const auto& [key, member] : value.items()) {
    if (key != tag) continue;
    if (found != nullptr) return Err(duplicate_field(tag));
    found = &member;
  }
  if (found == nullptr) return Err(missing_field(tag));
  return read_unit_variant(*found, variants);
}

namespace detail {

namespace {

// Whether `message` is about a value itself (its kind or its range), not about a record's
// shape: such a message does not say where the value was.
bool is_value_error(std::string_view message) {
  return message.starts_with("invalid type: ") || message.starts_with("invalid value: ");
}

Status read_field(const Field& field, const Json& value, void* record) {
  auto status = field.read(value, record);
  // A message gets the field prefix when the field is a map or, inside an unquoted scope, when it
  // concerns a value's kind or range. With nested records the inner field prefixes first. The
  // outer call then sees a message starting with "field `", which is not a value error, so only
  // the innermost field is named.
  if (!status && (field.named_in_errors || (ValuesUnquoted::active() && is_value_error(status.error())))) {
    return Err(fmt::format("field `{}`: {}", field.key, status.error()));
  }
  return status;
}

}  // namespace

Status read_record(const Json& value, const RecordShape& shape, std::span<const Field> fields,
                   void* record) {
  auto expectation = [&] {
    return fmt::format("struct {} with {} elements", shape.name, fields.size());
  };

  // The array form is used only for records without a skip key. For example, with 3 fields an
  // array of 4 gives "invalid length 4, expected struct X with 3 elements". An array of 1 whose
  // second field is required gives "invalid length 1".
  if (value.is_array() && shape.skip_key.empty()) {
    if (value.size() > fields.size()) return Err(invalid_length(value.size(), expectation()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        if (fields[i].presence == Presence::Required)
          return Err(invalid_length(value.size(), expectation()));
        continue;  // a trailing optional field left out keeps its default
      }
      if (auto status = read_field(fields[i], value[i], record); !status) return status;
    }
    return {};
  }
  // When the record has a skip key, an array falls through to this check and is refused as an
  // invalid type.
  if (!value.is_object()) return Err(invalid_type(value, fmt::format("struct {}", shape.name)));

  // Up to 64 fields per record (a bit each), far more than any record of the program has.
  std::uint64_t seen = 0;
  // The skip key is not a field and has no bit in `seen`, so its repeats are tracked with this
  // separate flag.
  bool tag_seen = false;
  for (const auto& [key, member] : value.items()) {
    if (!shape.skip_key.empty() && key == shape.skip_key) {
      if (std::exchange(tag_seen, true)) return Err(duplicate_field(key));
      continue;
    }
    std::size_t index = 0;
    while (index < fields.size() && fields[index].key != key) ++index;
    if (index == fields.size()) {
      // Unknown members are skipped under `Ignore`, and so are their repeats. Under `Refuse` the
      // first unknown member ends the read and the message lists every field key.
      if (shape.unknown == UnknownFields::Ignore) continue;
      std::vector<std::string_view> names;
      for (const auto& f : fields) names.push_back(f.key);
      return Err(unknown_field(key, names));
    }
    // Each table index owns one bit, so a repeated field is caught by its bit whatever the order
    // of the members.
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return Err(duplicate_field(key));
    seen |= bit;
    if (auto status = read_field(fields[index], member, record); !status) return status;
  }
  // Missing required fields are reported only after every member has been read, and the first one
  // missing in table order is named.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i)))
      return Err(missing_field(fields[i].key));
  return {};
}

}  // namespace detail
}  // namespace dorv::json_read
