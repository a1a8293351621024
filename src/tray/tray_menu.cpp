/*
 * Builds the tray menu in two steps. build_tray_menu turns a TrayModel into a flat list of entries
 * with fixed ids, labels from the text lookup and optional icons, always ending with
 * check-for-updates, show/hide and quit. realise_tray_menu then makes a GTK menu from that list.
 * It stores each item's id on its widget and routes every activation through one shared context to
 * the callback, which receives the id. Check items keep showing the model's state after a click,
 * so only a rebuild changes their mark.
 */
#include "tray/tray_menu.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "tray/tray_images.hpp"

namespace dorv::app {
namespace {

// Each search restarts after the inserted text, so a replacement that contains from is not
// replaced again. For example, "Open {brand}" with brand "X" finds the placeholder at 5, gives
// "Open X", then searches from 6 and finds nothing.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// TrayMenuEntry is filled by position: kind, id, label, enabled, checked, icon.
TrayMenuEntry item(std::string id, std::string label, bool enabled = true,
                   MenuIcon icon = MenuIcon::None) {
  return {TrayMenuEntry::Kind::Item, std::move(id), std::move(label), enabled, false, icon};
}

TrayMenuEntry check(std::string id, std::string label, bool checked) {
  return {TrayMenuEntry::Kind::Check, std::move(id), std::move(label), true, checked,
          MenuIcon::None};
}

// A separator's empty id is never stored, because realise_tray_menu skips ids and handlers for
// separators.
TrayMenuEntry separator() { return {TrayMenuEntry::Kind::Separator, "", "", true, false, MenuIcon::None}; }

}  // namespace

MenuIcon join_platform_icon(std::string_view platform) {
  // Any other platform text, including the empty one used when none is given, gives no icon.
  if (platform == "zoom") return MenuIcon::Zoom;
  if (platform == "meet") return MenuIcon::Meet;
  if (platform == "teams") return MenuIcon::Teams;
  return MenuIcon::None;
}

std::vector<TrayMenuEntry> build_tray_menu(const TrayModel& model, const NativeTextLookup& text,
                                           std::string_view brand) {
  std::vector<TrayMenuEntry> menu;

  // The link reminder leads the menu whether or not the user is signed in.
  if (model.pending_link) {
    menu.push_back(item("tray.linkrecording", text("native.tray.link_recording")));
    menu.push_back(separator());
  }

  // Signed out: only the link reminder (if any) and the fixed entries.
  if (model.authenticated) {
    if (const auto& next = model.next_meeting) {
      menu.push_back(item("tray.meeting_title", next->title));
      // The time row is disabled: it is shown but cannot be clicked.
      menu.push_back(item("tray.meeting_time", next->time_label, false));
      // The join row needs both a label and a URL. The URL is not put into the entry; a click
      // sends only the id.
      if (next->join_label && next->join_url) {
        menu.push_back(item("tray.join", *next->join_label, true,
                            join_platform_icon(next->join_platform.value_or(""))));
      }
      menu.push_back(separator());
    }

    if (!model.upcoming.empty()) {
      menu.push_back(item("tray.upcoming_header", text("native.tray.upcoming_today"), false,
                          MenuIcon::Calendar));
      for (std::size_t i = 0; i < model.upcoming.size(); ++i) {
        // Rows are numbered by position, so three upcoming items get ids tray.upcoming.0 to
        // tray.upcoming.2.
        menu.push_back(item(fmt::format("tray.upcoming.{}", i), model.upcoming[i]));
      }
      menu.push_back(separator());
    }

    if (model.empty_label) {
      menu.push_back(item("tray.empty", *model.empty_label, false));
      menu.push_back(separator());
    }

    menu.push_back(check("tray.eventnames", text("native.tray.show_event_names"),
                         model.show_event_names));
    menu.push_back(separator());

    if (!model.people.empty()) {
      menu.push_back(item("tray.people_header", text("native.tray.people_today"), false,
                          MenuIcon::Person));
      for (std::size_t i = 0; i < model.people.size(); ++i) {
        menu.push_back(item(fmt::format("tray.attendee.{}", i), model.people[i]));
      }
      menu.push_back(separator());
    }

    // autopilot is optional: when absent the check item is left out, and when present its value
    // sets the mark.
    if (model.autopilot) {
      menu.push_back(check("tray.autopilot_enabled", text("native.tray.autopilot_enabled"),
                           *model.autopilot));
    }
    // One id, "tray.autopilot", carries either text. The click handler chooses start or stop from
    // the recorder's own state, not from this label.
    std::string autopilot = text(model.recording ? "native.tray.taking_notes"
                                                 : "native.tray.launch_autopilot");
    menu.push_back(item("tray.autopilot", replace_all(std::move(autopilot), "{brand}", brand)));
    menu.push_back(separator());
  }

  // These three close every menu; signed out with no pending link, they are the whole menu.
  menu.push_back(item("tray.checkupdates", text("native.tray.check_updates")));
  menu.push_back(item("tray.toggle", text("native.tray.show_hide")));
  menu.push_back(item("tray.quit", text("native.tray.quit")));
  return menu;
}

// ---- GTK realisation ----------------------------------------------------------------------

namespace {

// These keys name data attached to GObjects: an item's id, the state a check item must show, and
// the menu's activation context.
constexpr const char* kIdKey = "dorv-tray-id";
constexpr const char* kCheckedKey = "dorv-tray-checked";
constexpr const char* kHandlerKey = "dorv-tray-activate";

// There is one context per realised menu, shared by all its items and freed with the menu.
struct ActivateContext {
  MenuActivate on_activate;
};

void on_item_activate(GtkMenuItem* menu_item, gpointer data) {
  auto* context = static_cast<ActivateContext*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), kIdKey));
  if (GTK_IS_CHECK_MENU_ITEM(menu_item)) {
    // GTK flipped the mark before this handler ran; show the model's state again. Setting it
    // re-emits "activate", so this handler is blocked meanwhile.
    bool checked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(menu_item), kCheckedKey)) != 0;
    g_signal_handlers_block_by_func(menu_item, reinterpret_cast<gpointer>(on_item_activate), data);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(menu_item), checked);
    g_signal_handlers_unblock_by_func(menu_item, reinterpret_cast<gpointer>(on_item_activate),
                                      data);
  }
  // An item lacking a stored id, or a menu without a callback, reports nothing.
  if (id && context->on_activate) context->on_activate(id);
}

GtkWidget* make_item(const TrayMenuEntry& entry) {
  switch (entry.kind) {
    case TrayMenuEntry::Kind::Separator:
      return gtk_separator_menu_item_new();
    case TrayMenuEntry::Kind::Check: {
      GtkWidget* widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
      // The model's state is stored on the widget so on_item_activate can restore it after GTK
      // toggles the mark.
      g_object_set_data(G_OBJECT(widget), kCheckedKey, GINT_TO_POINTER(entry.checked ? 1 : 0));
      return widget;
    }
    case TrayMenuEntry::Kind::Item:
      break;
  }
  if (GdkPixbuf* pixbuf = render_menu_icon(entry.icon)) {
    // The indicator's menu exporter carries icons only from image menu items, so the
    // deprecated widget is the one that shows a picture in the status area's menu.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* widget = gtk_image_menu_item_new_with_label(entry.label.c_str());
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget),
                                  gtk_image_new_from_pixbuf(pixbuf));
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    return widget;
  }
  // Entries with MenuIcon::None, or whose icon cannot be drawn, become plain label items.
  return gtk_menu_item_new_with_label(entry.label.c_str());
}

}  // namespace

GtkWidget* realise_tray_menu(const std::vector<TrayMenuEntry>& entries, MenuActivate on_activate) {
  GtkWidget* menu = gtk_menu_new();
  // ref_sink turns the new menu's floating reference into a real one, which the caller then owns;
  // Tray keeps it in menu_.
  g_object_ref_sink(menu);
  auto* context = new ActivateContext{std::move(on_activate)};
  // The context is deleted when the menu is finalised, so the callback lives exactly as long as
  // the menu.
  g_object_set_data_full(G_OBJECT(menu), kHandlerKey, context,
                         [](gpointer p) { delete static_cast<ActivateContext*>(p); });
  for (const TrayMenuEntry& entry : entries) {
    GtkWidget* widget = make_item(entry);
    if (entry.kind != TrayMenuEntry::Kind::Separator) {
      g_object_set_data_full(G_OBJECT(widget), kIdKey, g_strdup(entry.id.c_str()), g_free);
      // Disabled entries are greyed out and cannot be activated.
      gtk_widget_set_sensitive(widget, entry.enabled);
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), context);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  // New items start hidden; show_all makes them visible in the menu.
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace dorv::app
