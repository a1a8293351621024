// One window of the shell: a GTK window holding one webview, shaped by its configuration,
// whose signals (close request, destruction, focus, dropped files) go to the callbacks given.
// Knows nothing of the app's window list: the owner keeps that.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dorv/shell/config.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace dorv::shell {

struct WindowSignals {
  // Closing was asked for; true keeps the window (the owner may hide it instead).
  std::function<bool(const std::string& label)> close_requested;
  std::function<void(const std::string& label)> destroyed;
  std::function<void(const std::string& label)> focused;
  // Files dropped on the webview (only when the configuration enables drops).
  std::function<void(const std::string& label, std::vector<std::string> paths)> files_dropped;
};

struct ShellWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
};

// Builds (but does not show or load) the window for `config` in `app` (may be null for a
// plain toplevel), its webview in `web_context` with `user_script` injected at document start
// of the top frame. Main thread.
ShellWindow build_window(GtkApplication* app, WebKitWebContext* web_context, const WindowConfig& config,
                         const std::string& user_script, const Icon& icon, WindowSignals signals);

// The label a window or webview of ours was built with ("" for anything else).
std::string window_label_of(void* window_or_view);

// Loads the configured URL (relative ones from the app origin) and shows the window as
// configured. Main thread.
void load_and_show(const ShellWindow& window, const WindowConfig& config);

inline constexpr const char* kAppOrigin = "app://localhost";

}  // namespace dorv::shell
