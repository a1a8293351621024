#include "tray/tray_model.hpp"

#include "dorv/common/json_read.hpp"

namespace dorv::app {

using namespace dorv::json_read;

Result<NextMeeting> NextMeeting::from_json(const Json& json) {
  static constexpr Field kFields[] = {
      field<&NextMeeting::title>("title"),
      field<&NextMeeting::time_label>("timeLabel"),
      field<&NextMeeting::join_label>("joinLabel", kOptional),
      field<&NextMeeting::join_url>("joinUrl", kOptional),
      field<&NextMeeting::join_platform>("joinPlatform", kOptional),
  };
  return read_record<NextMeeting>(json, RecordShape{"NextMeeting"}, kFields);
}

Result<TrayModel> TrayModel::from_json(const Json& json) {
  static constexpr Field kFields[] = {
      field<&TrayModel::authenticated>("authenticated", kOptional),
      field<&TrayModel::recording>("recording", kOptional),
      field<&TrayModel::show_event_names>("showEventNames", kOptional),
      field<&TrayModel::menubar_title>("menubarTitle", kOptional),
      field<&TrayModel::next_meeting>("nextMeeting", kOptional),
      field<&TrayModel::upcoming>("upcoming", kOptional),
      field<&TrayModel::people>("people", kOptional),
      field<&TrayModel::empty_label>("emptyLabel", kOptional),
      field<&TrayModel::pending_link>("pendingLink", kOptional),
      field<&TrayModel::autopilot>("autopilot", kOptional),
  };
  return read_record<TrayModel>(json, RecordShape{"TrayModel"}, kFields);
}

}  // namespace dorv::app
