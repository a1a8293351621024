// The desktop's `LinkHost`: how the link and the edge services reach this application.
//
// It turns the link's status, the frames it does not serve, and the activity records of tool
// calls, inference and transcription into page events (to every window; a failed emission is
// ignored), buffers the service's live-transcription audio per session, refuses agent
// management (no coding agent runs on the desktop), and captures the screen for the screenshot
// tool.
//
// One host per `ws_connect` and one for the speech-to-text runtime, shared by reference and
// used from any thread. The only mutable state is the live-session table, behind its own mutex,
// held for one table operation at a time. `report_status` never blocks (it only queues a page
// event), as the link requires.
//
// Live-transcription messages go to the speech-to-text session module
// (`dorv/stt/live_session.hpp`) with this host's table and store, which set their limits and
// write the committed jobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "dorv/edge/ws/host.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/stt/job_events.hpp"
#include "dorv/stt/live_session.hpp"

namespace dorv::app {

inline constexpr std::string_view kWsStatusEvent = "dorv://ws-status";
inline constexpr std::string_view kWsEventEvent = "dorv://ws-event";
// Why the last attempt to connect failed (a text), for the Link panel.
inline constexpr std::string_view kWsConnectErrorEvent = "dorv://ws-connect-error";
inline constexpr std::string_view kToolCallEvent = "dorv://tool-call";
inline constexpr std::string_view kInferenceLogEvent = "dorv://inference-log";
inline constexpr std::string_view kTranscribeStartEvent = "dorv://transcribe-start";
inline constexpr std::string_view kTranscribeStatusEvent = "dorv://transcribe-status";
inline constexpr std::string_view kTranscribeLogEvent = "dorv://transcribe-log";
inline constexpr std::string_view kTranscribeProgressEvent = "dorv://transcribe-progress";

// The refusals of agent management on the desktop.
inline constexpr std::string_view kCannotManageProfiles = "this host cannot manage ACP profiles";
inline constexpr std::string_view kCannotInstallAgents = "this host cannot install ACP agents";
inline constexpr std::string_view kCannotManageAgents = "this host cannot manage ACP agents";
inline constexpr std::string_view kCannotUpdateAgents = "this host cannot update ACP agents";

class DesktopLinkHost final : public edge::ws::LinkHost, public stt::TranscriptionProgressSink {
 public:
  using Now = std::function<stt::Clock::time_point()>;

  // `data_dir` is the application's local data folder; `now` reads the monotonic clock (tests
  // move it).
  DesktopLinkHost(shell::AppHandlePtr app, const std::filesystem::path& data_dir, Now now = {});

  void report_status(edge::ws::LinkStatus status) override;
  void report_connect_error(std::string_view error) override;
  void forward_event(const Json& frame) override;
  void log_tool_call(const Json& record) override;
  void log_inference(const Json& record) override;
  void agent_turn_started() override;
  void log_agent_activity(const Json& record) override;
  void inference_started() override;
  void transcription_started() override;
  void transcription_status(std::string_view status) override;
  void log_transcription(const Json& record) override;
  void transcription_progress(const Json& update) override;
  void live_transcription_message(const Json& frame) override;
  Result<Json> manage_agent_profiles(const Json& operation) override;
  std::vector<Json> configured_agents() override;
  std::vector<std::string> installed_agents() override;
  Result<Json> install_agent(const Json& request) override;
  Result<Json> uninstall_agent(std::string_view agent) override;
  Result<Json> enable_agent(std::string_view agent, bool enabled) override;
  Result<Json> edit_agent(std::string_view agent, const Json& changes) override;
  Result<Json> update_agent(std::string_view agent) override;
  // The screen as PNG bytes, encoded in memory (no file is written).
  Result<std::vector<std::uint8_t>> take_screenshot() override;

  // The buffered sessions (tests and diagnostics).
  stt::LiveSessionTable& live_sessions() { return live_sessions_; }
  const std::filesystem::path& transcription_store() const { return transcription_store_; }

 private:
  void emit(std::string_view event, const Json& payload);

  shell::AppHandlePtr app_;
  std::filesystem::path transcription_store_;  // data folder / "transcribe"
  Now now_;
  stt::LiveSessionTable live_sessions_;
};

// `ws_host_new`: the host of a new link (or of the speech-to-text runtime).
std::shared_ptr<edge::ws::LinkHost> ws_host_new(shell::AppHandlePtr app,
                                                const std::filesystem::path& data_dir);

}  // namespace dorv::app
