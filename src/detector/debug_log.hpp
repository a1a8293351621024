// The detector's debug log: a plain-text file to watch the meeting detector at work, off
// unless DORV_DETECTOR_DEBUG is "true", "on" or "1" (exactly).
//
// The file is $HOME/.local/share/<application identifier>/detector-debug.log (XDG_DATA_HOME is
// not consulted, so the file is where the troubleshooting notes say it is). Each line is the
// local time of day with milliseconds, a space, the message and a line feed, written with one
// append of its own: lines from several threads never interleave, and nothing is ever
// truncated. Every failure is silent; the line is lost and the caller goes on. With the switch
// off a call costs one environment lookup.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::app {

inline constexpr const char* kDetectorDebugVariable = "DORV_DETECTOR_DEBUG";

// Reads the switch afresh.
bool detector_debug_enabled();

// Appends one line when the switch is on.
void detector_debug_log(std::string_view message);

// The file's path from HOME, or none when HOME is unset or not UTF-8.
std::optional<std::filesystem::path> detector_debug_log_path();

// "HH:MM:SS.mmm {message}\n" in local time.
std::string detector_debug_line(std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace dorv::app
