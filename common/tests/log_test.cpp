/*
 * Checks log filters, which map a target to a level by its longest matching prefix, and the line
 * formatter, whose stamps come out in UTC whatever TZ says.
 */
#include <gtest/gtest.h>

#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "dorv/common/log.hpp"

namespace dorv::log {
namespace {

TEST(LogFilter, DefaultIsInfo) {
  Filter f = parse_filter("info");
  EXPECT_EQ(f.level_for("dorv_desktop_lib::lib"), spdlog::level::info);
}

TEST(LogFilter, LongestPrefixWins) {
  Filter f = parse_filter("warn, dorv_edge_core=debug ,dorv_edge_core::ws::client=trace,bogus=loud");
  EXPECT_EQ(f.level_for("dorv_desktop_lib::lib"), spdlog::level::warn);
  EXPECT_EQ(f.level_for("dorv_edge_core::logs"), spdlog::level::debug);
  EXPECT_EQ(f.level_for("dorv_edge_core::ws::client"), spdlog::level::trace);
  EXPECT_EQ(f.level_for("bogus"), spdlog::level::warn);  // an unknown level is ignored
}

// A target named with no level turns on trace for itself and everything under it, while other
// targets keep info.
TEST(LogFilter, BareTargetEnablesEverythingBelowIt) {
  Filter f = parse_filter("dorv_edge_stt");
  EXPECT_EQ(f.level_for("dorv_edge_stt::worker"), spdlog::level::trace);
  EXPECT_EQ(f.level_for("dorv_edge_core"), spdlog::level::info);
}

TEST(LogLine, TheStampIsUtcWhateverTheZone) {
  // A zone far from UTC, so a local stamp cannot pass for a UTC one.
  setenv("TZ", "Asia/Kolkata", 1);
  // tzset makes the C library reread TZ, so the zone set just above takes effect before the
  // formatter is made.
  tzset();
  auto formatter = line_formatter();
  // 2026-12-10T12:00:00.250Z
  auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1796904000250));
  spdlog::details::log_msg message(at, spdlog::source_loc{}, "dorv_test", spdlog::level::info, "hello");
  spdlog::memory_buf_t out;
  formatter->format(message, out);
  // The expected line: millisecond UTC stamp with Z, the level padded to five characters, the
  // target, then the message.
  EXPECT_EQ(std::string(out.data(), out.size()), "[2026-12-10T12:00:00.250Z info  dorv_test] hello\n");
}

}  // namespace
}  // namespace dorv::log
