/*
 * Runs the one-time setup hook and shares the folder resolvers. setup_app installs the brand
 * guard, records the llama paths, then posts the desktop work to the blocking pool before the tray
 * and the other steps. The orphan sweep reads the owner mark that record_llama_paths stored, so
 * that order matters. desktop_work_done hands out the future of the latest posted work under a
 * mutex.
 */
#include "lib/setup.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include "dorv/common/log.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/shell/extensions/deep_link.hpp"
#include "dorv/shell/extensions/support.hpp"
#include "lib/main_window.hpp"
#include "lib/setup_steps.hpp"
#include "dorv/edge/llama/locate.hpp"

namespace dorv::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBrandGuardSection = "brand-guard";
constexpr const char* kDefaultProductName = "Dorv Desktop";

void install_brand_guard(const shell::AppConfig& config) {
  install_brand_net_policy(brand_net_policy_from(config));
  install_brand_secret_keys(read_brand_guard_list(config.plugins, "secretKeys"));
}

void register_deep_links(shell::AppHandle& app) {
  if (auto registered = shell::deep_link_register_schemes(app); !registered) {
    log::logger("dorv_desktop_lib")->warn("deep-link scheme registration failed: {}", registered.error());
  }
}

void record_llama_paths(const shell::AppHandle& app) {
  // Both values are worked out before the lock is taken, so the filesystem checks never run while
  // other threads wait on the llama paths.
  auto libraries = llama_libraries_dir(resource_dir(app.config()));
  auto owner = llama_owner_mark(app);
  auto paths = edge::lock_llama_paths();
  paths->libs_dir = std::move(libraries);
  paths->owner = std::move(owner);
}

std::mutex desktop_work_mutex;
std::shared_future<void> desktop_work;  // guarded by desktop_work_mutex

// Runs the deep-link registration and the orphan sweep, in that order, on the blocking pool.
void start_desktop_work(shell::AppHandle& app) {
  // The task is held by shared_ptr so the posted lambda stays copyable. The captured handle keeps
  // the application alive until the work ends.
  auto task = std::make_shared<std::packaged_task<void()>>([handle = app.shared_from_this()] {
    remove_stale_deep_link_entry();
    register_deep_links(*handle);
    kill_orphaned_llama_server();
  });
  {
    std::lock_guard lock(desktop_work_mutex);
    // The future is stored before posting, so desktop_work_done sees pending work even before the
    // pool starts it. A later setup replaces it.
    desktop_work = task->get_future().share();
  }
  boost::asio::post(rt::blocking_pool(), [task] { (*task)(); });
}

void title_main_window(shell::AppHandle& app) {
  GtkWindow* window = app.gtk_window(kMainWindowLabel);
  if (!window) return;
  const auto& name = app.config().product_name;
  gtk_window_set_title(window, name ? name->c_str() : kDefaultProductName);
}

}  // namespace

std::vector<std::string> read_brand_guard_list(const std::map<std::string, Json>& plugins, std::string_view key) {
  std::vector<std::string> out;
  auto section = plugins.find(kBrandGuardSection);
  // A section that is not a JSON object is treated like a missing one: the result is empty and
  // there is no warning.
  if (section == plugins.end() || !section->second.is_object()) return out;
  auto value = section->second.find(key);
  if (value == section->second.end()) return out;
  auto log = log::logger("dorv_desktop_lib::brand");
  if (!value->is_array()) {
    log->warn("{}.{} is not an array — ignoring it, nothing is declared", kBrandGuardSection, key);
    return out;
  }
  std::size_t dropped = 0;
  // Example: ["a", 1, "b"] gives ["a", "b"] and warns that 1 of 3 entries were dropped.
  for (const auto& element : *value) {
    if (element.is_string()) {
      out.push_back(element.get<std::string>());
    } else {
      ++dropped;
    }
  }
  if (dropped > 0) {
    log->warn("{}.{}: {} of {} entries are not strings and were dropped", kBrandGuardSection, key, dropped,
              value->size());
  }
  return out;
}

BrandNetPolicy brand_net_policy_from(const shell::AppConfig& config) {
  BrandNetPolicy policy;
  for (const auto& entry : read_brand_guard_list(config.plugins, "allowedHosts")) {
    policy.hosts.push_back(parse_host_pattern(entry));
  }
  // Private destinations are refused whatever the configuration says; no setting for them is read.
  policy.private_allowed = false;
  log::logger("dorv_desktop_lib")
      ->info("brand_net policy: {} declared host(s), private destinations {}", policy.hosts.size(), "refused");
  return policy;
}

void remove_stale_deep_link_entry() {
  auto exe = shell::ext::current_exe();
  auto data_home = shell::ext::xdg_data_home();
  if (!exe || !exe->has_filename() || !data_home) return;
  std::error_code ec;
  fs::remove(shell::deep_link_entry_path(*data_home, *exe), ec);
}

std::optional<fs::path> resource_dir(const shell::AppConfig& config) {
  auto exe = shell::ext::current_exe();
  if (!exe) return std::nullopt;
  const std::string product = config.product_name.value_or(kDefaultProductName);
  fs::path exe_dir = exe->parent_path();
  // The AppImage case needs both a non-empty APPDIR and running_appimage(). For example,
  // APPDIR=/tmp/m with no product name gives /tmp/m/usr/lib/Dorv Desktop.
  if (const char* appdir = std::getenv("APPDIR"); appdir && *appdir && shell::ext::running_appimage()) {
    return fs::path(appdir) / "usr" / "lib" / product;
  }
  // Example: /usr/local/bin/dorv gives /usr/local/lib/{product}. A bin folder under any other
  // prefix falls through to the executable's folder.
  if (exe_dir.filename() == "bin" && (exe_dir.parent_path() == "/usr" || exe_dir.parent_path() == "/usr/local")) {
    return exe_dir.parent_path() / "lib" / product;
  }
  return exe_dir;
}

std::optional<fs::path> llama_libraries_dir(const std::optional<fs::path>& resources) {
  if (!resources) return std::nullopt;
  fs::path candidate = *resources / "binaries" / "llama-libs";
  std::error_code ec;
  if (!fs::is_directory(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<std::string> llama_owner_mark(const shell::AppHandle& app) {
  auto data_dir = resolve_app_data_dir(app);
  if (!data_dir) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(*data_dir, ec);
  // weakly_canonical resolves the existing part of the path. When it fails, the unresolved folder
  // is used, so a mark is still recorded.
  return (ec ? *data_dir : canonical).string();
}

void kill_orphaned_llama_server() {
  auto server = edge::locate_llama_server();
  if (!server) return;
  // Without an owner mark nothing can be told apart from a server the user runs by hand.
  auto owner = edge::lock_llama_paths()->owner;
  if (!owner) return;
  edge::kill_orphaned_llama_servers(*server, *owner);
}

Result<fs::path> resolve_app_data_dir(const shell::AppHandle& app) {
  // Unlike ensure_app_local_data_dir, nothing is created here, so the folder may not exist yet.
  auto dir = app.app_local_data_dir();
  if (!dir) return Err(fmt::format("resolve app data dir: {}", dir.error()));
  return *dir;
}

Result<fs::path> ensure_app_local_data_dir(const shell::AppHandle& app) {
  auto dir = app.app_local_data_dir();
  if (!dir) return Err(fmt::format("app local data dir: {}", dir.error()));
  std::error_code ec;
  // create_directories succeeds when the folder already exists; only a real failure sets ec.
  fs::create_directories(*dir, ec);
  if (ec) return Err(fmt::format("create data dir: {}", ec.message()));
  return *dir;
}

Status setup_app(shell::AppHandle& app) {
  const auto& config = app.config();
  install_brand_guard(config);
  record_llama_paths(app);
  start_desktop_work(app);
  // A tray failure returns here, so the window title, upload and detector steps are then skipped.
  DORV_TRY(setup_tray_icon(app));
  title_main_window(app);
  setup_upload_queue(app);
  setup_upload_journal(app);
  setup_meeting_detector(app);
  return {};
}

std::shared_future<void> desktop_work_done() {
  std::lock_guard lock(desktop_work_mutex);
  // Before any setup the stored future is invalid, so an already satisfied one is made instead of
  // handing out one that cannot be waited on.
  if (desktop_work.valid()) return desktop_work;
  std::promise<void> none;
  none.set_value();
  return none.get_future().share();
}

}  // namespace dorv::app
