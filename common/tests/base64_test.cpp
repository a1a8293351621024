/*
 * Checks base64 encoding and decoding three ways: known vectors in both directions, the exact
 * error text for each non-canonical input the decoder refuses, and round trips of random byte
 * strings of every length from 0 to 199.
 */
#include <gtest/gtest.h>

#include <random>

#include "dorv/common/base64.hpp"

namespace dorv {
namespace {

// Turns a failed decode into "error: " plus its message, so one EXPECT_EQ compares either outcome.
std::string decoded_text(std::string_view encoded) {
  auto bytes = base64_decode(encoded);
  if (!bytes) return "error: " + bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, KnownVectorsBothWays) {
  // The last vector covers '+' and '/', the two symbols beyond letters and digits.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(decoded_text(encoded), plain);
  }
}

TEST(Base64, OnlyTheCanonicalTextIsAccepted) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Offsets count from zero; a length that is not a multiple of 4 is reported before any symbol is
  // checked, as "Zm9v\n" shows.
  const Case cases[] = {
      {"Zg", "invalid length 2 (not a multiple of 4)"},
      {"Zg=", "invalid length 3 (not a multiple of 4)"},
      {"Zh==", "invalid last symbol 'h' at offset 1"},  // non-zero unused bits
      {"Zm9=", "invalid last symbol '9' at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zg=a", "invalid padding at offset 3"},
      {"Zg==Zm9v", "invalid padding at offset 2"},  // padding inside the text
      {"Zm9v Zg=", "invalid symbol byte 0x20 at offset 4"},
      {"Zm9-", "invalid symbol '-' at offset 3"},     // URL-safe alphabet refused
      {"Zm9_YmFy", "invalid symbol '_' at offset 3"},
      {"Zm9v\n", "invalid length 5 (not a multiple of 4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_text(c.text), std::string("error: ") + c.error) << c.text;
}

TEST(Base64, RandomBytesRoundTrip) {
  // The fixed seed gives the same bytes on every run, and n takes every length mod 3, so each
  // padding form is reached.
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
}

}  // namespace
}  // namespace dorv
