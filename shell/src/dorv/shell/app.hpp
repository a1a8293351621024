// The webview shell: a builder that collects extensions, managed state, hooks and the invoke
// handler; the built `App` that runs the GTK main loop; and the `AppHandle` through which
// everything else reaches windows, events and state.
//
// Threads: GTK objects are touched on the main thread only. `AppHandle::emit*`, `exit` and
// `run_on_main_thread` may be called from any thread; they marshal to the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/shell/config.hpp"
#include "dorv/shell/ipc.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace dorv::shell {

// Runs `fn` on the GTK main thread: at once when called there, else from the main loop.
void run_on_main_thread(std::function<void()> fn);
bool on_main_thread();

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, DragDrop };
struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  std::vector<std::string> paths;  // DragDrop: the dropped files, as local paths
  // CloseRequested: set to true to keep the window (e.g. hide it instead).
  bool* prevent_close = nullptr;
};

class AppHandle;
using AppHandlePtr = std::shared_ptr<AppHandle>;

// A shell extension: its commands are called by the page as "plugin:<name>|<operation>".
struct Extension {
  std::string name;
  // Runs once when the app starts, before the configured windows are created.
  std::function<Status(AppHandle&)> setup;
  // Handles "plugin:<name>|<operation>"; false means unknown operation ("Command {} not found").
  std::function<bool(InvokeRequest&, std::string_view operation)> handle;
  // Script run at document start in every top frame of every webview.
  std::string page_script;
  // Every run event, before the application's own run-event callback.
  std::function<void(AppHandle&, const RunEvent&)> on_run_event;
};

using SetupHook = std::function<Status(AppHandle&)>;
using PageLoadHook = std::function<void(AppHandle&, WebKitWebView*, const std::string& label)>;
using WindowEventHook = std::function<void(AppHandle&, const WindowEvent&)>;
using RunEventCallback = std::function<void(AppHandle&, const RunEvent&)>;
// Second start: the arguments and working directory of the new process.
using SecondStartHook =
    std::function<void(AppHandle&, const std::vector<std::string>& argv, const std::string& cwd)>;

class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  virtual ~AppHandle() = default;

  virtual const AppContext& context() const = 0;
  const AppConfig& config() const { return context().config; }

  // Events to the pages: every webview, or the webviews of one window label.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // A message on one channel of one webview (used by Channel::send).
  virtual void send_channel(std::string_view label, std::uint64_t id, const Json& message) = 0;

  // Main thread only.
  virtual GtkWindow* gtk_window(std::string_view label) const = 0;
  virtual WebKitWebView* webview(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Status create_window(const WindowConfig& window) = 0;
  virtual void close_window(std::string_view label) = 0;

  // Asks the event loop to end with `code` (any thread); the Exit event follows.
  virtual void exit(int code) = 0;

  // The application's per-user folders (resolved, not created): $XDG_DATA_HOME/<identifier>.
  virtual Result<std::filesystem::path> app_local_data_dir() const = 0;

  // Managed state, one value per type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_.emplace(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

class App {
 public:
  explicit App(AppHandlePtr handle) : handle_(std::move(handle)) {}
  AppHandle& handle() { return *handle_; }
  // Runs the main loop on the calling (main) thread; returns the exit code. `argv` is
  // forwarded to the running instance when this is a second start.
  int run(int argc, char** argv, RunEventCallback on_event);

 private:
  AppHandlePtr handle_;
};

class Builder {
 public:
  Builder& plugin(Extension extension);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    managed_.push_back([value](AppHandle& app) { app.manage<T>(value); });
    return *this;
  }
  Builder& single_instance(SecondStartHook hook);
  Builder& on_page_load(PageLoadHook hook);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& invoke_handler(InvokeHandler handler);

  // Builds the shell with `context`; reads APPIMAGE/APPDIR (a warning when they do not match).
  Result<App> build(AppContext context);

  // What was registered, in order (diagnostics and tests).
  const std::vector<std::string>& registrations() const { return registrations_; }

 private:
  friend class ShellApp;
  std::vector<Extension> extensions_;
  std::vector<std::function<void(AppHandle&)>> managed_;
  SecondStartHook second_start_;
  PageLoadHook page_load_;
  SetupHook setup_;
  WindowEventHook window_event_;
  InvokeHandler invoke_;
  std::vector<std::string> registrations_;
};

}  // namespace dorv::shell
