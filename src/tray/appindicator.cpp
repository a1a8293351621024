/*
 * Walks the candidate names in order, opening each library and looking up the indicator functions.
 * The first library that provides every required function wins, and its handle is never closed.
 * Each refusal adds "name: reason" to one text, so the final error names every candidate and why
 * it failed.
 */
#include "tray/appindicator.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace dorv::app {

Result<AppIndicatorApi> load_appindicator(std::span<const char* const> candidates) {
  std::string tried;
  for (const char* name : candidates) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      // Failures are joined with "; ", so two misses read "a.so.1: reason; b.so.1: reason".
      tried += fmt::format("{}{}: {}", tried.empty() ? "" : "; ", name, why ? why : "not found");
      continue;
    }
    AppIndicatorApi api;
    auto sym = [handle](const char* symbol) { return dlsym(handle, symbol); };
    api.create = reinterpret_cast<decltype(api.create)>(sym("app_indicator_new"));
    api.set_status = reinterpret_cast<decltype(api.set_status)>(sym("app_indicator_set_status"));
    api.set_menu = reinterpret_cast<decltype(api.set_menu)>(sym("app_indicator_set_menu"));
    api.set_icon_full =
        reinterpret_cast<decltype(api.set_icon_full)>(sym("app_indicator_set_icon_full"));
    api.set_label = reinterpret_cast<decltype(api.set_label)>(sym("app_indicator_set_label"));
    api.set_title = reinterpret_cast<decltype(api.set_title)>(sym("app_indicator_set_title"));
    // set_title is left out of this check, so a library without it still loads with that pointer
    // null.
    if (!api.create || !api.set_status || !api.set_menu || !api.set_icon_full || !api.set_label) {
      tried += fmt::format("{}{}: missing functions", tried.empty() ? "" : "; ", name);
      dlclose(handle);
      continue;
    }
    api.library = name;
    return api;  // the handle is deliberately kept open: indicators live until exit
  }
  return Err(fmt::format("no app indicator library ({})", tried.empty() ? "none tried" : tried));
}

}  // namespace dorv::app
