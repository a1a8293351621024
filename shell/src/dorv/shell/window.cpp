#include "dorv/shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>

#include "dorv/shell/file_drop.hpp"

namespace dorv::shell {
namespace {

constexpr const char* kLabelKey = "dorv-window-label";

void shape(GtkWindow* window, const WindowConfig& config, const Icon& icon) {
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.min_width || config.min_height || config.max_width || config.max_height) {
    GdkGeometry hints{};
    int mask = 0;
    if (config.min_width || config.min_height) {
      hints.min_width = static_cast<int>(config.min_width.value_or(0));
      hints.min_height = static_cast<int>(config.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
      hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT));
      hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT));
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  }
  gtk_window_set_resizable(window, config.resizable);
  // GTK sizes a window that cannot be resized by its content's request, not its default size.
  if (!config.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(window), static_cast<int>(config.width), static_cast<int>(config.height));
  }
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_keep_below(window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focusable);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (config.x && config.y) gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (config.visible_on_all_workspaces) gtk_window_stick(window);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  // A transparent window needs an alpha channel of its own; without a compositor's RGBA visual
  // it stays opaque (painted by the page either way).
  if (config.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)))) {
      gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }
  // Not focused when it appears; it can still take the focus later.
  if (!config.focus) gtk_window_set_focus_on_map(window, FALSE);
  if (!icon.rgba.empty()) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
}

WebKitWebView* make_webview(WebKitWebContext* web_context, const WindowConfig& config, const std::string& user_script) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!user_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("DORV_DEVTOOLS") != nullptr);
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  return view;
}

// A web view that is on screen while its page loads has its web process paint and send frames
// that this (main) thread copies and draws: tens of milliseconds each with software rendering,
// during which the page's own requests, all served on this thread, wait. So a visible window
// appears at once, and its view joins it when the page has loaded (its scripts have run and
// made their first requests), or half a second after the page committed if the load takes
// longer, or when the load fails or the web process is lost.
constexpr const char* kRevealKey = "dorv-reveal-timer";
constexpr guint kRevealAfterCommitMs = 500;
char reveal_tag;

void reveal_view(WebKitWebView* view) {
  g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &reveal_tag);
  g_object_set_data(G_OBJECT(view), kRevealKey, nullptr);  // stops a pending timer
  gtk_widget_show(GTK_WIDGET(view));
  // The window picked its focus widget when it was shown, while the view was hidden; give the
  // view the focus it would have had then.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top) && !gtk_window_get_focus(GTK_WINDOW(top))) gtk_widget_grab_focus(GTK_WIDGET(view));
}

void reveal_soon(WebKitWebView* view) {
  if (g_object_get_data(G_OBJECT(view), kRevealKey)) return;
  // The timer lives in the view's data: a view destroyed first takes its timer with it.
  struct Timer {
    guint id = 0;
  };
  auto* timer = new Timer;
  timer->id = g_timeout_add(kRevealAfterCommitMs, +[](gpointer data) -> gboolean {
    auto* v = static_cast<WebKitWebView*>(data);
    static_cast<Timer*>(g_object_get_data(G_OBJECT(v), kRevealKey))->id = 0;  // ends by returning
    reveal_view(v);
    return G_SOURCE_REMOVE;
  }, view);
  g_object_set_data_full(G_OBJECT(view), kRevealKey, timer, [](gpointer data) {
    auto* t = static_cast<Timer*>(data);
    if (t->id) g_source_remove(t->id);
    delete t;
  });
}

void reveal_view_when_loaded(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_COMMITTED) reveal_soon(v);
                     if (event == WEBKIT_LOAD_FINISHED) reveal_view(v);
                   }),
                   &reveal_tag);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent, gchar*, GError*, gpointer) -> gboolean {
                     reveal_view(v);
                     return FALSE;  // the engine still shows its error page
                   }),
                   &reveal_tag);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) { reveal_view(v); }),
                   &reveal_tag);
}

// The callbacks live as long as the window.
struct Bound {
  WindowSignals signals;
  std::string label;
};

}  // namespace

std::string window_label_of(void* window_or_view) {
  const char* label =
      window_or_view ? static_cast<const char*>(g_object_get_data(G_OBJECT(window_or_view), kLabelKey)) : nullptr;
  return label ? label : "";
}

ShellWindow build_window(GtkApplication* app, WebKitWebContext* web_context, const WindowConfig& config,
                         const std::string& user_script, const Icon& icon, WindowSignals signals) {
  GtkWidget* window = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shape(GTK_WINDOW(window), config, icon);
  WebKitWebView* view = make_webview(web_context, config, user_script);
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(config.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(window), kLabelKey, g_strdup(config.label.c_str()), g_free);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto* bound = new Bound{std::move(signals), config.label};
  g_object_set_data_full(G_OBJECT(window), "dorv-window-signals", bound,
                         [](gpointer data) { delete static_cast<Bound*>(data); });
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* b = static_cast<Bound*>(data);
                     return b->signals.close_requested && b->signals.close_requested(b->label) ? TRUE : FALSE;
                   }),
                   bound);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* b = static_cast<Bound*>(data);
                     if (b->signals.destroyed) b->signals.destroyed(b->label);
                   }),
                   bound);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* b = static_cast<Bound*>(data);
                     if (b->signals.focused) b->signals.focused(b->label);
                     return FALSE;
                   }),
                   bound);
  if (config.drag_drop_enabled) {
    accept_file_drops(GTK_WIDGET(view), [bound](std::vector<std::string> paths) {
      if (bound->signals.files_dropped) bound->signals.files_dropped(bound->label, std::move(paths));
    });
  }
  return ShellWindow{window, view};
}

void load_and_show(const ShellWindow& window, const WindowConfig& config) {
  std::string url = config.url;
  if (url.find("://") == std::string::npos) url = std::string(kAppOrigin) + "/" + (url.starts_with("/") ? url.substr(1) : url);
  webkit_web_view_load_uri(window.webview, url.c_str());
  if (config.visible) {
    gtk_widget_show(window.window);
    if (config.focus) gtk_window_present(GTK_WINDOW(window.window));
    reveal_view_when_loaded(window.webview);
  } else {
    gtk_widget_show(GTK_WIDGET(window.webview));
  }
}

}  // namespace dorv::shell
