/*
 * Checks where the recorder bar is placed: x is always 0, and y centres a 328-pixel-high bar on
 * the logical height, which is the physical height divided by the scale.
 */
#include "recording/recorder_bar.hpp"

#include <gtest/gtest.h>

namespace app = dorv::app;

TEST(RecorderBar, PlacementOverHeightAndScale) {
  struct Case {
    int physical_height, scale, y;
  };
  // 2880@2 gives logical 1440, and (1440 - 328) / 2 = 556.
  const Case cases[] = {
      {1080, 1, 376},   // (1080 - 328) / 2
      {2160, 2, 376},   // logical 1080
      {1440, 1, 556},
      {2880, 2, 556},
      {1600, 2, 236},   // logical 800
      {328, 1, 0},
      {200, 1, -64},    // a screen smaller than the bar: centred, partly off-screen
  };
  for (const auto& c : cases) {
    auto position = app::recorder_bar_position(c.physical_height, c.scale);
    EXPECT_EQ(position.x, 0) << c.physical_height << "@" << c.scale;
    EXPECT_EQ(position.y, c.y) << c.physical_height << "@" << c.scale;
  }
}
