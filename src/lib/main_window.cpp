/*
 * Brings the GTK window labelled "main" forward or hides it. The window is looked up on each call,
 * so a missing window is simply skipped.
 */
#include "lib/main_window.hpp"

#include <gtk/gtk.h>

namespace dorv::app {

void show_main_window(shell::AppHandle& app) {
  GtkWindow* window = app.gtk_window(kMainWindowLabel);
  if (!window) return;
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

void hide_main_window(shell::AppHandle& app) {
  if (GtkWindow* window = app.gtk_window(kMainWindowLabel)) gtk_widget_hide(GTK_WIDGET(window));
}

}  // namespace dorv::app
