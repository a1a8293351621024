// The default window icon: 32 x 32 RGBA, drawn in code (a rounded square with the brand's
// accent colour and a light ring) so no image file has to be decoded at start-up.
#pragma once

#include "dorv/shell/config.hpp"

namespace dorv::config {

shell::Icon default_window_icon();

}  // namespace dorv::config
