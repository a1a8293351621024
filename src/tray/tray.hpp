// The tray icon "main": a status-area icon whose menu shows the user's day as the front end
// computes it (`update_tray`), and whose clicks become events for the front end or direct
// actions (show or hide the main window, start or stop a recording, quit).
//
// Guarantees:
// - The icon exists only when an indicator library could be loaded; without one every tray
//   operation does nothing, and creating the tray still succeeds.
// - The menu is replaced as a whole on every update; item ids are fixed texts, so a click needs
//   no memory of the model.
// - The status image is the recording image while recording, else the link-pending image when
//   a recording waits to be linked, else the normal image.
// Threads: everything here runs on the main thread, except `set_tray_recording`,
// `request_manual_start_flag` and `take_manual_start`, which may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/shell/app.hpp"
#include "tray/appindicator.hpp"
#include "tray/tray_images.hpp"
#include "tray/tray_menu.hpp"
#include "tray/tray_model.hpp"

typedef struct _GtkWidget GtkWidget;

namespace dorv::app {

// One indicator with its menu, image and title.
class Tray {
 public:
  // Creates the indicator with the normal image and the signed-out menu, writing the status
  // images as PNG files into a private folder under `image_parent`. Answers nullptr (and no
  // error) when none of `libraries` can be loaded. `on_click` receives clicked item ids.
  static Result<std::unique_ptr<Tray>> create(const std::string& indicator_id,
                                              std::span<const char* const> libraries,
                                              const std::filesystem::path& image_parent,
                                              std::vector<TrayMenuEntry> menu,
                                              MenuActivate on_click);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_menu(std::vector<TrayMenuEntry> entries);
  void set_image(TrayImage image);
  void set_title(const std::string& title);

  const std::vector<TrayMenuEntry>& menu_entries() const { return entries_; }
  GtkWidget* menu_widget() const { return menu_; }
  TrayImage image() const { return image_; }
  const std::string& title() const { return title_; }
  const std::string& library() const { return api_.library; }
  std::filesystem::path image_path(TrayImage image) const;

 private:
  Tray() = default;

  AppIndicatorApi api_;
  void* indicator_ = nullptr;  // AppIndicator*
  GtkWidget* menu_ = nullptr;  // one reference of ours
  MenuActivate on_click_;
  std::vector<TrayMenuEntry> entries_;
  TrayImage image_ = TrayImage::Normal;
  std::string title_;
  std::filesystem::path image_dir_;
};

// Creates the process's tray icon "main" with the signed-out menu. Fails only when the menu,
// the images or the indicator cannot be made; a desktop without an indicator library gives a
// process without a tray and success. A second call keeps the first icon.
Status create_tray(shell::AppHandle& app);
Status create_tray(shell::AppHandle& app, std::span<const char* const> libraries);

// The tray icon "main", or nullptr when there is none.
Tray* main_tray();

// For tests only, on the main thread: the process as it stands before setup (no tray icon
// "main" made) for one scope, so each test of a program that runs many creates its own, whose
// clicks reach that test's application; the icon the scope made is destroyed when it ends and
// the one found before is put back. One scope at a time.
class ScopedMainTray {
 public:
  ScopedMainTray();
  ~ScopedMainTray();
  ScopedMainTray(const ScopedMainTray&) = delete;
  ScopedMainTray& operator=(const ScopedMainTray&) = delete;

 private:
  Tray* tray_;
  bool created_;
  std::filesystem::path image_dir_;
};

// Command `update_tray`: rebuilds the menu from `model`, sets the image and the title
// ("menubarTitle", empty when absent). Does nothing without a tray.
void update_tray(shell::AppHandle& app, const TrayModel& model);

// Command `set_tray_title`: absent means the empty text. Does nothing without a tray.
void set_tray_title(const std::optional<std::string>& title);

// The recorder's switch of the status image: recording image or normal image. Any thread.
void set_tray_recording(shell::AppHandle& app, bool recording);

// The image for a model: recording wins over a pending link.
TrayImage tray_image_for(const TrayModel& model);

// The menu built with the process's native texts and brand name.
std::vector<TrayMenuEntry> build_tray_menu(shell::AppHandle& app, const TrayModel& model);

// The action of a clicked menu item (unknown ids do nothing).
void handle_tray_menu_event(shell::AppHandle& app, const std::string& id);

// A manual start from the tray or the front end: with a blocked reason only a notification
// (brand name as title, the reason as body); otherwise the recorder bar opens, the pending
// manual-start flag is set and "recorder:manual-start" is sent.
void tray_manual_start(shell::AppHandle& app);

// Reads and clears the pending manual-start flag in one atomic step.
bool take_manual_start();

}  // namespace dorv::app
