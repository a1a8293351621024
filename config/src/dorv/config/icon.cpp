/*
 * Draws a 32×32 RGBA window icon in code: a light ring on an opaque accent-coloured square, inside
 * a transparent border.
 */
#include "dorv/config/icon.hpp"

#include <cmath>

namespace dorv::config {

shell::Icon default_window_icon() {
  shell::Icon icon;
  icon.width = icon.height = 32;
  icon.rgba.resize(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Measuring from 15.5 centres the shape between pixels 15 and 16; |dx| < 15 excludes only x
      // = 0 and 31.
      double dx = x - 15.5, dy = y - 15.5;
      double r = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
      bool inside = std::abs(dx) < 15 && std::abs(dy) < 15;
      bool ring = r > 7 && r < 10.5;
      p[0] = ring ? 0xf6 : 0x3b;
      p[1] = ring ? 0xf5 : 0x5b;
      p[2] = ring ? 0xf2 : 0xdb;
      p[3] = inside ? 0xff : 0x00;
    }
  }
  return icon;
}

}  // namespace dorv::config
