/*
 * Tests of the typed JSON readers: `read_as<T>` turns a `Json` value into a C++ value or a message
 * naming the wrong kind and the expected one. `read_record` fills a struct from an object or a
 * positional array using a static table of `field` entries, and `read_tag` picks a variant by the
 * string under a key. Every message is checked word for word, including its order of reports and
 * how `ValuesUnquoted`, a per-thread scope, drops values from messages. The last test feeds values
 * from `parse_json_keeping_repeats`, so the readers themselves must find repeated members.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "dorv/common/json_read.hpp"

namespace dorv::json_read {
namespace {

// Gives the message of a failed read, or "" when the read succeeds, so a case that unexpectedly
// reads fine fails as a mismatch against an empty string.
template <class T>
std::string error_of(const Json& value) {
  auto result = read_as<T>(value);
  return result ? "" : result.error();
}

// Each case is evaluated when the array is built, so every read below runs once before any
// comparison.
TEST(JsonRead, BasicKindsAndTheirMessages) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // Floating point values are quoted with their fraction even when whole (2.0 stays `2.0`), so a
  // float is never mistaken for an integer in a message.
  const Case cases[] = {
      {error_of<std::string>(Json(5)), "invalid type: integer `5`, expected a string"},
      {error_of<std::string>(Json()), "invalid type: null, expected a string"},
      {error_of<std::string>(Json(true)), "invalid type: boolean `true`, expected a string"},
      {error_of<std::string>(Json(1.5)), "invalid type: floating point `1.5`, expected a string"},
      {error_of<std::string>(Json(2.0)), "invalid type: floating point `2.0`, expected a string"},
      {error_of<std::string>(Json::array()), "invalid type: sequence, expected a string"},
      {error_of<std::string>(Json::object()), "invalid type: map, expected a string"},
      {error_of<bool>(Json("a\"b")), "invalid type: string \"a\\\"b\", expected a boolean"},
      {error_of<std::uint64_t>(Json(-1)), "invalid value: integer `-1`, expected u64"},
      {error_of<std::uint64_t>(Json::parse("-9223372036854775808")),
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {error_of<std::uint64_t>(Json(0.5)), "invalid type: floating point `0.5`, expected u64"},
      {error_of<std::uint32_t>(Json::parse("4294967296")),
       "invalid value: integer `4294967296`, expected u32"},
      {error_of<std::uint32_t>(Json("1")), "invalid type: string \"1\", expected u32"},
      {error_of<std::vector<std::string>>(Json("x")), "invalid type: string \"x\", expected a sequence"},
      {error_of<StringMap>(Json::array()), "invalid type: sequence, expected a map"},
      {error_of<StringMap>(Json::parse(R"({"a":"b","c":null})")),
       "invalid type: null, expected a string"},
      // A map of strings holds headers and environments: its values are never quoted.
      {error_of<StringMap>(Json("Authorization: Bearer X")), "invalid type: string, expected a map"},
      {error_of<StringMap>(Json::parse(R"({"Authorization":["Bearer X"]})")),
       "invalid type: sequence, expected a string"},
      {error_of<StringMap>(Json::parse(R"({"PIN":1234})")), "invalid type: integer, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  // 18446744073709551615 is 2^64-1, the largest u64, so it reads, while -1 and the i64 minimum
  // above are refused as values rather than as types.
  EXPECT_EQ(*read_as<std::uint64_t>(Json::parse("18446744073709551615")),
            std::numeric_limits<std::uint64_t>::max());
  // 4294967295 is 2^32-1, the last u32; one more (4294967296) was refused above.
  EXPECT_EQ(*read_as<std::uint32_t>(Json::parse("4294967295")), 4294967295u);
  EXPECT_EQ(*read_as<std::uint32_t>(Json(7)), 7u);  // a signed JSON integer that is not negative
  // Null reads as an empty optional instead of the "invalid type: null" error a plain string
  // gives.
  EXPECT_EQ(read_as<std::optional<std::string>>(Json())->has_value(), false);
  EXPECT_EQ(**read_as<std::optional<std::string>>(Json("x")), "x");
  // Reading as `Json` hands back the value itself, compared here by content.
  EXPECT_EQ(*read_as<Json>(Json::parse(R"({"a":[1]})")), Json::parse(R"({"a":[1]})"));
}

// Lists are worded by count: one name alone, two joined by "or", three or more as "one of" with
// commas, and none as "there are no fields".
TEST(JsonRead, ExpectationLists) {
  std::array<std::string_view, 1> one{"a"};
  std::array<std::string_view, 2> two{"a", "b"};
  std::array<std::string_view, 3> three{"a", "b", "c"};
  EXPECT_EQ(unknown_field("x", one), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_field("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
}

// `name` and `size` must be present; `flag` starts true and `note` empty, and an absent optional
// member leaves these defaults in place.
struct Sample {
  std::string name;
  std::uint32_t size = 0;
  bool flag = true;
  std::optional<std::string> note;
};

// The table order is the positional order for array input and the order in the unknown-field list;
// `kOptional` marks members whose absence is not an error.
Result<Sample> read_sample(const Json& json, UnknownFields unknown) {
  static constexpr Field kFields[] = {
      field<&Sample::name>("name"),
      field<&Sample::size>("size"),
      field<&Sample::flag>("flag", kOptional),
      field<&Sample::note>("note", kOptional),
  };
  // The shape's name is what "expected struct Sample" quotes, and `unknown` decides whether extra
  // members are skipped or refused.
  return read_record<Sample>(json, RecordShape{"Sample", unknown}, kFields);
}

TEST(JsonRead, RecordsFromObjects) {
  // Members arrive out of table order and `other` is skipped under Ignore.
  auto sample = read_sample(Json::parse(R"({"size":3,"name":"n","other":1})"), UnknownFields::Ignore);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->name, "n");
  EXPECT_EQ(sample->size, 3u);
  EXPECT_TRUE(sample->flag);  // the default stays
  EXPECT_FALSE(sample->note);

  struct Case {
    const char* json;
    UnknownFields unknown;
    const char* expected;
  };
  // The two Refuse cases differ only in member order: whichever problem comes first is the one
  // reported.
  const Case cases[] = {
      {R"({"size":3})", UnknownFields::Ignore, "missing field `name`"},
      {R"({})", UnknownFields::Ignore, "missing field `name`"},
      // Problems are reported in the order the members arrive, before missing fields.
      {R"({"size":-3})", UnknownFields::Ignore, "invalid value: integer `-3`, expected u32"},
      {R"({"other":1,"size":"x"})", UnknownFields::Refuse,
       "unknown field `other`, expected one of `name`, `size`, `flag`, `note`"},
      {R"({"size":"x","other":1})", UnknownFields::Refuse, "invalid type: string \"x\", expected u32"},
      {R"({"name":"n","size":1,"flag":null})", UnknownFields::Ignore,
       "invalid type: null, expected a boolean"},
      {R"("text")", UnknownFields::Ignore, "invalid type: string \"text\", expected struct Sample"},
      {R"(null)", UnknownFields::Ignore, "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto result = read_sample(Json::parse(c.json), c.unknown);
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.expected) << c.json;
  }
}

// Array elements map to table entries by position, and trailing optional entries may be left off.
TEST(JsonRead, RecordsFromArrays) {
  auto full = read_sample(Json::parse(R"(["n", 2, false, "x"])"), UnknownFields::Refuse);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->flag);
  EXPECT_EQ(full->note, "x");
  auto short_form = read_sample(Json::parse(R"(["n", 2])"), UnknownFields::Refuse);
  ASSERT_TRUE(short_form);
  EXPECT_TRUE(short_form->flag);

  // One element is fewer than the two required fields; the message still quotes the full count of
  // 4.
  EXPECT_EQ(read_sample(Json::parse(R"(["n"])"), UnknownFields::Ignore).error(),
            "invalid length 1, expected struct Sample with 4 elements");
  EXPECT_EQ(read_sample(Json::parse(R"(["n",1,true,null,5])"), UnknownFields::Ignore).error(),
            "invalid length 5, expected struct Sample with 4 elements");
  // The first element is checked against `name`, a string.
  EXPECT_EQ(read_sample(Json::parse(R"([1,1])"), UnknownFields::Ignore).error(),
            "invalid type: integer `1`, expected a string");
}

// The result is the index of the tag in `kinds`: "browser" is entry 1, found even with another
// member before it.
TEST(JsonRead, TagsOfVariants) {
  std::array<std::string_view, 2> kinds{"http", "browser"};
  EXPECT_EQ(*read_tag(Json::parse(R"({"x":1,"kind":"browser"})"), "Usage", "kind", kinds), 1u);
  EXPECT_EQ(read_tag(Json::parse(R"({"x":1})"), "Usage", "kind", kinds).error(),
            "missing field `kind`");
  EXPECT_EQ(read_tag(Json::parse(R"({"kind":"ftp"})"), "Usage", "kind", kinds).error(),
            "unknown variant `ftp`, expected `http` or `browser`");
  EXPECT_EQ(read_tag(Json::parse(R"({"kind":1})"), "Usage", "kind", kinds).error(),
            "invalid type: integer `1`, expected variant identifier");
  // Anything but an object, here an array, is refused as a whole with the enum's name.
  EXPECT_EQ(read_tag(Json::parse(R"([])"), "Usage", "kind", kinds).error(),
            "invalid type: sequence, expected internally tagged enum Usage");
}

// Records inside records, for the field named in an error.
struct Inner {
  // `error_of<Outer>` below reads this record inside `Outer::items`, so a wrong `flag` shows which
  // field name an error carries when records nest.
  bool flag = false;
  static Result<Inner> from_json(const Json& json) {
    static constexpr Field kFields[] = {field<&Inner::flag>("flag")};
    return read_record<Inner>(json, RecordShape{"Inner"}, kFields);
  }
};
struct Outer {
  std::vector<Inner> items;
  static Result<Outer> from_json(const Json& json) {
    static constexpr Field kFields[] = {field<&Outer::items>("items")};
    return read_record<Outer>(json, RecordShape{"Outer"}, kFields);
  }
};

// While a `ValuesUnquoted` scope lives, every message names the kind of a wrong value and
// never the value, and a record names the innermost field that held it; texts naming a key
// or a variant are unchanged. Outside the scope the messages quote as before.
TEST(JsonRead, ValuesUnquotedNamesFieldAndKind) {
  // `mark` and 86753091 are markers that must not appear in any unquoted message; 86753091234
  // contains the digit marker too.
  std::array<std::string_view, 2> kinds{"http", "browser"};
  const std::string mark = "Qm-value-9";
  struct Case {
    // A callable, so each case can be run again outside, inside and after the scope.
    std::function<std::string()> got;
    std::string quoted;    // outside the scope
    std::string unquoted;  // inside it
  };
  const std::vector<Case> cases = {
      {[&] { return error_of<bool>(Json(mark)); }, "invalid type: string \"" + mark + "\", expected a boolean",
       "invalid type: string, expected a boolean"},
      {[] { return error_of<std::string>(Json(86753091)); }, "invalid type: integer `86753091`, expected a string",
       "invalid type: integer, expected a string"},
      {[] { return error_of<std::string>(Json(8675.5)); }, "invalid type: floating point `8675.5`, expected a string",
       "invalid type: floating point, expected a string"},
      {[] { return error_of<std::uint32_t>(Json(86753091234)); }, "invalid value: integer `86753091234`, expected u32",
       "invalid value: integer, expected u32"},
      {[] { return error_of<std::uint64_t>(Json(-86753091)); }, "invalid value: integer `-86753091`, expected u64",
       "invalid value: integer, expected u64"},
      {[] { return error_of<unsigned __int128>(parse_json_strict_wide("867530912340000000000000000000000000000000").value()); },
       "invalid value: integer `867530912340000000000000000000000000000000`, expected u128",
       "invalid value: integer, expected u128"},
      {[&] { return error_of<std::vector<std::string>>(Json(mark)); },
       "invalid type: string \"" + mark + "\", expected a sequence", "invalid type: string, expected a sequence"},
      {[&] { return read_sample(Json::parse(R"({"name":"n","size":")" + mark + R"("})"), UnknownFields::Ignore).error(); },
       "invalid type: string \"" + mark + "\", expected u32", "field `size`: invalid type: string, expected u32"},
      {[&] { return read_sample(Json::parse(R"({"name":"n","size":1,"flag":[")" + mark + R"("]})"), UnknownFields::Ignore).error(); },
       "invalid type: sequence, expected a boolean", "field `flag`: invalid type: sequence, expected a boolean"},
      {[&] { return read_sample(Json(mark), UnknownFields::Ignore).error(); },
       "invalid type: string \"" + mark + "\", expected struct Sample", "invalid type: string, expected struct Sample"},
      {[] { return read_sample(Json::parse(R"([86753091, 1])"), UnknownFields::Ignore).error(); },
       "invalid type: integer `86753091`, expected a string", "field `name`: invalid type: integer, expected a string"},
      {[&] { return error_of<Outer>(Json::parse(R"({"items":[{"flag":")" + mark + R"("}]})")); },
       "invalid type: string \"" + mark + "\", expected a boolean", "field `flag`: invalid type: string, expected a boolean"},
      {[&] { return error_of<Outer>(Json::parse(R"({"items":")" + mark + R"("})")); },
       "invalid type: string \"" + mark + "\", expected a sequence", "field `items`: invalid type: string, expected a sequence"},
      {[&] { return read_tag(Json::parse(R"({"kind":86753091})"), "Usage", "kind", kinds).error(); },
       "invalid type: integer `86753091`, expected variant identifier", "invalid type: integer, expected variant identifier"},
      // Names of keys and variants are what they are.
      {[&] { return read_sample(Json::parse(R"({"name":"n","size":1,"x":1})"), UnknownFields::Refuse).error(); },
       "unknown field `x`, expected one of `name`, `size`, `flag`, `note`",
       "unknown field `x`, expected one of `name`, `size`, `flag`, `note`"},
      {[&] { return read_tag(Json::parse(R"({"kind":"ftp"})"), "Usage", "kind", kinds).error(); },
       "unknown variant `ftp`, expected `http` or `browser`", "unknown variant `ftp`, expected `http` or `browser`"},
  };
  // Each case runs three times: before the scope (quoted), inside it (unquoted, no marker), and
  // after it (quoted again).
  for (const auto& c : cases) {
    EXPECT_EQ(c.got(), c.quoted);
    {
      ValuesUnquoted outer;
      {
        // The inner scope ends while the outer one still lives, and the outer must stay active, so
        // ending a nested scope does not simply switch the state off.
        ValuesUnquoted inner;  // scopes nest
        EXPECT_TRUE(ValuesUnquoted::active());
      }
      EXPECT_TRUE(ValuesUnquoted::active());
      const std::string got = c.got();
      EXPECT_EQ(got, c.unquoted);
      EXPECT_EQ(got.find(mark), std::string::npos) << got;
      EXPECT_EQ(got.find("86753091"), std::string::npos) << got;
    }
    // Once both scopes are gone nothing is active, so the count of open scopes returns to zero.
    EXPECT_FALSE(ValuesUnquoted::active());
    EXPECT_EQ(c.got(), c.quoted) << "the scope ended";
  }
  // The scope is the thread's own: another thread's reads still quote.
  std::string elsewhere;
  {
    ValuesUnquoted scope;
    // This thread is inside a scope while the other reads; its quoted message shows the state is
    // per thread.
    std::thread other([&] { elsewhere = error_of<std::string>(Json(5)); });
    other.join();
  }
  EXPECT_EQ(elsewhere, "invalid type: integer `5`, expected a string");
}

// Values parsed with their repeated members kept, as the shell reads a call's body.
Json repeats(std::string_view text) { return parse_json_keeping_repeats(text).value(); }

// Duplicate checks here come from the readers, since the repeat-keeping parse leaves every member
// in place.
TEST(JsonRead, RepeatedMembers) {
  struct Case {
    const char* json;
    UnknownFields unknown;
    const char* expected;  // "" when the record reads
  };
  // A repeated `size` is refused for the repeat even though its second value, "x", is also the
  // wrong type: the duplicate is found first.
  const Case cases[] = {
      {R"({"name":"a","size":1,"name":"b"})", UnknownFields::Ignore, "duplicate field `name`"},
      // Reported at the second occurrence, before its value is looked at.
      {R"({"size":1,"size":"x","name":"n"})", UnknownFields::Ignore, "duplicate field `size`"},
      {R"({"name":"a","note":null,"size":1,"note":"x"})", UnknownFields::Ignore,
       "duplicate field `note`"},
      // Members the record ignores may repeat.
      {R"({"name":"a","x":1,"size":1,"x":2})", UnknownFields::Ignore, ""},
      {R"({"name":"a","x":1,"size":1,"x":2})", UnknownFields::Refuse,
       "unknown field `x`, expected one of `name`, `size`, `flag`, `note`"},
  };
  for (const auto& c : cases) {
    auto result = read_sample(repeats(c.json), c.unknown);
    EXPECT_EQ(result ? "" : result.error(), c.expected) << c.json;
  }

  // The tag key is refused when it repeats, even with equal values.
  std::array<std::string_view, 2> kinds{"http", "browser"};
  EXPECT_EQ(read_tag(repeats(R"({"kind":"http","kind":"http"})"), "Usage", "kind", kinds).error(),
            "duplicate field `kind`");
  // The shape's third entry names `kind`, and under Refuse its repetition is reported as a
  // duplicate rather than as an unknown field.
  static constexpr Field kNoFields[] = {field<&Sample::name>("name")};
  EXPECT_EQ(read_record<Sample>(repeats(R"({"kind":"a","name":"n","kind":"b"})"),
                                RecordShape{"Body", UnknownFields::Refuse, "kind"}, kNoFields)
                .error(),
            "duplicate field `kind`");

  // A map keeps the last value; a plain JSON value reads as the lenient parse gives it.
  auto map = read_as<StringMap>(repeats(R"({"a":1,"b":"2","a":"3"})"));
  ASSERT_TRUE(map);
  // Only the last value of `a` counts: the earlier 1, not a string, causes no error.
  EXPECT_EQ(*map, (StringMap{{"a", "3"}, {"b", "2"}}));
  const char* nested = R"({"a":1,"b":{"c":1,"c":[{"d":1,"d":2}]},"a":2})";
  auto json = read_as<Json>(repeats(nested));
  ASSERT_TRUE(json);
  // At every level the last repeat wins, and `a` keeps the position of its first appearance, just
  // as the library's own parse gives it.
  EXPECT_EQ(to_compact(*json), to_compact(Json::parse(nested)));
  EXPECT_EQ(to_compact(*json), R"({"a":2,"b":{"c":[{"d":2}]}})");
}

}  // namespace
}  // namespace dorv::json_read
