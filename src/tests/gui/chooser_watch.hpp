// Answers the real GTK file choosers a GUI test's page opens, the way a person would: the
// chooser is found among the toplevels, the answer typed in or selected, and Save/Open pressed.
// A chooser only takes the press once its folder has loaded; a press that comes earlier is
// swallowed without a trace. So the answer is filled in again until it shows as wanted, and
// Save/Open is pressed again for as long as the chooser stays open. The overwrite question a
// save chooser asks is answered Replace. Header only; main-thread state, one watch per program.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

namespace dorv::app::gui_testing {

// What to do with a chooser seen for the first time.
struct ChooserReply {
  bool accept = false;                                // false: Cancel at once
  std::function<void(GtkFileChooser*)> fill;          // types or selects the answer
  std::function<bool(GtkFileChooser*)> shows_answer;  // the answer is in place: Save/Open may be pressed
};

struct ChooserWatch {
  // Called for each new visible chooser; no reply leaves the chooser to be asked about again.
  std::function<std::optional<ChooserReply>(GtkFileChooserDialog*)> on_new;
  int overwrite_questions = 0;
  bool stopped = false;

  void start() { g_timeout_add(50, tick, this); }

 private:
  // Time to let a folder load after filling in, and between two presses of Save/Open.
  static constexpr gint64 kSettleUs = 400'000;
  static constexpr gint64 kRepressUs = 800'000;

  struct Pending {
    ChooserReply reply;
    gint64 next_step = 0;  // monotonic µs
  };

  static bool asks_about(GtkWidget* question, GtkWidget* chooser) {
    return GTK_IS_MESSAGE_DIALOG(question) && gtk_widget_get_visible(question) &&
           GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(question))) == chooser;
  }

  void step(GtkWidget* chooser_widget, GList* toplevels) {
    auto* pending = static_cast<Pending*>(g_object_get_data(G_OBJECT(chooser_widget), "dorv-test-chooser"));
    if (!pending) return;  // cancelled, or seen before a reply was queued
    for (GList* item = toplevels; item; item = item->next) {
      if (asks_about(GTK_WIDGET(item->data), chooser_widget)) return;  // its question is answered first
    }
    const gint64 now = g_get_monotonic_time();
    if (now < pending->next_step) return;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(chooser_widget);
    if (pending->reply.shows_answer && !pending->reply.shows_answer(chooser)) {
      if (pending->reply.fill) pending->reply.fill(chooser);
      pending->next_step = now + kSettleUs;
      return;
    }
    pending->next_step = now + kRepressUs;
    // From a source of its own: the overwrite question runs a nested main loop in which this
    // watch must run again to answer it.
    g_idle_add(+[](gpointer dialog) -> gboolean {
      // Not when an earlier press has ended it meanwhile (a hidden chooser is done with).
      if (gtk_widget_get_visible(GTK_WIDGET(dialog))) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      g_object_unref(dialog);
      return G_SOURCE_REMOVE;
    }, g_object_ref(chooser_widget));
  }

  void see(GtkWidget* widget, GList* toplevels) {
    if (!gtk_widget_get_visible(widget)) return;
    if (GTK_IS_MESSAGE_DIALOG(widget)) {
      GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(widget));
      if (parent && GTK_IS_FILE_CHOOSER_DIALOG(parent) && !g_object_get_data(G_OBJECT(widget), "dorv-test-answered")) {
        g_object_set_data(G_OBJECT(widget), "dorv-test-answered", widget);
        ++overwrite_questions;
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
      }
      return;
    }
    if (!GTK_IS_FILE_CHOOSER_DIALOG(widget)) return;
    if (g_object_get_data(G_OBJECT(widget), "dorv-test-seen")) return step(widget, toplevels);
    std::optional<ChooserReply> reply = on_new ? on_new(GTK_FILE_CHOOSER_DIALOG(widget)) : std::nullopt;
    if (!reply) return;
    g_object_set_data(G_OBJECT(widget), "dorv-test-seen", widget);
    if (!reply->accept) {
      gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
      return;
    }
    if (reply->fill) reply->fill(GTK_FILE_CHOOSER(widget));
    auto* pending = new Pending{std::move(*reply), g_get_monotonic_time() + kSettleUs};
    g_object_set_data_full(G_OBJECT(widget), "dorv-test-chooser", pending,
                           +[](gpointer data) { delete static_cast<Pending*>(data); });
  }

  static gboolean tick(gpointer data) {
    auto* self = static_cast<ChooserWatch*>(data);
    if (self->stopped) return G_SOURCE_REMOVE;
    // Answering a chooser can end it and its question: hold them until the walk is done.
    GList* toplevels = gtk_window_list_toplevels();
    g_list_foreach(toplevels, reinterpret_cast<GFunc>(+[](gpointer w, gpointer) { g_object_ref(w); }), nullptr);
    for (GList* item = toplevels; item; item = item->next) self->see(GTK_WIDGET(item->data), toplevels);
    g_list_free_full(toplevels, g_object_unref);
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace dorv::app::gui_testing
