// The dialog extension: native open and save file choosers (GtkFileChooserNative, which goes
// through the desktop portal where one exists) and message dialogs, each parented to the
// calling window and answered when the user closes it; the event loop keeps running.
//
//   open    {title?, filters?, multiple?, directory?, defaultPath?} -> path, [paths] or null
//   save    {title?, filters?, defaultPath?}                          -> path or null
//   message {message, title?, kind?, buttons?, okLabel?, cancelLabel?} -> true (OK/Yes) or false
// Arguments may also come wrapped in "options". `filters` is [{name, extensions: [..]}].
// Its page script routes the page's alert() and confirm() to message dialogs (they return
// promises instead of blocking the page).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/shell/app.hpp"

namespace dorv::shell {

Extension make_dialog_extension();

// ---- the file chooser, shared with the application's own commands ----

struct FileChooserFilter {
  std::string name;
  std::vector<std::string> extensions;  // "wav" or ".wav"; "*" matches everything
};

struct FileChooserRequest {
  bool saving = false;
  bool multiple = false;   // open only
  bool directory = false;  // open only: pick folders
  std::string title;       // empty: the toolkit's own
  std::string current_name;  // save: the proposed file name
  std::string default_path;  // a folder, or a file whose folder (and name, saving) is used
  std::vector<FileChooserFilter> filters;
};

// How the user answered: cancelled (closed or Cancel), local paths in the dialog's order, or
// a choice that has no local path (`description` says what it was).
struct FileChooserAnswer {
  enum class Kind { Cancelled, Paths, NonPath };
  Kind kind = Kind::Cancelled;
  std::vector<std::string> paths;
  std::string description;
};
using FileChooserDone = std::function<void(FileChooserAnswer)>;

// Shows the toolkit's file chooser modal to `parent` (may be null) and calls `done` once, on
// the main thread, when the user answers. Main thread only; returns at once.
void show_file_chooser(GtkWindow* parent, const FileChooserRequest& request, FileChooserDone done);

// The chooser a caller shows: by default `show_file_chooser`; the application may manage a
// replacement as state (tests: answers no real chooser gives).
struct FileChooserStandIn {
  std::function<void(GtkWindow*, const FileChooserRequest&, FileChooserDone)> show;
};

// "*.[wW][aA][vV]": a file-chooser pattern for an extension, in any letter case.
std::string extension_pattern(std::string_view extension);

}  // namespace dorv::shell
