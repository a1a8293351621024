/*
 * Sends files dropped on a GTK widget to a handler instead of leaving them to the widget.
 * `accept_file_drops` creates one `DropTarget`, hands its ownership to the widget, and connects
 * two signal handlers that share it. `on_drag_drop` claims a drop that offers "text/uri-list",
 * remembers that drag in `pending` and asks for its data. `on_drag_data_received` acts only on the
 * answer for that remembered drag: it turns the URIs into local paths, finishes the drag and calls
 * the handler.
 */
#include "dorv/shell/file_drop.hpp"

#include <gtk/gtk.h>

namespace dorv::shell {
namespace {

struct DropTarget {
  FileDropHandler on_drop;
  GdkDragContext* pending = nullptr;  // the drag whose drop we claimed, until its data comes

  // Releases the reference taken by `g_set_object` when the widget goes away before the claimed
  // drop's data arrives.
  ~DropTarget() { g_clear_object(&pending); }
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer data) {
  auto* target = static_cast<DropTarget*>(data);
  if (!g_list_find(gdk_drag_context_list_targets(drag), GDK_ATOM_TO_POINTER(uri_list_atom()))) return FALSE;
  g_set_object(&target->pending, drag);
  gtk_drag_get_data(widget, drag, uri_list_atom(), time);
  return TRUE;  // the drop is ours: WebKit's own drop handling does not run
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto* target = static_cast<DropTarget*>(data);
  if (!target->pending || target->pending != drag) return;  // WebKit asked while the drag passes over
  if (gtk_selection_data_get_target(selection) != uri_list_atom()) return;
  // Cleared before anything else, so a second data answer for the same drag is no longer taken for
  // a drop.
  g_clear_object(&target->pending);
  // Stopping the emission keeps handlers connected after this one, WebKit's included, from seeing
  // this drop's data.
  g_signal_stop_emission_by_name(widget, "drag-data-received");

  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // Reports success only when at least one path came out; the source is never asked to delete
  // anything.
  gtk_drag_finish(drag, !paths.empty(), FALSE, time);
  if (!paths.empty() && target->on_drop) target->on_drop(std::move(paths));
}

}  // namespace

void accept_file_drops(GtkWidget* view, FileDropHandler on_drop) {
  auto* target = new DropTarget{std::move(on_drop)};
  // The widget frees the target when it is destroyed, so the two handlers never outlive it.
  g_object_set_data_full(G_OBJECT(view), "dorv-file-drop", target,
                         [](gpointer data) { delete static_cast<DropTarget*>(data); });
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), target);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), target);
}

}  // namespace dorv::shell
