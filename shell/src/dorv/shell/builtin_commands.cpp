/*
 * Dispatches built-in invoke commands by family and operation to per-family handlers. Each handler
 * answers through the call's responder and returns true for an operation it knows.
 * handle_builtin_command claims every listed family, rejecting unknown operations with "not
 * supported", and returns false only for other families so the caller can route them elsewhere.
 * Window and webview commands resolve their target by a "label" argument, defaulting to the
 * caller's own webview label. The POSIX-style path helpers are used by the path family and
 * exported.
 */
#include "dorv/shell/builtin_commands.hpp"
#include "dorv/shell/extensions/support.hpp"
#include "dorv/shell/resources.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

namespace dorv::shell {
namespace {

// A payload that is not a JSON object reads as the shared empty object, so every field lookup on
// it simply finds nothing.
const Json& args_of(const InvokeRequest& call) {
  static const Json empty = Json::object();
  const Json* json = std::get_if<Json>(&call.payload);
  return json && json->is_object() ? *json : empty;
}

// The window a window/webview command targets: its "label" argument, else the caller's.
GtkWindow* target_window(AppHandle& app, const InvokeRequest& call, std::string* label_out = nullptr) {
  // Without a "label" argument the caller's own webview label is used; `label_out` lets the caller
  // name the label in its error.
  std::string label = json_string(args_of(call), "label").value_or(call.webview_label);
  if (label_out) *label_out = label;
  return app.gtk_window(label);
}

Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

bool handle_event(AppHandle& app, InvokeRequest& call, std::string_view op) {
  // One counter serves every page and starts at 1, so the first listen resolves to 1 and the next
  // to 2.
  static std::atomic<std::uint64_t> next_listener{1};
  const Json& args = args_of(call);
  if (op == "listen") {
    // Listeners live in the page's bridge; the id only pairs listen with unlisten.
    call.responder.resolve(next_listener++);
    return true;
  }
  // The id is not checked; any unlisten resolves to null.
  if (op == "unlisten") {
    call.responder.resolve(nullptr);
    return true;
  }
  // A missing or empty event name is rejected before anything is sent; an absent payload is sent
  // as JSON null.
  if (op == "emit" || op == "emit_to") {
    auto event = json_string(args, "event");
    if (!event || event->empty()) {
      call.responder.reject(fmt::format("{}: missing event name", call.command));
      return true;
    }
    const Json* payload = json_member(args, "payload");
    Json value = payload ? *payload : Json(nullptr);
    if (op == "emit") {
      app.emit(*event, value);
    } else {
      // The target may be a plain label string or an object with a "label" field;
      // {"target":{"label":"main"}} gives "main", any other form gives an empty label and a
      // rejection.
      const Json* target = json_member(args, "target");
      std::string label;
      if (target && target->is_string()) label = target->get<std::string>();
      else if (target && target->is_object()) label = json_string(*target, "label").value_or("");
      if (label.empty()) {
        call.responder.reject(fmt::format("{}: missing target", call.command));
        return true;
      }
      app.emit_to(label, *event, value);
    }
    call.responder.resolve(nullptr);
    return true;
  }
  return false;
}

bool handle_app(AppHandle& app, InvokeRequest& call, std::string_view op) {
  const AppConfig& config = app.config();
  // Each line resolves and then yields true through the comma operator; an unset product name
  // answers "".
  if (op == "name") return call.responder.resolve(config.product_name.value_or("")), true;
  if (op == "version") return call.responder.resolve(config.version), true;
  if (op == "identifier") return call.responder.resolve(config.identifier), true;
  if (op == "shell_version") return call.responder.resolve(kShellVersion), true;
  if (op == "supports_multiple_windows") return call.responder.resolve(true), true;
  return false;
}

bool handle_window(AppHandle& app, InvokeRequest& call, std::string_view op) {
  // Listing windows needs no target, so it is answered before the window lookup.
  if (op == "get_all_windows") return call.responder.resolve(app.window_labels()), true;
  std::string label;
  GtkWindow* window = target_window(app, call, &label);
  if (!window) {
    call.responder.reject(fmt::format("window not found: {}", label));
    return true;
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // Before the window has a GdkWindow the state is 0, so minimized, fullscreen and always-on-top
  // all read false.
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
  auto answer = [&](Json value) {
    call.responder.resolve(value);
    return true;
  };
  if (op == "title") return answer(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
  if (op == "is_visible") return answer(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window))));
  if (op == "is_focused") return answer(static_cast<bool>(gtk_window_is_active(window)));
  if (op == "is_maximized") return answer(static_cast<bool>(gtk_window_is_maximized(window)));
  if (op == "is_minimized") return answer((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "is_fullscreen") return answer((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "is_always_on_top") return answer((state & GDK_WINDOW_STATE_ABOVE) != 0);
  // Maximizable is reported as the resizable flag, and minimizable is always true.
  if (op == "is_resizable" || op == "is_maximizable") return answer(static_cast<bool>(gtk_window_get_resizable(window)));
  if (op == "is_minimizable") return answer(true);
  if (op == "is_decorated") return answer(static_cast<bool>(gtk_window_get_decorated(window)));
  if (op == "is_closable") return answer(static_cast<bool>(gtk_window_get_deletable(window)));
  if (op == "is_enabled") return answer(static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(window))));
  if (op == "scale_factor") return answer(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  if (op == "theme") {
    gboolean dark = FALSE;
    // The dark preference is read from the default GTK settings, so every window reports the same
    // theme.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return answer(dark ? "dark" : "light");
  }
  if (op == "inner_size" || op == "outer_size") {
    int width = 0, height = 0;
    // The outer size uses the frame extents, decorations included, when a GdkWindow exists;
    // otherwise it is the same as the inner size. Both position operations return the same value.
    if (op == "outer_size" && gdk) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(window, &width, &height);
    }
    return answer(size_json(width, height));
  }
  if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return answer(position_json(x, y));
  }
  if (op == "minimize") {
    gtk_window_iconify(window);
    return answer(nullptr);
  }
  if (op == "set_size") {
    const Json& args = args_of(call);
    const Json* value = json_member(args, "value");
    // Width and height may sit under "value" or directly in the arguments:
    // {"value":{"width":800,"height":600}} and {"width":800,"height":600} both work. Values below
    // 1 are rejected and fractions truncate, so 800.7 becomes 800.
    const Json& size = value && value->is_object() ? *value : args;
    const Json* w = json_member(size, "width");
    const Json* h = json_member(size, "height");
    if (!w || !h || !w->is_number() || !h->is_number() || w->get<double>() < 1 || h->get<double>() < 1) {
      call.responder.reject(fmt::format("{}: expected a positive width and height", call.command));
      return true;
    }
    // A window that cannot be resized by the user keeps the size it requests.
    if (!gtk_window_get_resizable(window))
      gtk_widget_set_size_request(GTK_WIDGET(window), static_cast<int>(w->get<double>()), static_cast<int>(h->get<double>()));
    gtk_window_resize(window, static_cast<int>(w->get<double>()), static_cast<int>(h->get<double>()));
    return answer(nullptr);
  }
  if (op == "start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) {
      call.responder.reject(fmt::format("{}: no pointer", call.command));
      return true;
    }
    int x = 0, y = 0;
    // The pointer position is taken in root-window coordinates and the move drag starts as if with
    // button 1.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, gtk_get_current_event_time());
    return answer(nullptr);
  }
  return false;
}

bool handle_webview(AppHandle& app, InvokeRequest& call, std::string_view op) {
  // Answers with the window labels.
  if (op == "get_all_webviews") return call.responder.resolve(app.window_labels()), true;
  std::string label = json_string(args_of(call), "label").value_or(call.webview_label);
  WebKitWebView* view = app.webview(label);
  if (!view) {
    call.responder.reject(fmt::format("webview not found: {}", label));
    return true;
  }
  GtkAllocation allocation;
  // The size and position come from the view's widget allocation, not from screen coordinates.
  gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
  if (op == "webview_size") return call.responder.resolve(size_json(allocation.width, allocation.height)), true;
  if (op == "webview_position") return call.responder.resolve(position_json(allocation.x, allocation.y)), true;
  return false;
}

bool handle_path(AppHandle& app, InvokeRequest& call, std::string_view op) {
  const Json& args = args_of(call);
  using PurePathOp = Json (*)(const std::string&);
  // Each of these operations reads only the "path" string and is rejected without it.
  static const std::pair<std::string_view, PurePathOp> kPureOps[] = {
      {"basename", [](const std::string& p) { return Json(path_basename(p)); }},
      {"dirname", [](const std::string& p) { return Json(path_dirname(p)); }},
      {"extname", [](const std::string& p) { return Json(path_extname(p)); }},
      {"normalize", [](const std::string& p) { return Json(path_normalize(p)); }},
      {"is_absolute", [](const std::string& p) { return Json(p.starts_with("/")); }},
  };
  for (const auto& [name, fn] : kPureOps) {
    if (op != name) continue;
    if (auto path = json_string(args, "path")) call.responder.resolve(fn(*path));
    else call.responder.reject(fmt::format("{}: missing path", call.command));
    return true;
  }
  // "join" starts from an empty path and "resolve" from the current directory; non-string parts
  // are skipped, and an absolute part replaces everything before it, so ["a","/b","c"] gives
  // "/b/c".
  if (op == "join" || op == "resolve") {
    const Json* paths = json_member(args, "paths");
    std::filesystem::path joined;
    if (op == "resolve") joined = std::filesystem::current_path();
    if (paths && paths->is_array()) {
      for (const auto& part : *paths)
        if (part.is_string()) joined /= part.get<std::string>();
    }
    call.responder.resolve(path_normalize(joined.string()));
    return true;
  }
  // "AppData" and "AppLocalData" map to the same directory. An unknown name, or a special
  // directory glib does not know, leaves the base empty and is rejected. An optional "path" is
  // appended, and an absolute one replaces the base.
  if (op == "resolve_directory") {
    auto directory = json_string(args, "directory").value_or("");
    std::optional<std::string> base;
    if (directory == "Home") {
      if (auto home = ext::home_dir()) base = home->string();
    }
    else if (directory == "AppLocalData" || directory == "AppData") {
      if (auto dir = app.app_local_data_dir()) base = dir->string();
    } else if (directory == "Document") base = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS) ?: "";
    else if (directory == "Download") base = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD) ?: "";
    else if (directory == "Desktop") base = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP) ?: "";
    else if (directory == "Temp") base = g_get_tmp_dir();
    if (!base || base->empty()) {
      call.responder.reject(fmt::format("{}: unknown directory `{}`", call.command, directory));
      return true;
    }
    std::filesystem::path result(*base);
    if (auto relative = json_string(args, "path")) result /= *relative;
    call.responder.resolve(path_normalize(result.string()));
    return true;
  }
  return false;
}

}  // namespace

// Trailing slashes are dropped except for a lone "/": "/a/b/" gives "b", "a" gives "a", and "/"
// gives "".
std::string path_basename(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/a/b/" gives "/a", "/a" gives "/", "a" gives ".", and "/" stays "/".
std::string path_dirname(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The extension comes without its dot and only from the last component: "a.tar.gz" gives "gz",
// while ".bashrc" and "README" give "".
std::string path_extname(std::string_view path) {
  std::string base = path_basename(path);
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot + 1);
}

// Example: "a/./b/../c/" normalizes to "a/c/", and the trailing slash is then removed to give
// "a/c"; the root "/" keeps its slash, and an empty input gives ".".
std::string path_normalize(std::string_view path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal.empty() ? "." : normal;
}

// Returns true for every family in the list, even when nothing handles the operation, and false
// for any other family.
bool handle_builtin_command(AppHandle& app, InvokeRequest& call, std::string_view family, std::string_view operation) {
  static constexpr std::string_view kFamilies[] = {"path", "event", "window", "webview", "app",
                                                   "menu", "tray",  "image",  "resources"};
  if (std::find(std::begin(kFamilies), std::end(kFamilies), family) == std::end(kFamilies)) return false;
  bool handled = false;
  if (family == "event") handled = handle_event(app, call, operation);
  else if (family == "app") handled = handle_app(app, call, operation);
  else if (family == "window") handled = handle_window(app, call, operation);
  else if (family == "webview") handled = handle_webview(app, call, operation);
  else if (family == "path") handled = handle_path(app, call, operation);
  else if (family == "resources" && operation == "close") {
    close_resource_command(app, call);
    handled = true;
  }
  // The rejection names the full command, not just the operation.
  if (!handled) call.responder.reject(fmt::format("{}: not supported", call.command));
  return true;
}

}  // namespace dorv::shell
