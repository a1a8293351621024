// For the GUI tests that drag files onto the main window: runs the real XDND drag source
// (tests/peers/xdnd_source.cpp) against a window of ours. Include it last: it brings gdkx.h,
// and drops the X macros of it that clash with ours and GoogleTest's.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "dorv/shell/app.hpp"

#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool
#undef True
#undef False

namespace dorv::app::gui_testing {

// The X window id of `window`: what the drag source aims at.
inline unsigned long x_window_id(GtkWindow* window) {
  return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
}

// Runs the drag source `source` in `mode` ("hover": carried over the window and released
// elsewhere; "drop") with `file` to its end on another thread, since the main loop must keep
// serving the drag meanwhile. `done` gets what it printed, or why it did not start, on the
// main thread.
inline void run_xdnd_source(const std::string& source, const std::string& mode, unsigned long window,
                            const std::filesystem::path& file, std::function<void(std::string)> done) {
  std::thread([source, mode, window, uri = "file://" + file.string(), done = std::move(done)] {
    std::string id = std::to_string(window);
    gchar* argv[] = {const_cast<gchar*>(source.c_str()), const_cast<gchar*>(mode.c_str()), id.data(),
                     const_cast<gchar*>(uri.c_str()), nullptr};
    gchar* out = nullptr;
    GError* error = nullptr;
    std::string text;
    if (g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out, nullptr, nullptr,
                     &error)) {
      text = out ? out : "";
    } else {
      text = std::string("spawn failed: ") + (error ? error->message : "?");
      g_clear_error(&error);
    }
    g_free(out);
    shell::run_on_main_thread([done, text] { done(text); });
  }).detach();
}

}  // namespace dorv::app::gui_testing
