// The pictures of the tray: the 16 x 16 status-area icon in its three states and the 36 x 36
// menu icons. They are drawn in code with cairo (no image files to ship or decode), as RGBA
// pixbufs; the tray writes the status icons as PNG files because the indicator protocol names
// icons by path.
//
// Red-dot convention: link pending puts the dot at the lower right, recording at the upper
// right (colour #DC2626). Main thread or any thread: nothing here touches widgets.
#pragma once

#include <cstdint>
#include <vector>

#include "dorv/common/result.hpp"
#include "tray/tray_menu.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace dorv::app {

enum class TrayImage { Normal, LinkPending, Recording };

inline constexpr int kTrayImageSize = 16;
inline constexpr int kMenuIconSize = 36;

// A new reference to the status icon image, or nullptr when it cannot be drawn.
GdkPixbuf* render_tray_image(TrayImage image);

// A new reference to a menu icon, or nullptr (also for MenuIcon::None).
GdkPixbuf* render_menu_icon(MenuIcon icon);

// The pixbuf as PNG bytes.
Result<std::vector<std::uint8_t>> encode_png(GdkPixbuf* pixbuf);

}  // namespace dorv::app
