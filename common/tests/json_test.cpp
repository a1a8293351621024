#include <gtest/gtest.h>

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
  EXPECT_FALSE(parse_json_keeping_repeats(std::string(3, '[') + std::string(3, ']'), 2));
  EXPECT_TRUE(parse_json_keeping_repeats(std::string(2, '[') + std::string(2, ']'), 2));
  // Far past any stack: refused without recursion.
  const std::size_t deep = 1'000'000;
  EXPECT_FALSE(parse_json_keeping_repeats(std::string(deep, '[') + std::string(deep, ']')));
}

}  // namespace
}  // namespace dorv
