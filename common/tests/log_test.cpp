#include <gtest/gtest.h>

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

TEST(LogFilter, BareTargetEnablesEverythingBelowIt) {
  Filter f = parse_filter("dorv_edge_stt");
  EXPECT_EQ(f.level_for("dorv_edge_stt::worker"), spdlog::level::trace);
  EXPECT_EQ(f.level_for("dorv_edge_core"), spdlog::level::info);
}

}  // namespace
}  // namespace dorv::log
