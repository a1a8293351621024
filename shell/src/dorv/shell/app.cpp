// The GTK application of the shell: it owns the windows (window.cpp builds each), registers
// the "app" scheme (asset_handler.cpp) and the "ipc" scheme (ipc_endpoint.cpp), and delivers
// events and channel messages to the pages (delivery.cpp), always on the main thread.
#include "dorv/shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "dorv/common/log.hpp"
#include "dorv/shell/asset_handler.hpp"
#include "dorv/shell/delivery.hpp"
#include "dorv/shell/exit_signals.hpp"
#include "dorv/shell/extensions/support.hpp"
#include "dorv/shell/ipc_endpoint.hpp"
#include "dorv/shell/web_data.hpp"
#include "dorv/shell/window.hpp"

namespace dorv::shell {
namespace {

auto& logger() {
  static auto log = log::logger("dorv_shell::app");
  return log;
}

}  // namespace

// The one AppHandle implementation: owns the GtkApplication and every window.
class ShellApp final : public AppHandle {
 public:
  // Takes the builder by value: build moves the whole Builder in, so the extensions, hooks and
  // invoke handler live in `builder_` for the app's lifetime.
  ShellApp(Builder builder, AppContext context) : builder_(std::move(builder)), context_(std::move(context)) {}

  const AppContext& context() const override { return context_; }

  void emit(std::string_view event, const Json& payload) override {
    // The script is built on the calling thread. The captured shared pointer keeps the app alive
    // until the main loop runs the lambda, which then walks `windows_` as it is at that moment.
    run_on_main_thread([self = shared(), script = event_script(event, payload)] {
      for (auto& [label, entry] : self->windows_) evaluate_in(entry.webview, script);
    });
  }

  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    run_on_main_thread([self = shared(), label = std::string(label), script = event_script(event, payload)] {
      // The label is copied into a std::string because the view may not outlive the call. The
      // webview is looked up only when the lambda runs on the main thread.
      evaluate_in(self->webview(label), script);
    });
  }

  void send_channel(std::string_view label, std::uint64_t id, const Json& message) override {
    run_on_main_thread([self = shared(), label = std::string(label), script = channel_script(id, message)] {
      evaluate_in(self->webview(label), script);
    });
  }

  GtkWindow* gtk_window(std::string_view label) const override {
    // The map uses the default comparator, which is not transparent, so a std::string key must be
    // built for `find`.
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
    // The entry is erased before the widget is destroyed. If the destroyed callback from
    // `window_signals` then runs, its own erase of the label finds nothing.
    windows_.erase(it);
    gtk_widget_destroy(window);
  }

  void exit(int code) override {
    run_on_main_thread([self = shared(), code] {
      // Stored for `run`, which returns it after `g_application_run` ends. Only extensions see
      // ExitRequested, before the quit; the application's run-event callback is not given it.
      self->exit_code_ = code;
      for (auto& ext : self->builder_.extensions_)
        if (ext.on_run_event) ext.on_run_event(*self, RunEvent{RunEventKind::ExitRequested, code});
      g_application_quit(G_APPLICATION(self->gtk_app_));
    });
  }

  Result<std::filesystem::path> app_local_data_dir() const override {
    // The program's one resolver: an absolute XDG_DATA_HOME, else ~/.local/share (GLib's own
    // takes a relative value too, which would put our data under the working folder).
    auto base = ext::xdg_data_home();
    // No resolvable base folder gives an error, not a relative path. Otherwise the identifier is
    // appended, e.g. base /home/u/.local/share and identifier com.x.y give
    // /home/u/.local/share/com.x.y.
    if (!base) return Err("no user data folder");
    return *base / context_.config.identifier;
  }

  int run(int argc, char** argv, RunEventCallback on_event);

 private:
  // shared_from_this needs the object to be owned by a shared_ptr; `Builder::build` creates it
  // with make_shared, so this holds for every ShellApp it makes.
  std::shared_ptr<ShellApp> shared() { return std::static_pointer_cast<ShellApp>(shared_from_this()); }

  void ensure_web_context();
  void on_ready();
  WindowSignals window_signals();

  static void on_startup(GApplication*, gpointer self) { static_cast<ShellApp*>(self)->on_ready(); }
  static void on_activate(GApplication*, gpointer) {}
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data);

  Builder builder_;
  AppContext context_;
  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, ShellWindow> windows_;
  RunEventCallback on_event_;
  int exit_code_ = 0;
  bool setup_failed_ = false;
  std::string user_script_;
};

void ShellApp::ensure_web_context() {
  // Created once, with the first window; every later window shares this context, its scheme
  // handlers and `user_script_`.
  if (web_context_) return;
  web_context_ = new_private_web_context(default_web_data_folders());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_web_context_register_uri_scheme(
      web_context_, "app",
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<ShellApp*>(data);
        // The raw `this` passed as handler data has no destroy notify; it relies on the app
        // outliving the web context.
        serve_asset_request(request, self->context_.assets, self->context_.config.csp);
      },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context_, "ipc",
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<ShellApp*>(data);
        // Built per request from pointers into the app's own members, so routes always see the
        // current access record, extensions and invoke handler.
        IpcRoutes routes{self->context_.access.get(), &self->builder_.extensions_, &self->builder_.invoke_};
        // The calling window's label comes from the web view that issued the request. That label
        // is what the access record checks grants against.
        serve_ipc_request(request, self->shared(), window_label_of(webkit_uri_scheme_request_get_web_view(request)),
                          routes);
      },
      this, nullptr);

  // The bridge runs before the page's own scripts, then each extension's page script.
  if (context_.assets) {
    if (auto bridge = read_file(*context_.assets, "/assets/bridge.js")) {
      // Without the bridge, `user_script_` holds only the extensions' page scripts.
      user_script_ = *bridge;
    } else {
      logger()->error("the embedded front end has no /assets/bridge.js; pages cannot call commands");
    }
  }
  for (const auto& ext : builder_.extensions_) {
    // The "\n;" separator keeps a script that ends without a semicolon from running into the next
    // one as one statement.
    if (!ext.page_script.empty()) user_script_ += "\n;" + ext.page_script;
  }
}

WindowSignals ShellApp::window_signals() {
  // The window outlives no app: the app owns every window until the process ends.
  WindowSignals signals;
  signals.close_requested = [this](const std::string& label) {
    // Starts false, so the window closes unless the window-event hook sets it through
    // `prevent_close`.
    bool prevent = false;
    if (builder_.window_event_) builder_.window_event_(*this, WindowEvent{WindowEventKind::CloseRequested, label, {}, &prevent});
    return prevent;
  };
  signals.destroyed = [this](const std::string& label) {
    // Erased before the hook runs, so the hook no longer finds the label in `window_labels` or
    // `webview`.
    windows_.erase(label);
    if (builder_.window_event_) builder_.window_event_(*this, WindowEvent{WindowEventKind::Destroyed, label, {}, nullptr});
  };
  signals.focused = [this](const std::string& label) {
    if (builder_.window_event_) builder_.window_event_(*this, WindowEvent{WindowEventKind::Focused, label, {}, nullptr});
  };
  signals.files_dropped = [this](const std::string& label, std::vector<std::string> paths) {
    if (builder_.window_event_)
      builder_.window_event_(*this, WindowEvent{WindowEventKind::DragDrop, label, std::move(paths), nullptr});
  };
  return signals;
}

Status ShellApp::create_window(const WindowConfig& config) {
  // A duplicate label is refused before any web context or widget is created.
  if (windows_.contains(config.label)) return Err(fmt::format("a window labelled `{}` already exists", config.label));
  // WebKit starts its helper processes (which write the web data) with the first web view and
  // its load: they start under a private umask.
  std::optional<PrivateHelperStart> private_start;
  // The umask guard exists only while the first window is created, before the context exists. It
  // stays in scope through `build_window` and `load_and_show`, where WebKit starts its helpers.
  if (!web_context_) private_start.emplace();
  ensure_web_context();
  ShellWindow window =
      build_window(gtk_app_, web_context_, config, user_script_, context_.default_window_icon, window_signals());
  // Stored before the page-load hook and the load, so the hook can already reach the window
  // through `webview(label)`.
  windows_[config.label] = window;
  if (builder_.page_load_) builder_.page_load_(*this, window.webview, config.label);
  load_and_show(window, config);
  return {};
}

void ShellApp::on_ready() {
  // Extension setup runs first. A failure is logged and startup goes on, unlike the window and
  // setup-hook failures below.
  for (auto& ext : builder_.extensions_) {
    if (!ext.setup) continue;
    if (auto status = ext.setup(*this); !status) {
      logger()->error("extension {} failed to start: {}", ext.name, status.error());
    }
  }
  for (const auto& window : context_.config.windows) {
    if (!window.create) continue;
    if (auto status = create_window(window); !status) {
      // Any window that fails to be created aborts startup. `setup_failed_` makes `run` return 1
      // and skip the Exit events.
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
  // Ready goes to every extension before the application's own callback, matching the order at
  // Exit.
  for (auto& ext : builder_.extensions_)
    if (ext.on_run_event) ext.on_run_event(*this, RunEvent{RunEventKind::Ready});
  if (on_event_) on_event_(*this, RunEvent{RunEventKind::Ready});
}

int ShellApp::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  // Only a command line forwarded from a second process runs the hook. The primary instance's own
  // command line is ignored, and 0 is the exit status reported for it.
  if (!g_application_command_line_get_is_remote(line)) return 0;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  // Arguments are copied into strings before `g_strfreev` frees the array.
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  if (self->builder_.second_start_) self->builder_.second_start_(*self, args, cwd ? cwd : "");
  return 0;
}

int ShellApp::run(int argc, char** argv, RunEventCallback on_event) {
  on_event_ = std::move(on_event);
  // Single-instance behaviour is on only when a second-start hook was registered.
  const bool unique = static_cast<bool>(builder_.second_start_);
  std::string id = context_.config.identifier;
  // An identifier GLib rejects as an application id is dropped, so the GTK application is created
  // with no id.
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
      // Falling back to non-unique keeps the program running when registration fails.
      g_application_set_flags(G_APPLICATION(gtk_app_), G_APPLICATION_NON_UNIQUE);
    }
  }
  // A termination signal ends the program like its own Exit: the Exit event below still runs.
  ExitSignalWatch exit_signals([this](int) { exit(0); });
  // The program's own arguments travel only to a running instance; ours takes none.
  char* argv0[] = {const_cast<char*>("Quorvanyle"), nullptr};
  // With single instance on, the real argv is passed so a second start can forward it. Otherwise a
  // one-element argv keeps GApplication from seeing the program's arguments.
  int status = g_application_run(G_APPLICATION(gtk_app_), unique ? argc : 1, unique ? argv : argv0);
  if (setup_failed_) return 1;
  // A second start that only forwarded its arguments to the primary instance returns here, with no
  // Exit events.
  if (g_application_get_is_registered(G_APPLICATION(gtk_app_)) && g_application_get_is_remote(G_APPLICATION(gtk_app_)))
    return status;
  // Exit reaches extensions first, then the application's callback, with the code stored by `exit`
  // (0 by default or after a termination signal).
  for (auto& ext : builder_.extensions_)
    if (ext.on_run_event) ext.on_run_event(*this, RunEvent{RunEventKind::Exit, exit_code_});
  if (on_event_) on_event_(*this, RunEvent{RunEventKind::Exit, exit_code_});
  return exit_code_;
}

int App::run(int argc, char** argv, RunEventCallback on_event) {
  // The cast holds because `Builder::build` is the only shown place that makes an App, always
  // around a ShellApp.
  return std::static_pointer_cast<ShellApp>(handle_)->run(argc, argv, std::move(on_event));
}

Builder& Builder::plugin(Extension extension) {
  // Each builder call appends its tag to `registrations_`. A hook set twice keeps only the second,
  // but both tags are recorded.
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
    // An empty or unset TMPDIR falls back to /tmp. For example, the prefix "/tmp/.mount_" accepts
    // an executable at /tmp/.mount_abc/usr/bin/app.
    std::string mount_prefix = fmt::format("{}/.mount_", tmp && *tmp ? tmp : "/tmp");
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // A failure to read /proc/self/exe also triggers the warning, since the executable cannot be
    // shown to be inside the mount.
    if (ec || !exe.starts_with(mount_prefix)) {
      logger()->warn(
          "`APPDIR` or `APPIMAGE` environment variable found but this application was not detected as an AppImage; "
          "this might be a security issue.");
    }
  }
  // The single-instance registration needs the session bus: connect on GLib's worker while GTK
  // starts, so the registration finds the connection made (it waits for one in progress; a
  // failure there is reported as before).
  if (second_start_) g_bus_get(G_BUS_TYPE_SESSION, nullptr, nullptr, nullptr);
  // Fails before *this is moved, so the builder is still intact when an error is returned.
  if (!gtk_init_check(nullptr, nullptr)) return Err("failed to initialize GTK (no display?)");
  // Copied first because *this is moved into the ShellApp on the next line.
  auto managed = managed_;
  // make_shared gives the ownership that `shared()` and shared_from_this rely on. The
  // managed-state fills then store each value on the new app.
  auto app = std::make_shared<ShellApp>(std::move(*this), std::move(context));
  for (auto& fill : managed) fill(*app);
  return App(app);
}

}  // namespace dorv::shell
