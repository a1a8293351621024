// The GTK/WebKit side of the shell: the GtkApplication, windows with one webview each, the
// "app" scheme (embedded front end) and the "ipc" scheme (commands), events and channels.
#include "dorv/shell/app.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>

#include "dorv/common/log.hpp"
#include "dorv/shell/access.hpp"
#include "dorv/shell/asset_server.hpp"
#include "dorv/shell/builtin_commands.hpp"

namespace dorv::shell {
namespace {

constexpr const char* kAppOrigin = "app://localhost";
constexpr const char* kLabelKey = "dorv-window-label";

auto& logger() {
  static auto log = log::logger("dorv_shell::app");
  return log;
}

std::string js_string(std::string_view text) { return to_compact(Json(std::string(text))); }

// Reads a request body completely (WebKit hands it over as an in-memory stream).
std::optional<std::vector<std::uint8_t>> read_body(GInputStream* stream) {
  std::vector<std::uint8_t> body;
  if (!stream) return body;
  std::uint8_t buffer[16384];
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      g_clear_error(&error);
      return std::nullopt;
    }
    if (n == 0) break;
    body.insert(body.end(), buffer, buffer + n);
  }
  return body;
}

void finish(WebKitURISchemeRequest* request, int status, std::string body, const char* content_type,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  auto size = static_cast<gssize>(body.size());
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

struct WindowEntry {
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
};

}  // namespace

// The one AppHandle implementation: owns the GtkApplication and every window.
class ShellApp final : public AppHandle {
 public:
  ShellApp(Builder builder, AppContext context) : builder_(std::move(builder)), context_(std::move(context)) {}

  const AppContext& context() const override { return context_; }

  void emit(std::string_view event, const Json& payload) override {
    std::string script = "window.__DORV__&&window.__DORV__.dispatchEvent(" + js_string(event) + "," +
                         to_compact(payload) + ")";
    run_on_main_thread([self = shared(), script] {
      for (auto& [label, entry] : self->windows_) self->eval(entry.webview, script);
    });
  }

  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    std::string script = "window.__DORV__&&window.__DORV__.dispatchEvent(" + js_string(event) + "," +
                         to_compact(payload) + ")";
    run_on_main_thread([self = shared(), label = std::string(label), script] {
      if (auto* view = self->webview(label)) self->eval(view, script);
    });
  }

  void send_channel(std::string_view label, std::uint64_t id, const Json& message) override {
    std::string script = "window.__DORV__&&window.__DORV__.dispatchChannel(" + std::to_string(id) + "," +
                         to_compact(message) + ")";
    run_on_main_thread([self = shared(), label = std::string(label), script] {
      if (auto* view = self->webview(label)) self->eval(view, script);
    });
  }

  GtkWindow* gtk_window(std::string_view label) const override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : GTK_WINDOW(it->second.window);
  }

  WebKitWebView* webview(std::string_view label) const override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.webview;
  }

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> labels;
    for (const auto& [label, entry] : windows_) labels.push_back(label);
    return labels;
  }

  Status create_window(const WindowConfig& config) override;

  void close_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return;
    GtkWidget* window = it->second.window;
    windows_.erase(it);
    gtk_widget_destroy(window);
  }

  void exit(int code) override {
    run_on_main_thread([self = shared(), code] {
      self->exit_code_ = code;
      for (auto& ext : self->builder_.extensions_)
        if (ext.on_run_event) ext.on_run_event(*self, RunEvent{RunEventKind::ExitRequested, code});
      g_application_quit(G_APPLICATION(self->gtk_app_));
    });
  }

  Result<std::filesystem::path> app_local_data_dir() const override {
    const char* base = g_get_user_data_dir();
    if (!base || !*base) return Err("no user data folder");
    return std::filesystem::path(base) / context_.config.identifier;
  }

  int run(int argc, char** argv, RunEventCallback on_event);

 private:
  std::shared_ptr<ShellApp> shared() { return std::static_pointer_cast<ShellApp>(shared_from_this()); }

  void eval(WebKitWebView* view, const std::string& script) {
    if (view) webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  std::string label_of(WebKitWebView* view) const {
    const char* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey)) : nullptr;
    return label ? label : "";
  }

  void ensure_web_context();
  void on_ready();
  void handle_asset_request(WebKitURISchemeRequest* request);
  void handle_ipc_request(WebKitURISchemeRequest* request);
  void dispatch_plugin(InvokeRequest& call);

  static void on_startup(GApplication*, gpointer self) { static_cast<ShellApp*>(self)->on_ready(); }
  static void on_activate(GApplication*, gpointer) {}
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data);

  Builder builder_;
  AppContext context_;
  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, WindowEntry> windows_;
  RunEventCallback on_event_;
  int exit_code_ = 0;
  bool setup_failed_ = false;
  std::string user_script_;
};

void ShellApp::ensure_web_context() {
  if (web_context_) return;
  web_context_ = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_web_context_register_uri_scheme(
      web_context_, "app",
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<ShellApp*>(self)->handle_asset_request(request); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context_, "ipc",
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<ShellApp*>(self)->handle_ipc_request(request); },
      this, nullptr);

  // The bridge runs before the page's own scripts, then each extension's page script.
  if (context_.assets) {
    if (auto bridge = read_file(*context_.assets, "/assets/bridge.js")) {
      user_script_ = *bridge;
    } else {
      logger()->error("the embedded front end has no /assets/bridge.js; pages cannot call commands");
    }
  }
  for (const auto& ext : builder_.extensions_) {
    if (!ext.page_script.empty()) user_script_ += "\n;" + ext.page_script;
  }
}

Status ShellApp::create_window(const WindowConfig& config) {
  if (windows_.contains(config.label)) return Err(fmt::format("a window labelled `{}` already exists", config.label));
  ensure_web_context();

  GtkWidget* window = gtk_application_window_new(gtk_app_);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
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
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, static_cast<GdkWindowHints>(mask));
  }
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  // GTK sizes a window that cannot be resized by its content's request, not its default size.
  if (!config.resizable) gtk_widget_set_size_request(window, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  gtk_window_set_keep_below(GTK_WINDOW(window), config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), config.focusable);
  if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (config.x && config.y) gtk_window_move(GTK_WINDOW(window), static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (config.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(window));
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  // A transparent window needs an alpha channel of its own; without a compositor's RGBA visual
  // it stays opaque (painted by the page either way).
  if (config.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  // Not focused when it appears; it can still take the focus later.
  if (!config.focus) gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  if (!context_.default_window_icon.rgba.empty()) {
    const Icon& icon = context_.default_window_icon;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!user_script_.empty()) {
    WebKitUserScript* script = webkit_user_script_new(user_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(config.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(window), kLabelKey, g_strdup(config.label.c_str()), g_free);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("DORV_DEVTOOLS") != nullptr);
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // Closing may be refused by the application's window-event handler (e.g. hide instead).
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                     auto* app = static_cast<ShellApp*>(self);
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLabelKey));
                     bool prevent = false;
                     if (app->builder_.window_event_)
                       app->builder_.window_event_(*app, WindowEvent{WindowEventKind::CloseRequested, label ? label : "", {}, &prevent});
                     return prevent ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                     auto* app = static_cast<ShellApp*>(self);
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLabelKey));
                     std::string name = label ? label : "";
                     app->windows_.erase(name);
                     if (app->builder_.window_event_)
                       app->builder_.window_event_(*app, WindowEvent{WindowEventKind::Destroyed, name, {}, nullptr});
                   }),
                   this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                     auto* app = static_cast<ShellApp*>(self);
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLabelKey));
                     if (app->builder_.window_event_)
                       app->builder_.window_event_(*app, WindowEvent{WindowEventKind::Focused, label ? label : "", {}, nullptr});
                     return FALSE;
                   }),
                   this);
  if (config.drag_drop_enabled) {
    // Dropped files go to the application instead of navigating the webview to them.
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* data,
                                    guint, guint time, gpointer self) {
                       auto* app = static_cast<ShellApp*>(self);
                       gchar** uris = gtk_selection_data_get_uris(data);
                       if (!uris) return;
                       std::vector<std::string> paths;
                       for (gchar** uri = uris; *uri; ++uri) {
                         if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                           paths.emplace_back(path);
                           g_free(path);
                         }
                       }
                       g_strfreev(uris);
                       g_signal_stop_emission_by_name(widget, "drag-data-received");
                       gtk_drag_finish(drag, TRUE, FALSE, time);
                       if (paths.empty() || !app->builder_.window_event_) return;
                       app->builder_.window_event_(
                           *app, WindowEvent{WindowEventKind::DragDrop, app->label_of(WEBKIT_WEB_VIEW(widget)), std::move(paths), nullptr});
                     }),
                     this);
  }

  windows_[config.label] = WindowEntry{window, view};
  if (builder_.page_load_) builder_.page_load_(*this, view, config.label);

  std::string url = config.url;
  if (url.find("://") == std::string::npos) url = std::string(kAppOrigin) + "/" + (url.starts_with("/") ? url.substr(1) : url);
  webkit_web_view_load_uri(view, url.c_str());
  if (config.visible) {
    gtk_widget_show_all(window);
    if (config.focus) gtk_window_present(GTK_WINDOW(window));
  } else {
    gtk_widget_show(GTK_WIDGET(view));
  }
  return {};
}

void ShellApp::handle_asset_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!context_.assets) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded front end");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto served = serve_asset(*context_.assets, path ? path : "/", context_.config.csp);
  if (!served) {
    finish(request, 404, "not found", "text/plain", {});
    return;
  }
  logger()->debug("served {} for {}", served->key, path ? path : "/");
  std::vector<std::pair<std::string, std::string>> headers;
  if (served->csp) headers.emplace_back("Content-Security-Policy", *served->csp);
  finish(request, 200, std::move(served->body), served->mime_type.c_str(), headers);
}

void ShellApp::handle_ipc_request(WebKitURISchemeRequest* request) {
  static auto log = log::logger("dorv_shell::ipc");
  g_object_ref(request);
  auto release = [](WebKitURISchemeRequest* r) { g_object_unref(r); };
  std::unique_ptr<WebKitURISchemeRequest, decltype(release)> guard(request, release);
  const std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin", kAppOrigin}};

  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // Only the app's own pages may reach native commands: a web page in an iframe (or any other
  // origin) is refused before anything is read.
  if (!origin || std::string_view(origin) != kAppOrigin) {
    log->warn("ipc request refused: foreign origin `{}`", origin ? origin : "(none)");
    finish(request, 403, to_compact(Json("ipc: origin not allowed")), "application/json", {});
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string_view(method) == "OPTIONS") {
    finish(request, 204, "", "text/plain",
           {{"Access-Control-Allow-Origin", kAppOrigin},
            {"Access-Control-Allow-Methods", "POST"},
            {"Access-Control-Allow-Headers", "Content-Type"}});
    return;
  }
  if (!method || std::string_view(method) != "POST") {
    finish(request, 405, to_compact(Json("ipc: only POST is accepted")), "application/json", cors);
    return;
  }

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string command = raw_path ? raw_path : "";
  if (!command.empty() && command.front() == '/') command.erase(0, 1);
  if (char* decoded = g_uri_unescape_string(command.c_str(), nullptr)) {
    command = decoded;
    g_free(decoded);
  }

  auto body = read_body(webkit_uri_scheme_request_get_http_body(request));
  if (!body) {
    finish(request, 400, to_compact(Json("ipc: the request body could not be read")), "application/json", cors);
    return;
  }
  const char* content_type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  Payload payload;
  if (content_type && std::string_view(content_type) == "application/octet-stream") {
    payload = std::move(*body);
  } else {
    std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    if (text.empty()) text = "{}";
    auto parsed = parse_json(text);
    if (!parsed) {
      finish(request, 400, to_compact(Json("ipc: the request body is not JSON: " + parsed.error())),
             "application/json", cors);
      return;
    }
    payload = std::move(*parsed);
  }

  std::string label = label_of(webkit_uri_scheme_request_get_web_view(request));
  log->debug("ipc: {} from {}", command, label);

  // The answer may come from any thread; it is written on the main thread.
  auto* held = static_cast<WebKitURISchemeRequest*>(g_object_ref(request));
  Responder responder([held, cors, command](bool ok, std::string body) {
    run_on_main_thread([held, cors, command, ok, body = std::move(body)]() mutable {
      log->debug("ipc: answered {}", command);
      finish(held, ok ? 200 : 400, std::move(body), "application/json", cors);
      g_object_unref(held);
    });
  });

  InvokeRequest call{command, std::move(payload), label, shared(), responder};
  if (command.starts_with("plugin:")) {
    if (context_.access) {
      if (auto refusal = context_.access->refuse(label, command)) {
        responder.reject(*refusal);
        return;
      }
    }
    dispatch_plugin(call);
    return;
  }
  bool handled = builder_.invoke_ ? builder_.invoke_(call) : false;
  if (!handled) responder.reject(fmt::format("Command {} not found", command));
}

void ShellApp::dispatch_plugin(InvokeRequest& call) {
  std::string_view rest = std::string_view(call.command).substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  std::string_view name = rest.substr(0, bar);
  std::string_view operation = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  for (auto& ext : builder_.extensions_) {
    if (ext.name == name && ext.handle && ext.handle(call, operation)) return;
  }
  if (handle_builtin_command(*this, call, name, operation)) return;
  call.responder.reject(fmt::format("Command {} not found", call.command));
}

void ShellApp::on_ready() {
  for (auto& ext : builder_.extensions_) {
    if (!ext.setup) continue;
    if (auto status = ext.setup(*this); !status) {
      logger()->error("extension {} failed to start: {}", ext.name, status.error());
    }
  }
  for (const auto& window : context_.config.windows) {
    if (!window.create) continue;
    if (auto status = create_window(window); !status) {
      g_printerr("Failed to setup app: %s\n", status.error().c_str());
      setup_failed_ = true;
      g_application_quit(G_APPLICATION(gtk_app_));
      return;
    }
  }
  if (builder_.setup_) {
    if (auto status = builder_.setup_(*this); !status) {
      g_printerr("Failed to setup app: %s\n", status.error().c_str());
      setup_failed_ = true;
      g_application_quit(G_APPLICATION(gtk_app_));
      return;
    }
  }
  // Keeps the process alive with every window hidden (the tray stays).
  g_application_hold(G_APPLICATION(gtk_app_));
  for (auto& ext : builder_.extensions_)
    if (ext.on_run_event) ext.on_run_event(*this, RunEvent{RunEventKind::Ready});
  if (on_event_) on_event_(*this, RunEvent{RunEventKind::Ready});
}

int ShellApp::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  if (!g_application_command_line_get_is_remote(line)) return 0;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  if (self->builder_.second_start_) self->builder_.second_start_(*self, args, cwd ? cwd : "");
  return 0;
}

int ShellApp::run(int argc, char** argv, RunEventCallback on_event) {
  on_event_ = std::move(on_event);
  const bool unique = static_cast<bool>(builder_.second_start_);
  std::string id = context_.config.identifier;
  if (!g_application_id_is_valid(id.c_str())) id.clear();
  GApplicationFlags flags = unique ? G_APPLICATION_HANDLES_COMMAND_LINE : G_APPLICATION_NON_UNIQUE;
  gtk_app_ = gtk_application_new(id.empty() ? nullptr : id.c_str(), flags);
  g_signal_connect(gtk_app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(gtk_app_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(gtk_app_, "command-line", G_CALLBACK(on_command_line), this);

  if (unique) {
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(gtk_app_), nullptr, &error)) {
      // No session bus: run on our own rather than not at all.
      logger()->warn("single instance unavailable, running on our own: {}", error ? error->message : "");
      g_clear_error(&error);
      g_application_set_flags(G_APPLICATION(gtk_app_), G_APPLICATION_NON_UNIQUE);
    }
  }
  // The program's own arguments travel only to a running instance; ours takes none.
  char* argv0[] = {const_cast<char*>("Quorvanyle"), nullptr};
  int status = g_application_run(G_APPLICATION(gtk_app_), unique ? argc : 1, unique ? argv : argv0);
  if (setup_failed_) return 1;
  if (g_application_get_is_registered(G_APPLICATION(gtk_app_)) && g_application_get_is_remote(G_APPLICATION(gtk_app_)))
    return status;
  for (auto& ext : builder_.extensions_)
    if (ext.on_run_event) ext.on_run_event(*this, RunEvent{RunEventKind::Exit, exit_code_});
  if (on_event_) on_event_(*this, RunEvent{RunEventKind::Exit, exit_code_});
  return exit_code_;
}

int App::run(int argc, char** argv, RunEventCallback on_event) {
  return std::static_pointer_cast<ShellApp>(handle_)->run(argc, argv, std::move(on_event));
}

Builder& Builder::plugin(Extension extension) {
  registrations_.push_back("plugin:" + extension.name);
  extensions_.push_back(std::move(extension));
  return *this;
}

Builder& Builder::single_instance(SecondStartHook hook) {
  registrations_.push_back("single-instance");
  second_start_ = std::move(hook);
  return *this;
}

Builder& Builder::on_page_load(PageLoadHook hook) {
  registrations_.push_back("page-load");
  page_load_ = std::move(hook);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  registrations_.push_back("setup");
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  registrations_.push_back("window-event");
  window_event_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  registrations_.push_back("invoke-handler");
  invoke_ = std::move(handler);
  return *this;
}

Result<App> Builder::build(AppContext context) {
  // An AppImage sets these; elsewhere they are a warning sign (someone may be steering the
  // program's resource lookup), so say so and go on.
  const char* appimage = std::getenv("APPIMAGE");
  const char* appdir = std::getenv("APPDIR");
  if (appimage || appdir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string mount_prefix = fmt::format("{}/.mount_", tmp && *tmp ? tmp : "/tmp");
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec || !exe.starts_with(mount_prefix)) {
      logger()->warn(
          "`APPDIR` or `APPIMAGE` environment variable found but this application was not detected as an AppImage; "
          "this might be a security issue.");
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) return Err("failed to initialize GTK (no display?)");
  auto managed = managed_;
  auto app = std::make_shared<ShellApp>(std::move(*this), std::move(context));
  for (auto& fill : managed) fill(*app);
  return App(app);
}

}  // namespace dorv::shell
