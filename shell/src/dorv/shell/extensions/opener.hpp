// The opener extension: opens web links, mail and phone links and local files with the
// desktop's handlers (GIO's default application for the URI, else `xdg-open`).
//
// Its page script hands a click on an http, https, mailto or tel link to the desktop when
// the link targets a new window or Ctrl or Shift is held. Its commands "open_url" and
// "open_path" are only reachable where the access record grants them.
#pragma once

#include <filesystem>
#include <string_view>

#include "dorv/shell/app.hpp"

namespace dorv::shell {

// Opens `uri` with the desktop's default handler of its scheme. Main thread or any thread.
Status open_uri_with_desktop(std::string_view uri);
// Opens an existing absolute path with the desktop's default handler of its type.
Status open_path_with_desktop(const std::filesystem::path& path);

Extension make_opener_extension();

}  // namespace dorv::shell
