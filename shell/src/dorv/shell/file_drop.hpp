// Files dropped on a webview go to the application instead of navigating the view to them.
//
// Only the drop itself counts. WebKit asks the drag source for its data as soon as a drag
// enters the view (to tell the page what is being dragged), so the data arriving is no sign
// of a drop: a file carried across the window and released elsewhere must leave no trace and
// its drag must go on. We therefore claim the "drag-drop" of a drag that offers files, ask
// for its "text/uri-list" ourselves, and act only on that answer; every other data answer,
// and every drag without files, stays WebKit's.
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace dorv::shell {

// Receives the local paths of one drop, in the source's order (never empty).
using FileDropHandler = std::function<void(std::vector<std::string> paths)>;

// Main thread. `view` owns the handler from then on.
void accept_file_drops(GtkWidget* view, FileDropHandler on_drop);

}  // namespace dorv::shell
