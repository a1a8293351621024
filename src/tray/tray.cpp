/*
 * Owns the status-area icon. Tray wraps one indicator made through the loaded library, together
 * with its GTK menu, current image and label, and a private folder of PNG status images that it
 * writes at creation and removes on destruction. The process keeps one Tray in main-thread
 * globals; create_tray makes it and nothing destroys it. update_tray, set_tray_title and
 * set_tray_recording act on it and do nothing when it is absent. Menu clicks arrive as item ids in
 * handle_tray_menu_event, which turns them into front-end events or direct window and recording
 * actions. A manual-start flag is shared across threads through an atomic.
 */
#include "tray/tray.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/shell/extensions/notification.hpp"
#include "dorv/common/runtime.hpp"
#include "lib/main_window.hpp"
#include "native_text.hpp"
#include "recording/companions.hpp"

namespace dorv::app {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_desktop_lib::tray");
  return log;
}

// Every status image the tray can show; write_status_images writes one file per entry, so
// set_image never draws at run time.
constexpr TrayImage kAllImages[] = {TrayImage::Normal, TrayImage::LinkPending,
                                    TrayImage::Recording};

const char* image_file_name(TrayImage image) {
  switch (image) {
    case TrayImage::Normal:
      return "tray-normal.png";
    case TrayImage::LinkPending:
      return "tray-link-pending.png";
    case TrayImage::Recording:
      return "tray-recording.png";
  }
  // Reached only for a value outside the enum, since each enumerator returns above.
  return "tray.png";
}

Status write_new_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // O_EXCL and O_NOFOLLOW make the open fail when the name already exists or is a symbolic link,
  // so only a file this call creates is written, readable by the owner alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes from the offset reached. It retries
  // on EINTR and treats a zero or negative result as failure.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Err(fmt::format("{}: {}", path.string(), std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a deferred write error, so its result counts too.
  if (::close(fd) != 0) return Err(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return {};
}

// The status-area protocol names icons by file, so the drawn images are written once into a
// private folder (mode 0700, unpredictable name) that lives as long as the process.
Result<std::filesystem::path> write_status_images(const std::filesystem::path& parent) {
  std::string templ = (parent / "dorv-tray-XXXXXX").string();
  // mkdtemp replaces the six Xs in place and creates the folder. That is why the template is a
  // mutable string that then becomes the folder path.
  if (!::mkdtemp(templ.data())) {
    return Err(fmt::format("tray image folder in {}: {}", parent.string(), std::strerror(errno)));
  }
  std::filesystem::path dir = templ;
  for (TrayImage image : kAllImages) {
    GdkPixbuf* pixbuf = render_tray_image(image);
    if (!pixbuf) return Err("tray image: cannot be drawn");
    // The pixbuf reference from render_tray_image is dropped right after encoding, whether or not
    // encoding worked.
    auto png = encode_png(pixbuf);
    g_object_unref(pixbuf);
    if (!png) return Err("tray image: " + png.error());
    DORV_TRY(write_new_file(dir / image_file_name(image), *png));
  }
  return dir;
}

}  // namespace

// ---- Tray ---------------------------------------------------------------------------------

Result<std::unique_ptr<Tray>> Tray::create(const std::string& indicator_id,
                                           std::span<const char* const> libraries,
                                           const std::filesystem::path& image_parent,
                                           std::vector<TrayMenuEntry> menu, MenuActivate on_click) {
  // A missing library is not an error: the caller gets success with a null pointer.
  auto api = load_appindicator(libraries);
  if (!api) {
    logger()->info("no tray icon: {}", api.error());
    return std::unique_ptr<Tray>();
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Tray> tray(new Tray());
  tray->api_ = std::move(*api);
  tray->on_click_ = std::move(on_click);
  // The images come before the indicator because app_indicator_new takes the normal image's full
  // path as its icon name. DORV_TRY returns the error from create when writing fails.
  tray->image_dir_ = DORV_TRY(write_status_images(image_parent));

  std::string normal = tray->image_path(TrayImage::Normal).string();
  tray->indicator_ = tray->api_.create(indicator_id.c_str(), normal.c_str(),
                                       AppIndicatorApi::kCategoryApplicationStatus);
  if (!tray->indicator_) return Err("tray icon: the indicator could not be created");
  // The indicator is made active and only then given its menu; set_menu needs indicator_ already
  // set.
  tray->api_.set_status(tray->indicator_, AppIndicatorApi::kStatusActive);
  tray->set_menu(std::move(menu));
  logger()->debug("tray icon created with {}", tray->api_.library);
  return tray;
}

Tray::~Tray() {
  // Each pointer holds one reference of this object. The folder is removed with errors ignored,
  // since a destructor cannot report them.
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
  if (!image_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(image_dir_, ignored);
  }
}

std::filesystem::path Tray::image_path(TrayImage image) const {
  return image_dir_ / image_file_name(image);
}

void Tray::set_menu(std::vector<TrayMenuEntry> entries) {
  // The new menu is built and handed to the indicator before this object drops its reference to
  // the old one. Each menu gets its own copy of on_click_.
  GtkWidget* menu = realise_tray_menu(entries, on_click_);
  api_.set_menu(indicator_, GTK_MENU(menu));  // the indicator keeps its own reference
  if (menu_) g_object_unref(menu_);
  menu_ = menu;
  entries_ = std::move(entries);
}

void Tray::set_image(TrayImage image) {
  std::string path = image_path(image).string();
  // The icon is named by its full file path, with an empty description.
  api_.set_icon_full(indicator_, path.c_str(), "");
  image_ = image;
}

void Tray::set_title(const std::string& title) {
  // The title is shown as the indicator's label, with an empty guide text.
  api_.set_label(indicator_, title.c_str(), "");
  title_ = title;
}

// ---- The process's tray "main" --------------------------------------------------------------

namespace {

// Main thread only. Never destroyed: the icon lives until the process ends, and tearing GTK
// objects down during static destruction would race the display's shutdown.
Tray* g_main_tray = nullptr;
// Set once a create_tray call succeeds, even when no library loaded and g_main_tray stayed null,
// so later calls do not retry.
bool g_main_tray_created = false;
// Kept apart from the tray, which is never destroyed, so the exit handler knows the folder to
// remove.
std::filesystem::path g_image_dir;  // removed at exit

// Set by tray_manual_start and cleared by take_manual_start from any thread, hence atomic.
std::atomic<bool> g_manual_start{false};

std::filesystem::path image_parent_folder() {
  // The user's runtime folder is private and cleared at log-out; GLib falls back to the cache
  // folder when the session has none.
  return g_get_user_runtime_dir();
}

// Counts the window as hidden when it is not visible, has no GdkWindow yet, or is iconified, so
// the toggle shows a minimised window instead of hiding it.
bool main_window_hidden_or_minimised(GtkWindow* window) {
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) return true;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return true;
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

}  // namespace

Status create_tray(shell::AppHandle& app) { return create_tray(app, kAppIndicatorLibraries); }

Status create_tray(shell::AppHandle& app, std::span<const char* const> libraries) {
  if (g_main_tray_created) return {};
  // An empty configured identifier falls back to "dorv-desktop".
  std::string id = app.config().identifier.empty() ? "dorv-desktop" : app.config().identifier;
  // The click handler holds a shared reference, which keeps the application alive for as long as
  // any menu holding the handler exists.
  auto owner = app.shared_from_this();
  auto tray = Tray::create(id, libraries, image_parent_folder(), build_tray_menu(app, TrayModel{}),
                           [owner](const std::string& clicked) {
                             handle_tray_menu_event(*owner, clicked);
                           });
  // On error g_main_tray_created stays false, so a later call tries again.
  if (!tray) return Err(std::move(tray).error());
  g_main_tray_created = true;
  g_main_tray = tray->release();
  if (g_main_tray) {
    g_image_dir = g_main_tray->image_path(TrayImage::Normal).parent_path();
    // The static registers the exit handler once per process. It reads g_image_dir only at exit,
    // so it removes whichever folder is current then.
    static const bool removed_at_exit = std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(g_image_dir, ignored);
    }) == 0;
    (void)removed_at_exit;
  }
  return {};
}

Tray* main_tray() { return g_main_tray; }

// Saves the process's tray state and clears it, so create_tray inside the scope makes a fresh
// icon.
ScopedMainTray::ScopedMainTray() : tray_(g_main_tray), created_(g_main_tray_created), image_dir_(g_image_dir) {
  g_main_tray = nullptr;
  g_main_tray_created = false;
  g_image_dir.clear();
}

ScopedMainTray::~ScopedMainTray() {
  // Deletes only the tray made inside the scope (null when none was), then restores the saved one
  // untouched.
  delete g_main_tray;  // removes its image folder
  g_main_tray = tray_;
  g_main_tray_created = created_;
  g_image_dir = image_dir_;
}

std::vector<TrayMenuEntry> build_tray_menu(shell::AppHandle& app, const TrayModel& model) {
  // native_text resolves each text key, and the brand short name fills the "{brand}" placeholder.
  return build_tray_menu(model, [](std::string_view key) { return native_text(key); },
                         brand_short_name(app.config()));
}

TrayImage tray_image_for(const TrayModel& model) {
  if (model.recording) return TrayImage::Recording;
  if (model.pending_link) return TrayImage::LinkPending;
  return TrayImage::Normal;
}

// The menu is replaced first, then the image and the label; an absent menubar title clears the
// label.
void update_tray(shell::AppHandle& app, const TrayModel& model) {
  Tray* tray = main_tray();
  if (!tray) return;
  tray->set_menu(build_tray_menu(app, model));
  tray->set_image(tray_image_for(model));
  tray->set_title(model.menubar_title.value_or(""));
}

void set_tray_title(const std::optional<std::string>& title) {
  if (Tray* tray = main_tray()) tray->set_title(title.value_or(""));
}

void set_tray_recording(shell::AppHandle&, bool recording) {
  // Tray is main-thread only, so the change is posted there. main_tray is read when the task runs,
  // so a tray absent by then is skipped.
  shell::run_on_main_thread([recording] {
    if (Tray* tray = main_tray()) {
      tray->set_image(recording ? TrayImage::Recording : TrayImage::Normal);
    }
  });
}

void handle_tray_menu_event(shell::AppHandle& app, const std::string& id) {
  // Ids not named here, such as the meeting, upcoming and attendee rows, do nothing.
  if (id == "tray.quit") {
    app.exit(0);
  } else if (id == "tray.join") {
    app.emit("tray:join", nullptr);
  } else if (id == "tray.toggle") {
    GtkWindow* window = app.gtk_window(kMainWindowLabel);
    if (!window) return;
    if (main_window_hidden_or_minimised(window)) {
      show_main_window(app);
    } else {
      hide_main_window(app);
    }
  } else if (id == "tray.autopilot") {
    if (is_recording()) {
      // Stopping waits for the recorder to finish; the event loop must not.
      boost::asio::post(rt::blocking_pool(), [owner = app.shared_from_this()] {
        if (auto stopped = stop_recording_session(*owner); !stopped) {
          logger()->debug("stop from the tray failed: {}", stopped.error());
        }
      });
    } else {
      tray_manual_start(app);
    }
  } else if (id == "tray.eventnames") {
    app.emit("tray:toggle-event-names", nullptr);
  } else if (id == "tray.checkupdates") {
    show_main_window(app);
    app.emit("tray:check-updates", nullptr);
  } else if (id == "tray.linkrecording") {
    show_main_window(app);
  } else if (id == "tray.autopilot_enabled") {
    app.emit("tray:toggle-autopilot", nullptr);
  }
}

void tray_manual_start(shell::AppHandle& app) {
  // A blocked reason stops the start: only a notification appears, with no flag and no event.
  if (auto reason = blocked_reason()) {
    shell::show_desktop_notification(brand_short_name(app.config()), *reason);
    return;
  }
  spawn_recorder_bar_thread(app);
  // The flag is set before the event is sent, so a handler of "recorder:manual-start" already
  // finds it set.
  g_manual_start.exchange(true);
  app.emit("recorder:manual-start", nullptr);
}

// After one start, the first call answers true and any later call answers false until the next
// start.
bool take_manual_start() { return g_manual_start.exchange(false); }

}  // namespace dorv::app
