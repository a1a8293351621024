// The tray menu as plain data, built from a `TrayModel`, and its realisation as a GtkMenu.
//
// `build_tray_menu` decides everything the user sees (ids, texts, order, which items are
// disabled or checked, which carry an icon) without touching GTK, so the layout can be checked
// entry by entry. `realise_tray_menu` turns the entries into GTK widgets on the main thread;
// item ids are fixed texts, so a click needs no memory of the model that built the menu.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/tray_model.hpp"

typedef struct _GtkWidget GtkWidget;

namespace dorv::app {

// The small pictures a menu entry may carry (36 x 36).
enum class MenuIcon { None, Calendar, Person, Zoom, Meet, Teams };

struct TrayMenuEntry {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;  // check items only
  MenuIcon icon = MenuIcon::None;

  bool operator==(const TrayMenuEntry&) const = default;
};

// A native text by key ("native.tray.quit" → "Quit"), as the string tables give it.
using NativeTextLookup = std::function<std::string(std::string_view key)>;

// The menu for `model`, top to bottom. `brand` replaces every "{brand}" in the native texts.
std::vector<TrayMenuEntry> build_tray_menu(const TrayModel& model, const NativeTextLookup& text,
                                           std::string_view brand);

// The join item's icon for a platform name: only "zoom", "meet" and "teams", exactly.
MenuIcon join_platform_icon(std::string_view platform);

// Called with the id of a clicked item (main thread).
using MenuActivate = std::function<void(const std::string& id)>;

// Builds a GtkMenu (floating reference sunk; the caller owns one reference) from `entries`.
// Check items always show the model's state: a click reports the id and puts the check mark
// back, because the front end answers with a new model when the state really changes.
// Main thread only.
GtkWidget* realise_tray_menu(const std::vector<TrayMenuEntry>& entries, MenuActivate on_activate);

}  // namespace dorv::app
