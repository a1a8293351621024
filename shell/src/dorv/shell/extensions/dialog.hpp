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

#include <string>
#include <string_view>

#include "dorv/shell/app.hpp"

namespace dorv::shell {

Extension make_dialog_extension();

// "*.[wW][aA][vV]": a file-chooser pattern for an extension, in any letter case.
std::string extension_pattern(std::string_view extension);

}  // namespace dorv::shell
