#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dorv/common/json.hpp"

namespace dorv {
namespace {

TEST(Json, KeepsInsertionOrderAndWritesCompactAndPretty) {
  auto parsed = parse_json(R"({"z":1,"a":{"y":true,"b":[1,2]}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_compact(*parsed), R"({"z":1,"a":{"y":true,"b":[1,2]}})");
  EXPECT_EQ(to_pretty(Json{{"k", 1}}), "{\n  \"k\": 1\n}");
}

TEST(Json, StrictReaderRefusesDuplicateKeysAndNamesThem) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":2})", "duplicate key `a`"},
      {R"({"o":{"x":1,"x":2}})", "duplicate key `x`"},
      {R"([{"x":1},{"x":2}])", nullptr},  // equal keys in sibling objects are fine
      {R"({"x":{"x":1}})", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error);
    } else {
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error();
    }
  }
  EXPECT_FALSE(parse_json_strict("{not json"));
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Json value = std::string("a\xff" "b");
  EXPECT_EQ(to_compact(value), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

TEST(Json, RepeatKeepingParse) {
  auto kept = parse_json_keeping_repeats(R"( {"a":1,"b":[{"c":1,"c":2}],"a":3} )");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 3u);  // both "a" members are there
  EXPECT_EQ((*kept)["b"][0].size(), 2u);

  // Trailing text and too deep nesting are refused; nesting up to the limit is read.
  EXPECT_FALSE(parse_json_keeping_repeats(R"({"a":1} x)"));
  // A NUL byte after the value is trailing text too (the library alone would stop reading at
  // it), placed where it stands; white space alone is not.
  const std::string_view with_nul("{\"a\":1}\n \0garbage", 17);
  auto nul = parse_json_keeping_repeats(with_nul);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "parse error at line 2, column 2: a NUL byte after the value; expected end of input");
  EXPECT_TRUE(parse_json_keeping_repeats("{\"a\":1} \t\r\n"));
  EXPECT_FALSE(parse_json_keeping_repeats(std::string(3, '[') + std::string(3, ']'), 2));
  EXPECT_TRUE(parse_json_keeping_repeats(std::string(2, '[') + std::string(2, ']'), 2));
  // Far past any stack: refused without recursion.
  const std::size_t deep = 1'000'000;
  EXPECT_FALSE(parse_json_keeping_repeats(std::string(deep, '[') + std::string(deep, ']')));
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

// Same kind and value at every level (Json's own == takes 1 and 1u and 1.0 as equal).
bool same_value(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto i = a.items().begin();
      auto j = b.items().begin();
      for (; i != a.items().end(); ++i, ++j) {
        if (i.key() != j.key() || !same_value(i.value(), j.value())) return false;
      }
      return true;
    }
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k)
        if (!same_value(a[k], b[k])) return false;
      return true;
    case Json::value_t::number_float:
      return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
    default:
      return a == b;
  }
}

// The repeat-keeping parse, once its repeats are collapsed, is the library's own parse: the same
// values, and for text it refuses the same error text.
void expect_as_the_library(std::string_view text) {
  auto kept = parse_json_keeping_repeats(text);
  auto library = parse_json(text);
  ASSERT_EQ(kept.has_value(), library.has_value())
      << "text: " << text << "\n" << (kept ? library.error() : kept.error());
  if (kept) {
    collapse_repeated_members(*kept);
    EXPECT_TRUE(same_value(*kept, *library)) << "text: " << text << "\nkept: " << kept->dump() << "\nlibrary: " << library->dump();
  } else {
    EXPECT_EQ(kept.error(), library.error()) << "text: " << text;
  }
}

TEST(Json, RepeatKeepingParseReadsEveryTextAsTheLibraryDoes) {
  const char* cases[] = {
      // Values of every kind; numbers of each kind and at the edges of their range.
      R"({"a":"x\u00e9\ud83d\ude00y","b":[1,-1,-0,0.5,-0.0,1e10,1E-5,2.5e+3],"c":null,"d":true,"e":false})",
      R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([123456789012345678901234567890, 1e-400, 4.9e-324, 0.1, 1.7976931348623157e308])",
      "[1e400]", "[-1e400]", "[01]", "[-]", "[1.]", "[.5]", "[1e]", "[+1]", "[1e+]", "[--1]", "[0x10]",
      // Strings: every escape, raw UTF-8 of each length, plain runs of every length around them.
      R"(["\"\\\/\b\f\n\r\t", "\u0000\u001f\u007f\u0080\u07ff\u0800\uffff"])",
      "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBD\"]",
      "[\"abcdefg\xC3\xA9hijklmnopqrstuvw\\\"xyz0123456789abcdef\xE2\x82\xAC\"]",
      "[\"\", \"a\", \"abcdefgh\", \"abcdefghi\", \"abcdefghijklmnop\"]",
      // Strings the library refuses.
      "[\"a\x01\"]", "[\"abcdefghij\x1f\"]", "[\"\\x\"]", "[\"\\u12\"]", "[\"\\u12G4\"]", "[\"\\ud800\"]",
      "[\"\\ud800\\u0041\"]", "[\"\\udc00\"]", "[\"\\ud800x\"]", "[\"unterminated", "[\"\xC0\x80\"]",
      "[\"\xC1\xBF\"]", "[\"\xE0\x80\xAF\"]", "[\"\xED\xA0\x80\"]", "[\"\xF0\x80\x80\x80\"]",
      "[\"\xF4\x90\x80\x80\"]", "[\"\xF5\x80\x80\x80\"]", "[\"\xFF\"]", "[\"\xC3\"]", "[\"\xE2\x82\"]",
      "[\"abc\x80\"]", "[\"\xC3\xA9\xA9\"]",
      // Structure.
      "{}", "[]", " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } \n", "{\"a\":1,}", "[1,]", "[1 2]", "{\"a\" 1}",
      "{1:2}", "{\"a\":1", "[", "]", "", "   ", "nul", "truex", "[true,false,null]", "{\"a\":1} x", "1 2",
      "\"top\"", "42", "-7", "\xEF\xBB\xBF{\"bom\":1}", "\xEF\xBB{}", "{\"a\":1,\"a\":2,\"b\":{\"c\":1,\"c\":[3]}}",
      "[{\"a\":[{\"b\":[[],{}]}]},[[[\"deep\"]]]]",
  };
  for (const char* text : cases) expect_as_the_library(text);

  // Damaged forms of a document: each change of a byte, insertion or cut either keeps the text
  // well-formed or makes it an error, and both parses must agree on which and on the result.
  const std::string seed =
      "{\"entries\":[{\"agent\":\"claude\",\"n\":-12,\"f\":0.25,\"text\":\"line\\none \\u00e9 \xC3\xA9\xE2\x82\xAC"
      "\xF0\x9F\x98\x80 tail\",\"ok\":true,\"none\":null}],\"floor\":18446744073709551615,\"list\":[1,2e3,[],{}]}";
  const std::string alphabet = std::string("\"\\{}[],:0-+.eEu/tfn \t") + "\x80\xBF\xC3\xE2\xED\xF0\xF4\x01\x7F";
  std::mt19937 random(20261215);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char byte = alphabet[random() % alphabet.size()];
      switch (random() % 4) {
        case 0: text[at] = byte; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        case 2: text.erase(at, 1); break;
        default: text.resize(at); break;
      }
    }
    expect_as_the_library(text);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace dorv
