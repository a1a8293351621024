/*
 * Makes the web data folders private and builds a WebKit context whose website data manager uses
 * them, and sets the process umask to 077 for the lifetime of a PrivateHelperStart. Both folders
 * are made or tightened before the data manager exists, so WebKit finds them already 0700.
 */
#include "dorv/shell/web_data.hpp"

#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>

#include "dorv/common/log.hpp"

namespace dorv::shell {
namespace {

auto& logger() {
  static auto log = log::logger("dorv_shell::web_data");
  return log;
}

void make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // Parents get the umask's mode and their errors are ignored; a missing parent then shows up as
  // mkdir's failure below.
  std::filesystem::create_directories(folder.parent_path(), ec);
  // EEXIST is not a failure: an existing folder still goes on to chmod.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    logger()->warn("web data: cannot create {}: {}", folder.string(), std::strerror(errno));
    return;
  }
  // Made by an earlier version with the umask's mode, or by hand: tightened.
  if (::chmod(folder.c_str(), 0700) != 0) {
    logger()->warn("web data: cannot make {} private: {}", folder.string(), std::strerror(errno));
  }
}

}  // namespace

WebDataFolders default_web_data_folders() {
  const char* program = g_get_prgname();
  const std::filesystem::path name = program ? program : "webkit";
  return {std::filesystem::path(g_get_user_data_dir()) / name, std::filesystem::path(g_get_user_cache_dir()) / name};
}

WebKitWebContext* new_private_web_context(const WebDataFolders& folders) {
  make_private_folder(folders.data);
  make_private_folder(folders.cache);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", folders.data.c_str(), "base-cache-directory",
                                      folders.cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

// umask sets the new mask and returns the old one, so one call both saves and sets it.
PrivateHelperStart::PrivateHelperStart() : previous_(::umask(077)) {}

PrivateHelperStart::~PrivateHelperStart() { ::umask(previous_); }

}  // namespace dorv::shell
