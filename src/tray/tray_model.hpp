// The tray menu's model as the front end sends it (`update_tray`): every key optional,
// unknown keys ignored; a next meeting needs its title and time label. A model that does not
// read is an argument error of the command, with the reader's message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::app {

struct NextMeeting {
  std::string title;
  std::string time_label;
  std::optional<std::string> join_label;
  std::optional<std::string> join_url;
  std::optional<std::string> join_platform;
  static Result<NextMeeting> from_json(const Json& json);
};

struct TrayModel {
  bool authenticated = false;
  bool recording = false;
  bool show_event_names = false;
  std::optional<std::string> menubar_title;
  std::optional<NextMeeting> next_meeting;
  std::vector<std::string> upcoming;
  std::vector<std::string> people;
  std::optional<std::string> empty_label;
  bool pending_link = false;
  std::optional<bool> autopilot;
  static Result<TrayModel> from_json(const Json& json);
};

}  // namespace dorv::app
