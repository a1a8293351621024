#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dorv/common/json_untrusted.hpp"

using namespace std::string_literals;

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

// Equal values of equal types all the way down (an unsigned 5 and a signed 5 compare equal as
// values, yet a reader may ask which it is).
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same(i.value(), j.value())) return false;
    }
    return true;
  }
  return a == b;
}

// What the library's parser makes of `text`, or nothing when it refuses it; and nothing either
// for a text it takes only by stopping at a NUL byte. A NUL in any other place fails its parse,
// so a text it takes that holds one has the NUL after the value: trailing text, which the
// untrusted parse refuses.
std::optional<Json> library_parse(const std::string& text) {
  try {
    Json value = Json::parse(text);
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return value;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

void expect_as_library(const std::string& text) {
  auto ours = parse_untrusted_json(text, 512);
  auto theirs = library_parse(text);
  ASSERT_EQ(ours.has_value(), theirs.has_value()) << text;
  if (ours) {
    EXPECT_TRUE(same(*ours, *theirs)) << text << " gave " << to_compact(*ours);
  }
}

// The edges of the grammar, taken or refused exactly as the library's parser does.
TEST(UntrustedJson, TakesAndRefusesWhatTheLibraryParserDoes) {
  const std::string texts[] = {
      // numbers: the integer limits, past them, fractions, exponents, signs, leading zeros
      "0", "-0", "-0.0", "0.5", "1.0", "1e5", "1E+5", "1e-5", "2.5e-3", "-1", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "123456789012345678901234567890", "1e308", "1e309", "-1e309", "1e-400", "4.9e-324",
      "01", "-01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "1.5e3.2", "--1", "NaN", "Infinity", "[1,2]3",
      // strings: escapes, surrogates, control characters, UTF-8 of every length, broken UTF-8
      R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("\u00E9\u20AC")", R"("\ud83d\ude00")", R"("\ud83d")",
      R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")", R"("\x")", R"("\U0041")", "\"\t\"",
      "\"\x01\"", "\"\x7f\"", "\"\xc3\xa9\"", "\"\xe2\x82\xac\"", "\"\xf0\x9f\x98\x80\"", "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xc3\"", "\"\x80\"", "\"abc", "\"", "'a'",
      // literals, structure, white space, byte order mark, what trails
      "true", "false", "null", "tru", "nul", "True", "[true,false,null]", "[", "]", "[,]", "[1,]", "[,1]",
      "{}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{a:1}", "{\"a\" : 1 , \"b\" :[ ] }", "{\"a\":1 \"b\":2}",
      " \t\r\n1 \t\r\n", "\f1", "\xEF\xBB\xBF[1]", "\xEF\xBB[1]", "[1]\xEF\xBB\xBF", "\xEF\xBB\xBF", "[1]\0"s, "[1]\0x"s, "[1\0]"s, "\"a\0\""s, "1\0"s,
      "[1]x", "[1] [2]", "", " ", "/*c*/1", "1//c", "[[[[[]]]]]", R"({"a":{"b":[{"c":null}]}})",
  };
  for (const auto& text : texts) expect_as_library(text);
}

// Random damage to real-looking documents: whatever comes of it, the two parsers agree.
TEST(UntrustedJson, AgreesWithTheLibraryParserOnDamagedDocuments) {
  const std::string seeds[] = {
      R"({"jsonrpc":"2.0","id":7,"method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"caf\u00e9 \ud83d\ude00 \"q\"\n"}}}})",
      R"([1,-2.5e-3,18446744073709551615,-9223372036854775808,true,false,null,"a\tb",{"k":[{}],"k":[]}])",
      "{\"text\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"n\":[0,1e2,-0.0]}",
  };
  const std::string alphabet = "{}[]:,\"\\/ \t\n0123456789-+.eEtrufalsn\x80\xc3\xa9\xed\xf0\xff\x01u\0"s;
  std::mt19937 random(20251215);
  for (int round = 0; round < 20'000; ++round) {
    std::string text = seeds[random() % std::size(seeds)];
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int c = 0; c < changes && !text.empty(); ++c) {
      const std::size_t at = random() % text.size();
      const char byte = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text[at] = byte;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        default:
          text.erase(at, 1);
          break;
      }
    }
    expect_as_library(text);
    if (HasFatalFailure()) return;
  }
}

// Only white space may follow the value: a NUL byte is trailing text like any other, whatever
// follows it, and so is a second value.
TEST(UntrustedJson, OnlyWhiteSpaceMayFollowTheValue) {
  const std::string value = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  struct Case {
    const char* name;
    std::string after;
    bool taken;
  };
  const Case cases[] = {
      {"nothing", "", true},
      {"white space", " \t\r\n", true},
      {"a NUL byte", "\0"s, false},
      {"4096 zero bytes", std::string(4096, '\0'), false},
      {"a NUL byte and garbage", "\0garbage"s, false},
      {"a line break and a NUL byte", "\n\0"s, false},
      {"a second object", R"({"id":2})", false},
      {"a letter", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_untrusted_json(value + c.after, 16);
    EXPECT_EQ(parsed.has_value(), c.taken);
    if (parsed) {
      EXPECT_EQ(*parsed, Json::parse(value));
    }
  }
}

// A long text read in pieces: the notice hears each piece as it is read, and the bytes before
// what it heard are never looked at again (here they are overwritten at once).
TEST(UntrustedJson, AReadNoticeHearsEachPieceAndTheReadBytesAreNotReadAgain) {
  std::string text = R"({"a":[)";
  for (int i = 0; text.size() < 3 * kReadNoticeBytes; ++i) text += (i ? "," : "") + std::string(R"({"t":"x\n\u00e9 )") + std::to_string(i) + "\"}";
  text += R"(],"long":")" + std::string(kReadNoticeBytes + 100, 'y') + "\"}";
  const Json expected = Json::parse(text);

  std::vector<std::size_t> heard;
  const ReadNotice notice = [&](std::size_t read) {
    heard.push_back(read);
    std::fill(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(read), '#');
  };
  const std::size_t size = text.size();
  auto parsed = parse_untrusted_json(text, 16, nullptr, std::numeric_limits<std::size_t>::max(), notice);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(same(*parsed, expected));
  ASSERT_EQ(heard.size(), (size - 1) / kReadNoticeBytes);
  for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i], (i + 1) * kReadNoticeBytes);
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

// Every array comes at its exact size, small or large (a long text's large containers are made
// at the size a look at its structure found, the others collected first), and a long text with
// containers of every size, nested and with repeated keys, gives what the library gives.
TEST(UntrustedJson, ArraysHoldNoUnusedRoomAndLongTextsGiveWhatTheLibraryGives) {
  std::string text = R"({"mixed":[)";
  for (int i = 0; i < 20'000; ++i) {
    if (i) text += ',';
    text += i % 3 == 0 ? "[1,2,3]" : i % 3 == 1 ? R"({"a":1,"b":[],"a":[true]})" : R"("s")";
  }
  text += R"(],"sizes":[)";
  for (int size : {0, 1, 2, 3, 5, 63, 64, 65, 200, 1000}) {
    if (size) text += ',';
    text += '[';
    for (int i = 0; i < size; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + '"';
    text += ']';
  }
  text += R"(],"wide":)" + wide_object(300, [](std::size_t i) { return i % 7 == 6 ? 5 : i; });
  text += R"(,"deep":[[[[[[[[1,2],[3]]]]]]]],"k":1,"k":2})";
  ASSERT_GE(text.size(), 64u * 1024);
  auto parsed = parse_untrusted_json(text, 64);
  ASSERT_TRUE(parsed);
  const Json expected = Json::parse(text);
  EXPECT_TRUE(same(*parsed, expected));
  EXPECT_EQ(to_compact(*parsed), to_compact(expected));

  std::vector<const Json*> open{&*parsed};
  std::size_t arrays = 0;
  while (!open.empty()) {
    const Json* value = open.back();
    open.pop_back();
    if (value->is_array()) {
      const auto& elements = value->get_ref<const Json::array_t&>();
      EXPECT_EQ(elements.capacity(), elements.size());
      ++arrays;
    }
    if (value->is_structured()) {
      for (const auto& inner : *value) open.push_back(&inner);
    }
  }
  EXPECT_GT(arrays, 13'000u);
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
