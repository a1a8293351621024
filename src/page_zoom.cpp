/*
 * Pins page zoom by intercepting touchpad pinches on each webview's GTK widget and forwarding them
 * to the page as scale ratios. A process-wide label set makes the hook attach once per label; the
 * attach itself runs on the main thread, and the per-handler state lives until GLib drops the
 * handler.
 */
#include "page_zoom.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <set>

#include "dorv/common/log.hpp"

namespace dorv::app {

namespace {

// Weak app reference so the handler never keeps the application alive.
struct PinchState {
  std::weak_ptr<shell::AppHandle> app;
  std::string label;
  double last_scale = 1.0;
};

std::mutex pinned_mutex;
std::set<std::string>& pinned_labels() {
  static std::set<std::string> labels;
  return labels;
}

gboolean on_widget_event(GtkWidget*, GdkEvent* event, gpointer data) {
  if (event->type != GDK_TOUCHPAD_PINCH) return FALSE;
  auto* state = static_cast<PinchState*>(data);
  const GdkEventTouchpadPinch& pinch = event->touchpad_pinch;
  switch (pinch.phase) {
    case GDK_TOUCHPAD_GESTURE_PHASE_BEGIN:
      // pinch.scale is cumulative from the gesture start: updates 1.2 then 1.5 emit 1.2 then 1.25.
      state->last_scale = pinch.scale;
      break;
    case GDK_TOUCHPAD_GESTURE_PHASE_UPDATE: {
      double previous = state->last_scale;
      state->last_scale = pinch.scale;
      // Guards the division against a zero starting scale.
      if (previous > 0) {
        if (auto app = state->app.lock()) app->emit_to(state->label, kZoomPinchEvent, pinch.scale / previous);
      }
      break;
    }
    default:  // END, CANCEL
      break;
  }
  return TRUE;  // the engine never sees the gesture, so it never zooms by itself
}

void release_state(gpointer data, GClosure*) { delete static_cast<PinchState*>(data); }

void warn_not_pinned(const std::string& why) {
  log::logger("dorv_desktop_lib::page_zoom")->warn("page zoom not pinned, pinch will zoom the app: {}", why);
}

}  // namespace

void on_page_load(shell::AppHandle& app, WebKitWebView* webview, const std::string& label) {
  {
    std::lock_guard lock(pinned_mutex);
    if (!pinned_labels().insert(label).second) return;
  }
  std::weak_ptr<shell::AppHandle> weak;
  try {
    // Throws bad_weak_ptr when the handle is not owned by a shared_ptr.
    weak = app.shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    warn_not_pinned("the application handle is not shared");
    return;
  }
  if (!webview || !GTK_IS_WIDGET(webview)) {
    warn_not_pinned(fmt::format("no webview for label {}", label));
    return;
  }
  // Keeps the webview alive until the queued main-thread task has connected the handler.
  g_object_ref(webview);
  shell::run_on_main_thread([webview, weak, label] {
    auto* state = new PinchState{weak, label, 1.0};
    g_signal_connect_data(webview, "event", G_CALLBACK(on_widget_event), state, release_state,
                          static_cast<GConnectFlags>(0));
    g_object_unref(webview);
  });
}

}  // namespace dorv::app
