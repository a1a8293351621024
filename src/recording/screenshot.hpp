// Screen capture: one picture of the whole X11 screen as an 8-bit RGB PNG.
//
// Two features use it: the recording's screenshot command, which keeps the file next to the
// recording, and the link's screenshot tool, which wants the bytes only. The image is encoded
// in memory, so the link's capture never touches the disk; the file form writes the finished
// encoding in one go.
//
// Guarantees: every capture opens its own X11 connection (the display named by DISPLAY) and
// closes it before returning; nothing is logged and nothing is retried; failures are the
// texts below, answered to the caller. Blocking (a round trip to the X server and a PNG
// encoding of the whole screen): call it on the blocking pool. Safe from any thread.
//
// Pixels are read as the server's ZPixmap of the root window, three or more bytes per pixel,
// bytes 2, 1, 0 taken as red, green, blue (what 24- and 32-bit TrueColor screens deliver).
// Screens with fewer bytes per pixel are refused with
// "unexpected screenshot pixel size ({} bytes)".
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv::app {

// The PNG bytes of one capture of the default screen.
// Errors: "X11 connect: {}", "get_image: {}", "get_image reply: {}", "screen has zero size",
// "unexpected screenshot pixel size ({} bytes)", "screenshot buffer size mismatch",
// "save png: {}" (the encoder failed).
Result<std::vector<std::uint8_t>> capture_screenshot_png();

// Captures the screen into `path` (extension "png"), creating or replacing the file.
// Errors: those of `capture_screenshot_png`; "save png: {}" for another extension or a file
// that cannot be written (a folder that does not exist, for instance).
Status capture_screenshot(const std::filesystem::path& path);

// Writes `png` into a new file at `path`: created exclusively and never through a symbolic
// link, so nothing that is there already is replaced; a partly written file is removed.
// Errors: "save png: {path}: {reason}"; `*exists` (when given) tells whether the name was
// taken already.
Status save_png_as_new_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& png,
                            bool* exists = nullptr);

}  // namespace dorv::app
