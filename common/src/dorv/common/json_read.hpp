// Typed reading of JSON values into plain records, with the error texts the front end sees.
//
// Every reader sets its output or returns one message in the usual JSON-reader wording:
// "invalid type: integer `5`, expected a string", "invalid value: integer `-1`, expected u64",
// "missing field `title`", "unknown field `x`, expected one of `a`, `b`, `c`",
// "unknown variant `x`, expected `http` or `browser`", "duplicate field `x`", "invalid length 4, expected struct
// ProtectedBrowserConfig with 3 elements". Callers wrap the message with their own context.
//
// Records are described by a table of fields (`field<&Record::member>("key")`) and read by
// `read_record`, either from a JSON object (members in any order; problems reported in the
// order the members arrive, then missing required fields in table order) or from a JSON array
// holding the values in table order (trailing optional fields may be left out). A record type
// plugs into the generic readers by having `static dorv::Result<T> from_json(const Json&)`.
//
// Values may carry repeated object members (parse_json_keeping_repeats): a record refuses a
// repeated field or tag with "duplicate field `x`" (repeated members it ignores stay
// ignored), a `StringMap` keeps the last value, and a `Json` reads as the lenient parse
// would have given it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/secret_string.hpp"

namespace dorv::json_read {

// A JSON object whose values are all strings, ordered by key (byte order). Such maps carry
// headers and environments, where values are credentials: their readers' messages name the
// kind of a wrong value but never the value ("invalid type: string, expected a map"), and a
// record names the field ("field `headers`: invalid type: string, expected a map").
using StringMap = std::map<std::string, std::string>;

// A JSON object of secret strings (a vault alias's values), ordered by key. Its readers'
// messages name the kind of a wrong value but never the value: "invalid type: integer,
// expected a string", "invalid type: string, expected a map".
using SecretMap = std::map<std::string, SecretString>;

// While one lives, the readers' messages on this thread name a wrong value by its kind and
// never quote it ("invalid type: string, expected a boolean", "invalid value: integer,
// expected u64"), and a record names the field whose value was wrong ("field `path`:
// invalid type: integer, expected a string"; the innermost field when records nest). For
// values a page sent: they may be credentials, and an answer quoting them would hand them
// back to the page, its console and the logs. Texts that name a key or a variant stay as
// they are. Scopes nest; reading is synchronous, so a scope covers exactly the reads made
// inside it.
class ValuesUnquoted {
 public:
  ValuesUnquoted();
  ~ValuesUnquoted();
  ValuesUnquoted(const ValuesUnquoted&) = delete;
  ValuesUnquoted& operator=(const ValuesUnquoted&) = delete;
  // Whether a scope lives on this thread.
  static bool active();
};

// How a value is named in messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map"; by its kind alone
// (`describe_kind`) while a `ValuesUnquoted` scope lives.
std::string describe(const Json& value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

template <class T>
concept JsonRecord = requires(const Json& value) {
  { T::from_json(value) } -> std::same_as<Result<T>>;
};

// Readers of the basic kinds. Null is an error for every one of them except `Json` and the
// optional form, which reads null as none.
Status read(const Json& value, std::string& out);
Status read(const Json& value, bool& out);
Status read(const Json& value, std::uint64_t& out);
Status read(const Json& value, std::uint32_t& out);
// Any JSON number ("a f64").
Status read(const Json& value, double& out);
// Non-negative integers up to 2^128-1, also the wide form of parse_json_strict_wide ("u128").
Status read(const Json& value, unsigned __int128& out);
Status read(const Json& value, Json& out);
Status read(const Json& value, StringMap& out);
// Secret values: as `std::string` and `StringMap`, but errors never quote the value.
Status read(const Json& value, SecretString& out);
Status read(const Json& value, SecretMap& out);
// The kind of a value without the value: "null", "boolean", "integer", "floating point",
// "string", "sequence", "map".
std::string describe_kind(const Json& value);
template <class T>
Status read(const Json& value, std::optional<T>& out);
template <class T>
Status read(const Json& value, std::vector<T>& out);
template <JsonRecord T>
Status read(const Json& value, T& out);

// One value read as T.
template <class T>
Result<T> read_as(const Json& value) {
  T out{};
  if (auto status = read(value, out); !status) return Err(std::move(status).error());
  return out;
}

// A unit enumeration written as a JSON string: the index of `value` among `variants`.
Result<std::size_t> read_unit_variant(const Json& value,
                                      std::span<const std::string_view> variants);

// The variant of an internally tagged enumeration: the object's member `tag` (anywhere in
// the object) names one of `variants`. `enum_name` names the expectation of a non-object.
Result<std::size_t> read_tag(const Json& value, std::string_view enum_name, std::string_view tag,
                             std::span<const std::string_view> variants);

// ---- records ----

enum class Presence { Required, Optional };
inline constexpr Presence kRequired = Presence::Required;
inline constexpr Presence kOptional = Presence::Optional;  // absent: the member keeps its default

enum class UnknownFields { Ignore, Refuse };

struct Field {
  std::string_view key;
  Presence presence;
  Status (*read)(const Json& value, void* record);
  // Its errors say which field they are about: a map's never quote the value, so the field
  // is what tells the caller where to look.
  bool named_in_errors = false;
};

struct RecordShape {
  std::string_view name;  // "TrayModel": named in "struct TrayModel" expectations
  UnknownFields unknown = UnknownFields::Ignore;
  // A member that is not a field and is skipped silently (the tag of a tagged variant);
  // a variant's body is read from an object only.
  std::string_view skip_key = {};
};

namespace detail {
template <class F>
inline constexpr bool kIsStringMap = std::is_same_v<F, StringMap> || std::is_same_v<F, SecretMap>;
template <class F>
inline constexpr bool kIsStringMap<std::optional<F>> = kIsStringMap<F>;

template <auto Member>
struct MemberOf;
template <class R, class F, F R::*Member>
struct MemberOf<Member> {
  using Record = R;
  static constexpr bool kMap = kIsStringMap<F>;
  static Status read_into(const Json& value, void* record) {
    return read(value, static_cast<R*>(record)->*Member);
  }
};
Status read_record(const Json& value, const RecordShape& shape, std::span<const Field> fields,
                   void* record);
}  // namespace detail

// The table entry of one member: `field<&NextMeeting::title>("title")`.
template <auto Member>
constexpr Field field(std::string_view key, Presence presence = kRequired) {
  return Field{key, presence, &detail::MemberOf<Member>::read_into, detail::MemberOf<Member>::kMap};
}

// Reads a record of type R (default-constructed first, so optional members keep their
// defaults) by the table `fields`.
template <class R>
Result<R> read_record(const Json& value, const RecordShape& shape, std::span<const Field> fields) {
  R record{};
  if (auto status = detail::read_record(value, shape, fields, &record); !status)
    return Err(std::move(status).error());
  return record;
}

// ---- template definitions ----

template <class T>
Status read(const Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto status = read(value, inner); !status) return status;
  out = std::move(inner);
  return {};
}

template <class T>
Status read(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return Err(invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(value.size());
  for (const auto& element : value) {
    T item{};
    if (auto status = read(element, item); !status) return status;
    out.push_back(std::move(item));
  }
  return {};
}

template <JsonRecord T>
Status read(const Json& value, T& out) {
  auto record = T::from_json(value);
  if (!record) return Err(std::move(record).error());
  out = std::move(*record);
  return {};
}

}  // namespace dorv::json_read
