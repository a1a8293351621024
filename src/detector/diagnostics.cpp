/*
 * Backs the diagnostics thread's passes: each pass probes the microphone, lists client windows,
 * keeps those whose lower-cased class or title holds a meeting keyword, and logs only each
 * candidate's length. Every third logged pass also looks for a platform-matched window with a
 * process id and writes the "lobby-ax" line, at most once per session.
 */
#include "detector/diagnostics.hpp"

#include <glib.h>

#include <array>

#include <fmt/format.h>

#include "detector/debug_log.hpp"

namespace dorv::app {
namespace {

// Tried in this order; plain substring tests on "class title", both lower-cased.
constexpr std::array<std::string_view, 10> kKeywords = {
    "teams", "meet", "zoom", "webex", "jitsi", "meet.google.com", "lobby", "waiting", "call", "meeting"};

std::string audio_text(const MicProbeAnswer& answer) {
  if (!answer) return "audio diagnostics unavailable (cannot reach the audio server)";
  return fmt::format("mic capture: any={} other={}", answer->any, answer->other);
}

}  // namespace

// Any keyword hit returns at once, with the text in its original case, e.g. class "Zoom" and title
// "Daily" give "Zoom | Daily".
std::optional<std::string> candidate_description(const ClientWindow& window) {
  const std::string haystack = unicode_lowercase(window.window_class) + " " + unicode_lowercase(window.title);
  for (auto keyword : kKeywords) {
    if (haystack.find(keyword) != std::string::npos) return window.window_class + " | " + window.title;
  }
  return std::nullopt;
}

DetectorDiagnostics::DetectorDiagnostics(DiagnosticsPorts ports) : ports_(std::move(ports)) {
  if (!ports_.log) ports_.log = detector_debug_log;
}

void DetectorDiagnostics::begin() { ports_.log("──────── detector diagnostics session start ────────"); }

void DetectorDiagnostics::pass() {
  auto mic = ports_.probe_mic();
  if (!mic || !mic->any) return;
  std::vector<std::string> redacted;
  for (const auto& window : ports_.list_windows()) {
    if (auto description = candidate_description(window)) {
      // g_utf8_strlen counts characters, not bytes, so "Zoom | Daily" is written as
      // "<redacted:12>".
      redacted.push_back(fmt::format("<redacted:{}>", g_utf8_strlen(description->c_str(), -1)));
    }
  }
  if (redacted.empty()) return;
  // The logged audio state comes from a second probe, made after the windows were listed.
  const std::string audio = audio_text(ports_.probe_mic());
  ports_.log(fmt::format("lobby-probe {} windows=[{}]", audio, fmt::join(redacted, " ;; ")));

  // counted_ grows only on passes that logged a line, so the 1st, 4th, 7th … of those passes
  // inspect.
  const bool inspect = counted_ % 3 == 0;
  ++counted_;
  if (!inspect) return;
  for (const auto& window : ports_.list_windows()) {
    if (!match_meeting_platform(window.window_class, window.title)) continue;
    if (window.pid && !lobby_ax_written_) {
      ports_.log("lobby-ax SKIPPED: UI inspection permission not granted");
      lobby_ax_written_ = true;
    }
    break;
  }
}

}  // namespace dorv::app
