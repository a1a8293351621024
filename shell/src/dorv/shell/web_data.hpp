// The web views' own stored data: local storage (what pages saved, such as the tool servers'
// settings with their literal environment values), IndexedDB and the caches. WebKit keeps them
// in a folder named after the program under the user's data folder and under the user's cache
// folder; both are the user's alone: folders 0700 and files 0600, whatever the umask.
//
// The folders are made (or tightened) here before WebKit sees them. The files are written by
// WebKit's helper processes (the network process above all), which keep the umask they were
// started with: `PrivateHelperStart` gives the main thread the umask 077 while it makes the web
// context and the first web view and starts its load, which is when WebKit starts them.
#pragma once

#include <sys/types.h>

#include <filesystem>

typedef struct _WebKitWebContext WebKitWebContext;

namespace dorv::shell {

struct WebDataFolders {
  std::filesystem::path data;   // local storage, IndexedDB, …
  std::filesystem::path cache;  // the HTTP and JavaScript caches
};

// Where WebKit keeps a program's web data: "<XDG data>/<program>" and "<XDG cache>/<program>"
// (GLib's user folders and program name, as WebKit's own default).
WebDataFolders default_web_data_folders();

// A web context whose data lies in `folders`, each made 0700 first (an existing one is set to
// 0700; what it already holds is then out of other users' reach).
WebKitWebContext* new_private_web_context(const WebDataFolders& folders);

// While it lives, files and folders made by this process, and by the processes it starts,
// are the user's alone (umask 077); the previous umask comes back after. Hold it only around
// the start of WebKit's helper processes: the umask belongs to the whole process.
class PrivateHelperStart {
 public:
  PrivateHelperStart();
  ~PrivateHelperStart();
  PrivateHelperStart(const PrivateHelperStart&) = delete;
  PrivateHelperStart& operator=(const PrivateHelperStart&) = delete;

 private:
  mode_t previous_;
};

}  // namespace dorv::shell
