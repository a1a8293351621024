// `LinkHost`: the application as the link and the edge services see it.
//
// The link code knows only this interface; the desktop application supplies the one
// implementation (it turns these calls into front-end events and refuses agent management).
// One instance is made per `ws_connect` (shared by the link slot, the connection task and
// every handler of that link) and one for the speech-to-text runtime. Instances are shared by
// reference counting and called from any thread, so every operation must be thread-safe.
//
// `report_status` is called while the link slot's mutex is held (so that a superseded task
// can never publish after its successor): it must not block and must not call back into the
// link (no link commands, no `send_on_current_link`).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/ws/reconnect.hpp"

namespace dorv::edge {
struct SecretHttpExecutorOptions;
}

namespace dorv::edge::ws {

class LinkHost {
 public:
  virtual ~LinkHost() = default;

  // The 20 operations, in this order.

  // A new status word for the front end ("dorv://ws-status").
  virtual void report_status(LinkStatus status) = 0;
  // Why the last attempt to connect failed (the text the log line gives), just before its
  // status word: the status alone flips between "connecting" and "closed" and never says why.
  // Called like `report_status`, under the slot's mutex. A host with no one to tell keeps this.
  virtual void report_connect_error(std::string_view /*error*/) {}
  // An inbound frame that the link does not serve itself ("dorv://ws-event").
  virtual void forward_event(const Json& frame) = 0;
  // Activity records, passed on unchanged ("dorv://tool-call", "dorv://inference-log").
  virtual void log_tool_call(const Json& record) = 0;
  virtual void log_inference(const Json& record) = 0;
  // An agent prompt turn has opened its journal.
  virtual void agent_turn_started() = 0;
  virtual void log_agent_activity(const Json& record) = 0;
  // A link inference request starts running.
  virtual void inference_started() = 0;
  // The speech-to-text runtime ("dorv://transcribe-start", "-status", "-log").
  virtual void transcription_started() = 0;
  virtual void transcription_status(std::string_view status) = 0;
  virtual void log_transcription(const Json& record) = 0;
  // One live-transcription message from the service (append, commit, clear, session update).
  virtual void live_transcription_message(const Json& frame) = 0;

  // Agent management. The desktop refuses these or answers empty lists; requests and answers
  // travel as JSON until the agent subsystem gives them their own types.
  virtual Result<Json> manage_agent_profiles(const Json& operation) = 0;
  virtual std::vector<Json> configured_agents() = 0;
  virtual std::vector<std::string> installed_agents() = 0;
  virtual Result<Json> install_agent(const Json& request) = 0;
  virtual Result<Json> uninstall_agent(std::string_view agent) = 0;
  virtual Result<Json> enable_agent(std::string_view agent, bool enabled) = 0;
  virtual Result<Json> edit_agent(std::string_view agent, const Json& changes) = 0;
  virtual Result<Json> update_agent(std::string_view agent) = 0;

  // One PNG of the screen, or the capture's error text. Blocks: call it on the blocking pool.
  virtual Result<std::vector<std::uint8_t>> take_screenshot() = 0;
};

// What every link handler receives: built by `ws_connect`, copied into each task.
struct LinkContext {
  std::filesystem::path data_dir;          // the application's local data folder
  bool runs_agents = false;                // always false on the desktop; read by agent handlers
  std::shared_ptr<LinkHost> host;          // never null for a running link
  // Where the router starts the tasks that serve frames: the connection task sets its own
  // executor (the link's loop), so a request is read, served and answered without handing it
  // to another thread (handlers must not block it: blocking work goes to the blocking pool).
  // Empty: the runtime.
  boost::asio::any_io_executor executor;
  // The limits the "secret_http_request" tool runs under; null: the product's. A test that has
  // to outlast them (a stalled transfer only the link may give up) sets longer ones.
  std::shared_ptr<const SecretHttpExecutorOptions> secret_http;
};

}  // namespace dorv::edge::ws
