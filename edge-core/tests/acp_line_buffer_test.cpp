// The buffer an agent's output line is read into: its bytes survive every growth, letting go of
// pages keeps everything outside them, and clearing gives the room back.
#include <gtest/gtest.h>

#include <string>

#include "dorv/edge/acp/line_buffer.hpp"

namespace dorv::edge::acp {
namespace {

constexpr std::size_t kPage = 4096;

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

TEST(AcpLineBuffer, KeepsEveryByteThroughItsGrowthAndAfterClearing) {
  const std::string text = pattern(3 * 1024 * 1024 + 17);
  LineBuffer line;
  EXPECT_TRUE(line.empty());
  // Pieces of a reader's size, and one far larger than the room so far.
  for (std::size_t at = 0; at < 1024 * 1024; at += 8192) line.append(text.data() + at, 8192);
  line.append(text.data() + 1024 * 1024, text.size() - 1024 * 1024);
  ASSERT_EQ(line.size(), text.size());
  EXPECT_TRUE(line.view() == text);

  line.clear(16 * 1024);
  EXPECT_TRUE(line.empty());
  line.append("next", 4);
  EXPECT_EQ(line.view(), "next");
  line.clear(0);
  line.append(text.data(), 100);
  EXPECT_EQ(line.view(), text.substr(0, 100));
}

// Only whole pages inside the range go; their bytes read as zeros.
TEST(AcpLineBuffer, DroppingPagesTouchesOnlyWholePagesInsideTheRange) {
  struct Case {
    std::size_t from, to;
    std::size_t zero_from, zero_to;  // the bytes that become zeros
  };
  const Case cases[] = {
      {804, 10 * kPage, kPage, 10 * kPage},
      {0, 10 * kPage + 5, 0, 10 * kPage},
      {kPage, kPage + 100, 0, 0},
      {3 * kPage + 1, 5 * kPage - 1, 4 * kPage, 4 * kPage},
      {2 * kPage, 100 * kPage, 2 * kPage, 16 * kPage},  // not past the line's end
  };
  const std::string text = pattern(16 * kPage + 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    LineBuffer line;
    line.append(text.data(), text.size());
    line.drop_pages(c.from, c.to);
    const std::string_view view = line.view();
    ASSERT_EQ(view.size(), text.size());
    EXPECT_EQ(view.substr(0, c.zero_from), std::string_view(text).substr(0, c.zero_from));
    EXPECT_EQ(view.substr(c.zero_from, c.zero_to - c.zero_from), std::string(c.zero_to - c.zero_from, '\0'));
    EXPECT_EQ(view.substr(c.zero_to), std::string_view(text).substr(c.zero_to));
  }
}

}  // namespace
}  // namespace dorv::edge::acp
