/*
 * Builds the recorder bar as a shell-managed webview window, positions it and keeps its mouse
 * input region matched to its size. The build is skipped when a window with the bar's label
 * already exists. Otherwise the window is created hidden and realized so that its monitor can be
 * looked up. It is moved to the left edge, vertically centred, and only then shown. The input
 * region is set once after showing and again from the map and size-allocate handlers.
 */
#include "recording/recorder_bar.hpp"

#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "dorv/common/log.hpp"
#include "native_text.hpp"
#include "recording/companions.hpp"

namespace dorv::app {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_desktop_lib::recorder_bar");
  return log;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The next search starts past the inserted text, so a replacement that contains `from` is not
  // matched again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The input region follows the window's own rectangle.
void shape_to_window(GtkWidget* widget) {
  // Before realization there is no GdkWindow to shape, so nothing is done; the map handler covers
  // that case later. `widget` must be a GtkWindow for the size query below.
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk) return;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  // A size that is not known yet falls back to the bar's declared size, rounded down to whole
  // pixels.
  if (width <= 0 || height <= 0) {
    width = static_cast<int>(kRecorderBarWidth);
    height = static_cast<int>(kRecorderBarHeight);
  }
  cairo_rectangle_int_t rect{0, 0, width, height};
  cairo_region_t* region = cairo_region_create_rectangle(&rect);
  gdk_window_input_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
}

bool bar_exists(shell::AppHandle& app) {
  auto labels = app.window_labels();
  return std::find(labels.begin(), labels.end(), kRecorderBarLabel) != labels.end();
}

}  // namespace

BarPosition recorder_bar_position(int physical_height, int scale) {
  const double s = scale > 0 ? scale : 1;
  // A non-positive scale counts as 1. Example: height 2160 at scale 2 gives 1080 logical pixels,
  // and (1080 - 328) * 0.5 = 376, so the result is {0, 376}.
  return {0, static_cast<int>(std::lround((physical_height / s - kRecorderBarHeight) * 0.5))};
}

void build_recorder_bar(shell::AppHandle& app) {
  if (bar_exists(app)) return;
  shell::WindowConfig config;
  config.label = kRecorderBarLabel;
  config.url = "recorder-bar.html";
  config.title = replace_all(native_text("native.recorder.title"), "{brand}", brand_short_name(app.config()));
  config.width = kRecorderBarWidth;
  config.height = kRecorderBarHeight;
  config.resizable = false;
  config.decorations = false;
  config.transparent = true;
  config.always_on_top = true;
  config.focus = false;
  config.visible = false;
  if (auto created = app.create_window(config); !created) {
    logger()->error("recorder_bar: failed to build window: {}", created.error());
    return;
  }
  GtkWindow* window = app.gtk_window(kRecorderBarLabel);
  if (!window) return;
  GtkWidget* widget = GTK_WIDGET(window);
  // Realizing creates the GdkWindow while the window is still hidden, which the monitor lookup
  // needs. Moving before show_all makes the bar appear already in place.
  gtk_widget_realize(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk) : nullptr) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // The monitor geometry is in logical pixels. Multiplying by the scale turns it back into the
    // device height that recorder_bar_position divides again.
    auto position = recorder_bar_position(geometry.height * scale, scale);
    gtk_window_move(window, position.x, position.y);
  }
  gtk_widget_show_all(widget);
  shape_to_window(widget);
  // The unary plus turns each captureless lambda into a plain function pointer for G_CALLBACK. No
  // user data is passed, because the handler reads everything from the widget.
  g_signal_connect(widget, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) { shape_to_window(w); }), nullptr);
  g_signal_connect(widget, "size-allocate",
                   G_CALLBACK(+[](GtkWidget* w, GdkRectangle*, gpointer) { shape_to_window(w); }), nullptr);
}

}  // namespace dorv::app
