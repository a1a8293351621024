// For tests and benchmarks: a link host that ignores every report and refuses every agent
// operation. Doubles derive from it and override only what they record.
#pragma once

#include "dorv/edge/ws/host.hpp"

namespace dorv::edge::ws::testing {

class QuietLinkHost : public LinkHost {
 public:
  void report_status(LinkStatus) override {}
  void forward_event(const Json&) override {}
  void log_tool_call(const Json&) override {}
  void log_inference(const Json&) override {}
  void agent_turn_started() override {}
  void log_agent_activity(const Json&) override {}
  void inference_started() override {}
  void transcription_started() override {}
  void transcription_status(std::string_view) override {}
  void log_transcription(const Json&) override {}
  void live_transcription_message(const Json&) override {}
  Result<Json> manage_agent_profiles(const Json&) override { return Err("no"); }
  std::vector<Json> configured_agents() override { return {}; }
  std::vector<std::string> installed_agents() override { return {}; }
  Result<Json> install_agent(const Json&) override { return Err("no"); }
  Result<Json> uninstall_agent(std::string_view) override { return Err("no"); }
  Result<Json> enable_agent(std::string_view, bool) override { return Err("no"); }
  Result<Json> edit_agent(std::string_view, const Json&) override { return Err("no"); }
  Result<Json> update_agent(std::string_view) override { return Err("no"); }
  Result<std::vector<std::uint8_t>> take_screenshot() override { return Err("no"); }
};

}  // namespace dorv::edge::ws::testing
