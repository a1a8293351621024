/*
 * Implements the desktop link host by routing status, forwarded frames and activity records
 * through one private emit helper that sends a page event via the app handle, and by answering
 * agent management with fixed refusals or empty lists. Live-transcription frames go to the
 * speech-to-text session module together with the session table, the "transcribe" store folder and
 * one clock reading per message. The screenshot call wraps the capture helper.
 */
#include "ws/link_host.hpp"

#include "recording/screenshot.hpp"

namespace dorv::app {

// An empty `now` falls back to a lambda reading stt::Clock, so now_ is always callable when
// live_transcription_message needs it.
DesktopLinkHost::DesktopLinkHost(shell::AppHandlePtr app, const std::filesystem::path& data_dir,
                                 Now now)
    : app_(std::move(app)),
      transcription_store_(data_dir / "transcribe"),
      now_(now ? std::move(now) : Now([] { return stt::Clock::now(); })) {}

void DesktopLinkHost::emit(std::string_view event, const Json& payload) {
  // With a null app handle every event becomes a no-op, so a host built without an app still
  // serves the link.
  if (!app_) return;
  // Exceptions from emission are swallowed so a page failure never unwinds into the link's
  // callers.
  try {
    app_->emit(event, payload);
  } catch (...) {
    // A page event that cannot be delivered is not the link's problem.
  }
}

void DesktopLinkHost::report_status(edge::ws::LinkStatus status) {
  emit(kWsStatusEvent, Json(edge::ws::link_status_word(status)));
}

void DesktopLinkHost::report_connect_error(std::string_view error) { emit(kWsConnectErrorEvent, Json(error)); }

void DesktopLinkHost::forward_event(const Json& frame) { emit(kWsEventEvent, frame); }
void DesktopLinkHost::log_tool_call(const Json& record) { emit(kToolCallEvent, record); }
void DesktopLinkHost::log_inference(const Json& record) { emit(kInferenceLogEvent, record); }
// Agent turns, agent activity and inference starts produce no page event on the desktop.
void DesktopLinkHost::agent_turn_started() {}
void DesktopLinkHost::log_agent_activity(const Json&) {}
void DesktopLinkHost::inference_started() {}
void DesktopLinkHost::transcription_started() { emit(kTranscribeStartEvent, Json()); }
void DesktopLinkHost::transcription_status(std::string_view status) {
  emit(kTranscribeStatusEvent, Json(status));
}
void DesktopLinkHost::log_transcription(const Json& record) { emit(kTranscribeLogEvent, record); }
void DesktopLinkHost::transcription_progress(const Json& update) { emit(kTranscribeProgressEvent, update); }

void DesktopLinkHost::live_transcription_message(const Json& frame) {
  // The clock is read once per frame and passed in, so the session module handles the whole
  // message at a single time.
  stt::transcribe_session_message(live_sessions_, transcription_store_, frame, now_());
}

Result<Json> DesktopLinkHost::manage_agent_profiles(const Json&) {
  return Err(std::string(kCannotManageProfiles));
}
std::vector<Json> DesktopLinkHost::configured_agents() { return {}; }
std::vector<std::string> DesktopLinkHost::installed_agents() { return {}; }
Result<Json> DesktopLinkHost::install_agent(const Json&) {
  return Err(std::string(kCannotInstallAgents));
}
Result<Json> DesktopLinkHost::uninstall_agent(std::string_view) {
  return Err(std::string(kCannotManageAgents));
}
Result<Json> DesktopLinkHost::enable_agent(std::string_view, bool) {
  return Err(std::string(kCannotManageAgents));
}
Result<Json> DesktopLinkHost::edit_agent(std::string_view, const Json&) {
  return Err(std::string(kCannotManageAgents));
}
Result<Json> DesktopLinkHost::update_agent(std::string_view) {
  return Err(std::string(kCannotUpdateAgents));
}

Result<std::vector<std::uint8_t>> DesktopLinkHost::take_screenshot() {
  auto png = capture_screenshot_png();
  if (!png) return Err(std::move(png).error());
  // A capture that succeeds but yields no bytes is turned into an error, so callers never receive
  // an empty PNG.
  if (png->empty()) return Err(std::string("screenshot capture failed"));
  return png;
}

std::shared_ptr<edge::ws::LinkHost> ws_host_new(shell::AppHandlePtr app,
                                                const std::filesystem::path& data_dir) {
  // Built with the default clock, since no `now` is passed.
  return std::make_shared<DesktopLinkHost>(std::move(app), data_dir);
}

}  // namespace dorv::app
