// The recorder bar: a narrow floating window (52 x 328 logical pixels) with the recording
// controls of its own page "recorder-bar.html", kept above other windows at the left edge of
// the screen, vertically centred on its monitor, never given the focus when it appears.
//
// Guarantees:
// - At most one bar: a request while a window labelled "recorder-bar" exists does nothing
//   (the bar is neither shown again nor raised).
// - Requests never wait: the build is queued on the main loop, also when asked from the main
//   thread itself.
// - The whole window takes mouse input: its input region is the window's rectangle, set when
//   it is built, on every map and on every size change (the page widens the bar to 320 for
//   notes and back).
#pragma once

#include "dorv/shell/app.hpp"

namespace dorv::app {

inline constexpr double kRecorderBarWidth = 52;
inline constexpr double kRecorderBarHeight = 328;

struct BarPosition {
  int x = 0;
  int y = 0;
};

// Where the bar goes on a monitor of `physical_height` device pixels at `scale`:
// x 0, y (physical_height / scale - 328) / 2 in logical pixels.
BarPosition recorder_bar_position(int physical_height, int scale);

// Opens the bar unless it exists (main thread). Logs "recorder_bar: failed to build window: {}"
// when the shell refuses the window.
void build_recorder_bar(shell::AppHandle& app);

}  // namespace dorv::app
