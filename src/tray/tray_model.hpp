// The tray menu's model as the front end sends it with `update_tray`: what the user's day
// looks like (next meeting, upcoming meetings, people) and the switches the menu shows.
//
// `parse_tray_model` is strict about types and lenient about presence: every key is optional,
// unknown keys are ignored, but a value of the wrong kind (or a next meeting without its title
// or time label) refuses the whole model with a message that names the offending key, so the
// caller can keep the menu it already shows.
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

  static Result<NextMeeting> from_json(const Json& value);
  bool operator==(const NextMeeting&) const = default;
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

  // The dispatcher's record reader: the same as `parse_tray_model`.
  static Result<TrayModel> from_json(const Json& value);
  bool operator==(const TrayModel&) const = default;
};

// Reads a model from the JSON value under the "model" key. The error is the reader's own
// message (the dispatcher wraps it in its invalid-argument text).
Result<TrayModel> parse_tray_model(const Json& value);

}  // namespace dorv::app
