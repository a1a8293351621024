// The status-area indicator library, loaded at run time.
//
// Desktops show tray icons through the StatusNotifier protocol, which libayatana-appindicator3
// (or the older libappindicator3) speaks for us. The program does not link it: when neither
// library can be loaded the tray is simply absent and everything else works. Only the handful
// of functions the tray uses are declared here, with the library's documented C signatures.
#pragma once

#include <span>
#include <string>

#include "dorv/common/result.hpp"

typedef struct _GtkMenu GtkMenu;

namespace dorv::app {

struct AppIndicatorApi {
  using Indicator = void;  // AppIndicator*, a GObject
  // app_indicator_new(id, icon_name, category)
  Indicator* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(Indicator*, int status) = nullptr;
  void (*set_menu)(Indicator*, GtkMenu*) = nullptr;
  void (*set_icon_full)(Indicator*, const char* icon_name, const char* icon_desc) = nullptr;
  void (*set_label)(Indicator*, const char* label, const char* guide) = nullptr;
  void (*set_title)(Indicator*, const char* title) = nullptr;  // may be missing in old builds
  std::string library;  // the file that was loaded

  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusActive = 1;
};

// The libraries tried in order.
inline constexpr const char* kAppIndicatorLibraries[] = {"libayatana-appindicator3.so.1",
                                                         "libappindicator3.so.1"};

// Loads the first library of `candidates` that provides the functions. The library stays
// loaded for the life of the process. The error lists what was tried.
Result<AppIndicatorApi> load_appindicator(std::span<const char* const> candidates);

}  // namespace dorv::app
