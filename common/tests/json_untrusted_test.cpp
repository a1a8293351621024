#include <gtest/gtest.h>

#include <string>

#include "dorv/common/json_untrusted.hpp"

namespace dorv {
namespace {

// Compact text of an object with `n` members "k0".."k{n-1}", where `repeat(i)` gives the
// index whose key member i reuses (i itself for a fresh key).
template <class Repeat>
std::string wide_object(std::size_t n, Repeat repeat) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(repeat(i)) + "\":" + std::to_string(i);
  }
  return text + "}";
}

TEST(UntrustedJson, GivesWhatTheLibraryParserGivesMemberOrderAndRepeatsIncluded) {
  const std::string small_repeats = R"({"b":1,"a":2,"b":3,"c":{"x":1,"x":[2],"y":0},"b":4})";
  // Over the pairwise size: repeats found by sorting, one key three times.
  const std::string large_repeats = wide_object(40, [](std::size_t i) { return i % 7 == 3 ? 5 : i; });
  const std::string texts[] = {
      "null", "true", "-0.0", "1e300", "18446744073709551615", "-9223372036854775808",
      R"("\u00e9\ud83d\ude00")", "[]", "{}", R"([1,[2,[3,{}]],{"":null}])",
      R"({"z":1,"a":{"y":true,"b":[1,2]}})", small_repeats, large_repeats,
      R"({"":1,"":2})", "  [1 , 2]\n",
  };
  for (const auto& text : texts) {
    auto parsed = parse_untrusted_json(text, 512);
    ASSERT_TRUE(parsed) << text;
    Json expected = Json::parse(text);
    EXPECT_EQ(*parsed, expected) << text;
    EXPECT_EQ(to_compact(*parsed), to_compact(expected)) << text;
  }
}

TEST(UntrustedJson, RefusesWhatIsNotJsonAndWhatNestsTooDeep) {
  const std::string refused[] = {
      "", "not json", R"({"a":1)", R"({"a":1}x)", "[1,]", R"({"a"})", "1e999", "\"\xff\"",
      std::string(5, '[') + std::string(5, ']'),
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_untrusted_json(text, 4)) << text;
  EXPECT_TRUE(parse_untrusted_json(std::string(4, '[') + std::string(4, ']'), 4));
  EXPECT_TRUE(parse_untrusted_json(R"({"a":{"b":{"c":{"d":1}}}})", 4));
  EXPECT_FALSE(parse_untrusted_json(R"({"a":{"b":{"c":{"d":{}}}}})", 4));
  // Deep enough to exhaust a recursive parser's stack.
  EXPECT_FALSE(parse_untrusted_json(std::string(1'000'000, '['), 512));
}

// Every value counts once (root, members, elements, containers included), and the parse stops
// at the first one over the limit.
TEST(UntrustedJson, RefusesMoreValuesThanTheLimit) {
  struct Case {
    std::string text;
    std::size_t values;
  };
  const Case cases[] = {
      {"1", 1}, {"[]", 1}, {"[{},{}]", 3}, {R"({"a":1,"b":[true,null]})", 5}, {R"({"a":{"b":{}}})", 3},
      {R"(["x","y","z"])", 4},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(parse_untrusted_json(c.text, 16, nullptr, c.values)) << c.text;
    EXPECT_FALSE(parse_untrusted_json(c.text, 16, nullptr, c.values - 1)) << c.text;
  }
  std::string many = "[";
  for (int i = 0; i < 100'000; ++i) many += i ? ",{}" : "{}";
  many += "]";
  EXPECT_FALSE(parse_untrusted_json(many, 16, nullptr, 1000));
  EXPECT_TRUE(parse_untrusted_json(many, 16, nullptr, 100'001));
}

// A million members take about as long as a million array elements; with a linear search per
// member this would not finish within the test's time limit.
TEST(UntrustedJson, AMillionMembersKeepTheirOrderAndRepeatsMerge) {
  constexpr std::size_t n = 1'000'000;
  auto parsed = parse_untrusted_json(wide_object(n, [](std::size_t i) { return i; }), 512);
  ASSERT_TRUE(parsed);
  const auto& members = parsed->get_ref<const Json::object_t&>();
  ASSERT_EQ(members.size(), n);
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, n / 2, n - 1}) {
    const auto& member = members.begin()[static_cast<std::ptrdiff_t>(i)];
    EXPECT_EQ(member.first, "k" + std::to_string(i));
    EXPECT_EQ(member.second, i);
  }

  // Every second member repeats key k0 or k1: two members remain, with the last values.
  auto repeated = parse_untrusted_json(wide_object(n, [](std::size_t i) { return i % 2; }), 512);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(to_compact(*repeated), R"({"k0":)" + std::to_string(n - 2) + R"(,"k1":)" +
                                       std::to_string(n - 1) + "}");
}

}  // namespace
}  // namespace dorv
