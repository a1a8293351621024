// The tray menu as data: which entries a model gives, in order, with their ids, texts,
// enabled and checked states and icons; and the models that are refused.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "tray/tray.hpp"
#include "tray/tray_menu.hpp"
#include "tray/tray_model.hpp"

namespace dorv::app {
namespace {

// The translation table handed to build_tray_menu. std::less<> lets find take a string_view
// without building a std::string. The {brand} placeholders are left in the text here; the expected
// lines show them replaced by the brand argument.
const std::map<std::string, std::string, std::less<>> kEnglish = {
    {"native.tray.upcoming_today", "Upcoming meetings today"},
    {"native.tray.show_event_names", "Show calendar event names in the menu bar"},
    {"native.tray.autopilot_enabled", "ZivoVuzev (auto-record)"},
    {"native.tray.people_today", "People you'll meet today"},
    {"native.tray.taking_notes", "{brand} is taking notes…"},
    {"native.tray.launch_autopilot", "Manually launch {brand} ZivoVuzev"},
    {"native.tray.check_updates", "Check for updates"},
    {"native.tray.show_hide", "Show / hide window"},
    {"native.tray.link_recording", "Open the app to link your recording"},
    {"native.tray.quit", "Quit"},
};

// A key missing from the table comes back as the key itself, so an untranslated entry would show
// up as its raw key in a described line.
std::string english(std::string_view key) {
  auto it = kEnglish.find(key);
  return it == kEnglish.end() ? std::string(key) : it->second;
}

// Each name starts with a space so describe can append it directly after the label; None gives
// nothing. The " @?" after the switch covers any value the cases do not name.
const char* icon_name(MenuIcon icon) {
  switch (icon) {
    case MenuIcon::None: return "";
    case MenuIcon::Calendar: return " @calendar";
    case MenuIcon::Person: return " @person";
    case MenuIcon::Zoom: return " @zoom";
    case MenuIcon::Meet: return " @meet";
    case MenuIcon::Teams: return " @teams";
  }
  return " @?";
}

// One line per entry: "---" for a separator, "[x] id: label" / "[ ] id: label" for check items,
// "id: label" for items, with " (disabled)" and " @icon" when they apply.
std::vector<std::string> describe(const std::vector<TrayMenuEntry>& menu) {
  std::vector<std::string> lines;
  for (const auto& e : menu) {
    // A separator prints as "---" and its id, label and flags are ignored.
    if (e.kind == TrayMenuEntry::Kind::Separator) {
      lines.push_back("---");
      continue;
    }
    // The "[x] " or "[ ] " prefix appears only for Check entries; plain items get no prefix
    // whatever their checked field holds.
    std::string check = e.kind == TrayMenuEntry::Kind::Check ? (e.checked ? "[x] " : "[ ] ") : "";
    // The line is built as prefix, id, ": ", label, then " (disabled)" and the icon suffix. For
    // example, a disabled calendar header prints as "tray.upcoming_header: Upcoming meetings today
    // (disabled) @calendar".
    lines.push_back(fmt::format("{}{}: {}{}{}", check, e.id, e.label,
                                e.enabled ? "" : " (disabled)", icon_name(e.icon)));
  }
  return lines;
}

// Parses the JSON and builds the menu with "ZyQ" as the brand. A parse failure is recorded and
// gives an empty list, so the case's comparison fails as well.
std::vector<std::string> menu_for(std::string_view model_json) {
  auto model = parse_tray_model(Json::parse(model_json));
  EXPECT_TRUE(model.has_value()) << model_json << ": " << model.error();
  if (!model) return {};
  return describe(build_tray_menu(*model, english, "ZyQ"));
}

// These three entries close every menu in the cases, whether the model is signed in or out.
const std::vector<std::string> kFinal = {"tray.checkupdates: Check for updates",
                                         "tray.toggle: Show / hide window", "tray.quit: Quit"};

// Takes the lines by value and returns them with kFinal appended.
std::vector<std::string> then_final(std::vector<std::string> lines) {
  lines.insert(lines.end(), kFinal.begin(), kFinal.end());
  return lines;
}

struct MenuCase {
  const char* name;
  const char* model;
  std::vector<std::string> expected;
};

// The expectations fix the group order when signed in: the pending link, the next meeting, the
// upcoming list, the empty label, event names, people, and autopilot. Each group ends with a
// separator. Signed out, only the pending link and kFinal appear, whatever else the model holds.
TEST(TrayMenu, ModelsGiveTheirMenus) {
  const std::vector<MenuCase> cases = {
      {"empty model is the signed-out menu", "{}", kFinal},
      {"pending link while signed out", R"({"pendingLink": true})",
       then_final({"tray.linkrecording: Open the app to link your recording", "---"})},
      {"signed out ignores the day", R"({"nextMeeting": {"title": "Standup", "timeLabel": "10:00"},
          "upcoming": ["A"], "people": ["Ann"], "emptyLabel": "Nothing", "autopilot": true})",
       kFinal},
      {"signed in with nothing else", R"({"authenticated": true})",
       then_final({"[ ] tray.eventnames: Show calendar event names in the menu bar", "---",
                   "tray.autopilot: Manually launch ZyQ ZivoVuzev", "---"})},
      {"recording with autopilot on and event names shown",
       R"({"authenticated": true, "recording": true, "autopilot": true, "showEventNames": true})",
       then_final({"[x] tray.eventnames: Show calendar event names in the menu bar", "---",
                   "[x] tray.autopilot_enabled: ZivoVuzev (auto-record)",
                   "tray.autopilot: ZyQ is taking notes…", "---"})},
      {"autopilot present but off", R"({"authenticated": true, "autopilot": false})",
       then_final({"[ ] tray.eventnames: Show calendar event names in the menu bar", "---",
                   "[ ] tray.autopilot_enabled: ZivoVuzev (auto-record)",
                   "tray.autopilot: Manually launch ZyQ ZivoVuzev", "---"})},
      {"autopilot null is absent", R"({"authenticated": true, "autopilot": null})",
       then_final({"[ ] tray.eventnames: Show calendar event names in the menu bar", "---",
                   "tray.autopilot: Manually launch ZyQ ZivoVuzev", "---"})},
      {"next meeting with join fields on zoom",
       R"({"authenticated": true, "nextMeeting": {"title": "Standup", "timeLabel": "in 5 min",
          "joinLabel": "Join Zoom", "joinUrl": "https://zoom.us/j/1", "joinPlatform": "zoom"}})",
       then_final({"tray.meeting_title: Standup", "tray.meeting_time: in 5 min (disabled)",
                   "tray.join: Join Zoom @zoom", "---",
                   "[ ] tray.eventnames: Show calendar event names in the menu bar", "---",
                   "tray.autopilot: Manually launch ZyQ ZivoVuzev", "---"})},
      {"join label without join URL gives no join item",
       R"({"authenticated": true, "nextMeeting": {"title": "1:1", "timeLabel": "11:00",
          "joinLabel": "Join", "joinUrl": null, "joinPlatform": "meet"}})",
       then_final({"tray.meeting_title: 1:1", "tray.meeting_time: 11:00 (disabled)", "---",
                   "[ ] tray.eventnames: Show calendar event names in the menu bar", "---",
                   "tray.autopilot: Manually launch ZyQ ZivoVuzev", "---"})},
      {"next meeting without any join field",
       R"({"authenticated": true, "nextMeeting": {"title": "Lunch", "timeLabel": "12:00"}})",
       then_final({"tray.meeting_title: Lunch", "tray.meeting_time: 12:00 (disabled)", "---",
                   "[ ] tray.eventnames: Show calendar event names in the menu bar", "---",
                   "tray.autopilot: Manually launch ZyQ ZivoVuzev", "---"})},
      {"Zoom with a capital gives a plain join item",
       R"({"authenticated": true, "nextMeeting": {"title": "T", "timeLabel": "now",
          "joinLabel": "Join", "joinUrl": "https://x", "joinPlatform": "Zoom"}})",
       then_final({"tray.meeting_title: T", "tray.meeting_time: now (disabled)", "tray.join: Join",
                   "---", "[ ] tray.eventnames: Show calendar event names in the menu bar", "---",
                   "tray.autopilot: Manually launch ZyQ ZivoVuzev", "---"})},
      {"empty upcoming list with an empty label",
       R"({"authenticated": true, "upcoming": [], "emptyLabel": "No more meetings today"})",
       then_final({"tray.empty: No more meetings today (disabled)", "---",
                   "[ ] tray.eventnames: Show calendar event names in the menu bar", "---",
                   "tray.autopilot: Manually launch ZyQ ZivoVuzev", "---"})},
      {"upcoming entries and an empty label give both groups",
       R"({"authenticated": true, "upcoming": ["10:00 Standup", "14:00 Review"],
          "emptyLabel": "Nothing after that", "people": ["Ann", "Bo"], "menubarTitle": "x"})",
       then_final({"tray.upcoming_header: Upcoming meetings today (disabled) @calendar",
                   "tray.upcoming.0: 10:00 Standup", "tray.upcoming.1: 14:00 Review", "---",
                   "tray.empty: Nothing after that (disabled)", "---",
                   "[ ] tray.eventnames: Show calendar event names in the menu bar", "---",
                   "tray.people_header: People you'll meet today (disabled) @person",
                   "tray.attendee.0: Ann", "tray.attendee.1: Bo", "---",
                   "tray.autopilot: Manually launch ZyQ ZivoVuzev", "---"})},
      {"everything at once, pending link first",
       R"({"authenticated": true, "pendingLink": true, "recording": true, "autopilot": true,
          "nextMeeting": {"title": "Board", "timeLabel": "15:00", "joinLabel": "Join Teams",
          "joinUrl": "https://teams", "joinPlatform": "teams"}, "upcoming": ["15:00 Board"],
          "people": ["Cy"], "unknownKey": {"ignored": true}})",
       then_final({"tray.linkrecording: Open the app to link your recording", "---",
                   "tray.meeting_title: Board", "tray.meeting_time: 15:00 (disabled)",
                   "tray.join: Join Teams @teams", "---",
                   "tray.upcoming_header: Upcoming meetings today (disabled) @calendar",
                   "tray.upcoming.0: 15:00 Board", "---",
                   "[ ] tray.eventnames: Show calendar event names in the menu bar", "---",
                   "tray.people_header: People you'll meet today (disabled) @person",
                   "tray.attendee.0: Cy", "---",
                   "[x] tray.autopilot_enabled: ZivoVuzev (auto-record)",
                   "tray.autopilot: ZyQ is taking notes…", "---"})},
  };
  // The case name is printed with each mismatch, so a failing row can be told apart from the
  // others.
  for (const auto& c : cases) {
    EXPECT_EQ(menu_for(c.model), c.expected) << c.name;
  }
}

// The match is exact: a different case, a trailing space, an unknown platform or an empty string
// all give None.
TEST(TrayMenu, OnlyTheThreeExactPlatformsCarryIcons) {
  EXPECT_EQ(join_platform_icon("zoom"), MenuIcon::Zoom);
  EXPECT_EQ(join_platform_icon("meet"), MenuIcon::Meet);
  EXPECT_EQ(join_platform_icon("teams"), MenuIcon::Teams);
  for (std::string_view other : {"Zoom", "MEET", "teams ", "webex", ""}) {
    EXPECT_EQ(join_platform_icon(other), MenuIcon::None) << other;
  }
}

// A {brand} placeholder and markup inside model text are shown as-is: neither substituted nor
// escaped. menu[1] is the first upcoming entry, right after the header at menu[0].
TEST(TrayMenu, ModelTextsAreShownUnchanged) {
  auto model = parse_tray_model(Json::parse(
      R"({"authenticated": true, "upcoming": ["{brand} _x_ <b>&amp;</b>"]})"));
  ASSERT_TRUE(model);
  auto menu = build_tray_menu(*model, english, "ZyQ");
  ASSERT_GE(menu.size(), 2u);
  EXPECT_EQ(menu[1].label, "{brand} _x_ <b>&amp;</b>");
}

// Every key is set here, and each JSON camelCase key must land in its snake_case field. The
// comparison relies on TrayModel's operator==.
TEST(TrayModel, ReadsEveryKey) {
  auto model = parse_tray_model(Json::parse(R"({
    "authenticated": true, "recording": true, "showEventNames": true, "menubarTitle": "In 5 min",
    "nextMeeting": {"title": "T", "timeLabel": "L", "joinLabel": "J", "joinUrl": "U",
                    "joinPlatform": "zoom"},
    "upcoming": ["a"], "people": ["b"], "emptyLabel": "e", "pendingLink": true, "autopilot": false
  })"));
  ASSERT_TRUE(model) << model.error();
  TrayModel expected;
  expected.authenticated = expected.recording = expected.show_event_names = true;
  expected.menubar_title = "In 5 min";
  expected.next_meeting = NextMeeting{"T", "L", "J", "U", "zoom"};
  expected.upcoming = {"a"};
  expected.people = {"b"};
  expected.empty_label = "e";
  expected.pending_link = true;
  expected.autopilot = false;
  EXPECT_EQ(*model, expected);

  // null is accepted for these four keys and reads the same as leaving them out, which is the
  // default-constructed model.
  auto nulls = parse_tray_model(Json::parse(
      R"({"menubarTitle": null, "nextMeeting": null, "emptyLabel": null, "autopilot": null})"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, TrayModel{});
}

// Each error names the JSON type that was found, the type that was expected, and the path of the
// field. Paths use dots for nested fields and brackets for list indexes, such as `people[1]`.
// Unlike the keys above, null is refused for booleans and for upcoming.
TEST(TrayModel, WrongTypesAndMissingFieldsAreRefused) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([])", "invalid type: sequence, expected struct TrayModel at `model`"},
      {R"("x")", "invalid type: string \"x\", expected struct TrayModel at `model`"},
      {R"({"recording": "yes"})", "invalid type: string \"yes\", expected a boolean at `recording`"},
      {R"({"authenticated": null})", "invalid type: null, expected a boolean at `authenticated`"},
      {R"({"pendingLink": 1})", "invalid type: integer `1`, expected a boolean at `pendingLink`"},
      {R"({"autopilot": "on"})", "invalid type: string \"on\", expected a boolean at `autopilot`"},
      {R"({"menubarTitle": 2.5})",
       "invalid type: floating point `2.5`, expected a string at `menubarTitle`"},
      {R"({"upcoming": "a"})", "invalid type: string \"a\", expected a sequence at `upcoming`"},
      {R"({"upcoming": null})", "invalid type: null, expected a sequence at `upcoming`"},
      {R"({"people": ["a", 3]})", "invalid type: integer `3`, expected a string at `people[1]`"},
      {R"({"nextMeeting": "soon"})",
       "invalid type: string \"soon\", expected struct NextMeeting at `nextMeeting`"},
      {R"({"nextMeeting": {"title": "Standup"}})", "missing field `timeLabel` at `nextMeeting`"},
      {R"({"nextMeeting": {"timeLabel": "10:00"}})", "missing field `title` at `nextMeeting`"},
      {R"({"nextMeeting": {"title": "T", "timeLabel": null}})",
       "invalid type: null, expected a string at `nextMeeting.timeLabel`"},
      {R"({"nextMeeting": {"title": "T", "timeLabel": "L", "joinUrl": {}}})",
       "invalid type: map, expected a string at `nextMeeting.joinUrl`"},
  };
  // Every case must fail, and its message must match the expected text exactly.
  for (const auto& [json, message] : cases) {
    auto model = parse_tray_model(Json::parse(json));
    ASSERT_FALSE(model.has_value()) << json;
    EXPECT_EQ(model.error(), message) << json;
  }
}

// The image is Normal by default and LinkPending when only a link is pending. Recording wins while
// both are set, and stays Recording once the pending link clears.
TEST(TrayModel, RecordingImageWinsOverPendingLink) {
  TrayModel m;
  EXPECT_EQ(tray_image_for(m), TrayImage::Normal);
  m.pending_link = true;
  EXPECT_EQ(tray_image_for(m), TrayImage::LinkPending);
  m.recording = true;
  EXPECT_EQ(tray_image_for(m), TrayImage::Recording);
  m.pending_link = false;
  EXPECT_EQ(tray_image_for(m), TrayImage::Recording);
}

}  // namespace
}  // namespace dorv::app
