// The window probe and the meeting-platform rule.
//
// `list_client_windows` reads the window manager's client list (`_NET_CLIENT_LIST` on the root
// window of the display named by DISPLAY) and, for each listed window in that order, its class
// (WM_CLASS), its title (`_NET_WM_NAME`, else WM_NAME) and its process id (`_NET_WM_PID`).
// Every call opens and closes its own X connection; nothing is cached. It never fails: no
// display or an unreadable client list gives an empty list; a window whose properties cannot
// be read stays in the list with empty fields. Each title and class read asks for at most
// 4096 bytes, so odd or oversize properties cost nothing more. Blocking while the X server
// answers; safe from any thread.
//
// `match_meeting_platform` names the meeting application a window belongs to, from its class
// and cleaned title; `scan_meeting_windows` is the first matching window of the list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::app {

struct ClientWindow {
  std::string window_class;  // the WM_CLASS class name; empty when absent
  std::string title;         // cleaned (see `clean_window_title`); empty when absent
  std::optional<std::uint32_t> pid;
  bool operator==(const ClientWindow&) const = default;
};

struct MeetingWindow {
  std::string title;     // the window's cleaned title, or the platform name when it is empty
  std::string platform;  // one of the platform names below
  bool operator==(const MeetingWindow&) const = default;
};

inline constexpr const char* kGoogleMeet = "Google Meet";
inline constexpr const char* kZoom = "Zoom";
inline constexpr const char* kMicrosoftTeams = "Microsoft Teams";
inline constexpr const char* kWebex = "Webex";
inline constexpr const char* kJitsiMeet = "Jitsi Meet";

std::vector<ClientWindow> list_client_windows();

// The platform name of a window, or none. Pure; `title` is a cleaned title.
std::optional<std::string> match_meeting_platform(std::string_view window_class, std::string_view title);

// The first window of the client list that matches a platform.
std::optional<MeetingWindow> scan_meeting_windows();
// The same over a given list (the diagnostics and tests use it).
std::optional<MeetingWindow> first_meeting_window(const std::vector<ClientWindow>& windows);

// Meeting applications decorate titles with recording and speaker glyphs (U+1F507 to U+1F50A,
// U+1F534, U+25CF, U+1F3A5, U+1F4F9): they are removed wherever they stand, then white space
// (the 25 code points of Unicode's White_Space) is trimmed at both ends. `title` is UTF-8.
std::string clean_window_title(std::string_view title);

// Unicode lower-casing that does not depend on the process's locale (a Turkish locale must not
// turn "I" into a dotless i). UTF-8 in and out.
std::string unicode_lowercase(std::string_view text);

}  // namespace dorv::app
