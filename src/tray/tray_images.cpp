/*
 * Draws every tray picture in code with cairo. Each painter works on a square ARGB surface in
 * pixel units, and draw turns the finished surface into a GdkPixbuf the caller owns.
 * render_tray_image always paints the mark and adds a red dot whose position tells link-pending
 * from recording. render_menu_icon picks one 36 px painter per MenuIcon. encode_png turns a pixbuf
 * into PNG bytes for the tray to write as files.
 */
#include "tray/tray_images.hpp"

#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <memory>
#include <string>

namespace dorv::app {
namespace {

// These deleters let unique_ptr destroy cairo objects on every return path of draw.
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Colour components are scaled from 0–255 to cairo's 0–1 range.
constexpr double kRed[] = {0xDC / 255.0, 0x26 / 255.0, 0x26 / 255.0};
constexpr double kGrey[] = {0x8E / 255.0, 0x8E / 255.0, 0x93 / 255.0};

// Draws four quarter-circle corners, starting at the top right and going clockwise; each arc joins
// the previous one with a straight edge. cairo_new_sub_path keeps the shape from linking to an
// earlier point. For example, x 2, w 32 and r 8 put the right corners' centres at x 26.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Draws with `paint` on a transparent square and hands the result over as a pixbuf.
template <class Paint>
GdkPixbuf* draw(int size, Paint paint) {
  // A new image surface starts fully transparent, so only what paint draws is visible.
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  {
    // The context lives in its own block so it is destroyed before the surface is flushed and
    // read.
    std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_BEST);
    paint(cr.get());
  }
  cairo_surface_flush(surface.get());
  // Copies the size × size surface into a new pixbuf; a null result from GDK passes through to the
  // caller.
  return gdk_pixbuf_get_from_surface(surface.get(), 0, 0, size, size);
}

// The mark: a white ring around three sound bars, readable at 16 px on dark panels.
void paint_mark(cairo_t* cr) {
  // In 16 px units, the ring centred at 8,8 with radius 6.75 and line width 1.5 reaches 7.5 from
  // the centre, which stays inside the square.
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_set_line_width(cr, 1.5);
  cairo_arc(cr, 8, 8, 6.75, 0, 2 * M_PI);
  cairo_stroke(cr);
  const double bars[][2] = {{5.0, 3.0}, {8.0, 6.0}, {11.0, 4.0}};  // x, height
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, 1.6);
  // Bars stand at x 5, 8 and 11, centred on y 8; the middle bar of height 6 runs from y 5 to 11,
  // and round caps add 0.8 at each end. All three share one path and one stroke.
  for (const auto& bar : bars) {
    cairo_move_to(cr, bar[0], 8 - bar[1] / 2);
    cairo_line_to(cr, bar[0], 8 + bar[1] / 2);
  }
  cairo_stroke(cr);
}

void paint_dot(cairo_t* cr, double cx, double cy) {
  cairo_set_source_rgba(cr, kRed[0], kRed[1], kRed[2], 1);
  // With radius 3.25, a dot at 12.5,12.5 reaches 15.75, and one at 12.5,3.5 reaches 0.25 from the
  // top, so both stay within 16 px.
  cairo_arc(cr, cx, cy, 3.25, 0, 2 * M_PI);
  cairo_fill(cr);
}

void paint_calendar(cairo_t* cr) {
  cairo_set_source_rgba(cr, kGrey[0], kGrey[1], kGrey[2], 1);
  cairo_set_line_width(cr, 2.5);
  // In 36 px units, the frame runs from 6,8 to 30,30, with a header line at y 14.5 and two rings
  // at x 12 and 24 from y 5 to 10.
  rounded_rect(cr, 6, 8, 24, 22, 3);
  cairo_stroke(cr);
  cairo_move_to(cr, 6, 14.5);
  cairo_line_to(cr, 30, 14.5);
  cairo_stroke(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (double x : {12.0, 24.0}) {
    cairo_move_to(cr, x, 5);
    cairo_line_to(cr, x, 10);
  }
  cairo_stroke(cr);
}

void paint_person(cairo_t* cr) {
  cairo_set_source_rgba(cr, kGrey[0], kGrey[1], kGrey[2], 1);
  cairo_set_line_width(cr, 2.5);
  cairo_arc(cr, 18, 18, 14, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_arc(cr, 18, 14, 5, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_save(cr);
  // The clip radius 12.75 is the ring's inner edge (14 minus half the 2.5 line), so the shoulders
  // are cut off where they meet the ring.
  cairo_arc(cr, 18, 18, 12.75, 0, 2 * M_PI);
  cairo_clip(cr);
  // In cairo's y-down coordinates, angles π to 2π trace the upper half, giving a half disc of
  // shoulders centred at 18,30.
  cairo_arc(cr, 18, 30, 9.5, M_PI, 2 * M_PI);
  cairo_fill(cr);
  cairo_restore(cr);
}

// A camera on a coloured tile: the shape shared by the meeting platforms' badges.
void paint_camera_tile(cairo_t* cr, double r, double g, double b) {
  cairo_set_source_rgb(cr, r, g, b);
  // The tile is 32 px with a 2 px margin. The camera body is a 14 × 12 rounded rectangle, and the
  // lens is a trapezoid to its right.
  rounded_rect(cr, 2, 2, 32, 32, 8);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  rounded_rect(cr, 8, 12, 14, 12, 2.5);
  cairo_fill(cr);
  cairo_move_to(cr, 23, 16.5);
  cairo_line_to(cr, 29, 12.5);
  cairo_line_to(cr, 29, 23.5);
  cairo_line_to(cr, 23, 19.5);
  cairo_close_path(cr);
  cairo_fill(cr);
}

void paint_meet(cairo_t* cr) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  rounded_rect(cr, 2, 2, 32, 32, 8);
  cairo_fill(cr);
  // Body in the four colours of the brand, lens in green.
  const double colours[][3] = {{0.98, 0.74, 0.02}, {0.20, 0.66, 0.33}, {0.26, 0.52, 0.96},
                               {0.92, 0.26, 0.21}};
  for (int i = 0; i < 4; ++i) {
    cairo_save(cr);
    // Each pass clips one 8 × 7 quarter. i % 2 picks column x 7 or 15, and i / 2 picks row y 11 or
    // 18, so the four quarters tile the 16 × 14 body in four colours.
    cairo_rectangle(cr, 7 + (i % 2) * 8, 11 + (i / 2) * 7, 8, 7);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
    rounded_rect(cr, 7, 11, 16, 14, 2.5);
    cairo_fill(cr);
    cairo_restore(cr);
  }
  cairo_set_source_rgb(cr, 0.20, 0.66, 0.33);
  cairo_move_to(cr, 24, 16.5);
  cairo_line_to(cr, 30, 12);
  cairo_line_to(cr, 30, 24);
  cairo_line_to(cr, 24, 19.5);
  cairo_close_path(cr);
  cairo_fill(cr);
}

void paint_teams(cairo_t* cr) {
  cairo_set_source_rgb(cr, 0x50 / 255.0, 0x59 / 255.0, 0xC9 / 255.0);
  rounded_rect(cr, 2, 2, 32, 32, 8);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // A horizontal bar of 18 × 4.5 and a vertical bar of 4.5 × 18 centred on x 18 form a T on the
  // tile.
  cairo_rectangle(cr, 9, 9, 18, 4.5);
  cairo_fill(cr);
  cairo_rectangle(cr, 15.75, 9, 4.5, 18);
  cairo_fill(cr);
}

}  // namespace

GdkPixbuf* render_tray_image(TrayImage image) {
  return draw(kTrayImageSize, [image](cairo_t* cr) {
    paint_mark(cr);
    // Normal gets no dot; the two dot positions tell the other states apart.
    if (image == TrayImage::LinkPending) paint_dot(cr, 12.5, 12.5);
    if (image == TrayImage::Recording) paint_dot(cr, 12.5, 3.5);
  });
}

GdkPixbuf* render_menu_icon(MenuIcon icon) {
  switch (icon) {
    case MenuIcon::None:
      return nullptr;
    case MenuIcon::Calendar:
      return draw(kMenuIconSize, paint_calendar);
    case MenuIcon::Person:
      return draw(kMenuIconSize, paint_person);
    case MenuIcon::Zoom:
      return draw(kMenuIconSize, [](cairo_t* cr) {
        paint_camera_tile(cr, 0x2D / 255.0, 0x8C / 255.0, 0xFF / 255.0);
      });
    case MenuIcon::Meet:
      return draw(kMenuIconSize, paint_meet);
    case MenuIcon::Teams:
      return draw(kMenuIconSize, paint_teams);
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

Result<std::vector<std::uint8_t>> encode_png(GdkPixbuf* pixbuf) {
  if (!pixbuf) return Err("no image to encode");
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // GDK allocates buffer. On failure, error may still be null, which gives "unknown error".
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return Err("encode png: " + message);
  }
  // The bytes are copied into the vector so the GLib buffer can be freed here.
  std::vector<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(buffer),
                                  reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return bytes;
}

}  // namespace dorv::app
