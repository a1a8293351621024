/*
 * Reads the tray model the front end sends into `TrayModel` and `NextMeeting`. A `Reader` wraps
 * one JSON object together with its dotted path. Each of its helpers fills an out-parameter only
 * when the key holds the right kind of value. Every call is wrapped in DORV_TRY, so the first
 * wrong value ends the parse with a message naming where it was found. The two `from_json` members
 * only forward to the free parsers.
 */
#include "tray/tray_model.hpp"

#include <fmt/format.h>

#include "dorv/common/json_read.hpp"

namespace dorv::app {
namespace {

// The message names the value as json_read describes it, the kind wanted and the full path, e.g. a
// number under a next meeting's title ends "expected a string at `nextMeeting.title`".
std::unexpected<std::string> type_error(const Json& value, std::string_view expected,
                                        std::string_view path) {
  return Err(fmt::format("invalid type: {}, expected {} at `{}`", json_read::describe(value), expected, path));
}

// Top-level keys have an empty parent and stay bare ("recording"), while a key of the next meeting
// becomes "nextMeeting.title".
std::string join_path(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// Reads object[key] into `out` when present; the helpers answer the error of a wrong kind.
class Reader {
 public:
  // Keeps references only: the object and the path text must outlive the reader, which holds for
  // the function-local readers below.
  Reader(const Json& object, std::string_view path) : object_(object), path_(path) {}

  const Json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  // An absent key leaves `out` at its default, so a missing "recording" reads as false; unlike the
  // optional readers, an explicit null here is a type error.
  Status boolean(std::string_view key, bool& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return type_error(*v, "a boolean", join_path(path_, key));
    out = v->get<bool>();
    return {};
  }

  Status optional_boolean(std::string_view key, std::optional<bool>& out) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return {};
    if (!v->is_boolean()) return type_error(*v, "a boolean", join_path(path_, key));
    out = v->get<bool>();
    return {};
  }

  // The only required reader: a missing key is an error naming the key and the object's path
  // rather than a default.
  Status text(std::string_view key, std::string& out) const {
    const Json* v = find(key);
    if (!v) return Err(fmt::format("missing field `{}` at `{}`", key, path_));
    if (!v->is_string()) return type_error(*v, "a string", join_path(path_, key));
    out = v->get<std::string>();
    return {};
  }

  Status optional_text(std::string_view key, std::optional<std::string>& out) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return type_error(*v, "a string", join_path(path_, key));
    out = v->get<std::string>();
    return {};
  }

  // Appends to `out` without clearing it; a bad element is reported with its index, e.g. the third
  // item of "people" as `people[2]`.
  Status texts(std::string_view key, std::vector<std::string>& out) const {
    const Json* v = find(key);
    if (!v) return {};
    std::string path = join_path(path_, key);
    if (!v->is_array()) return type_error(*v, "a sequence", path);
    for (std::size_t i = 0; i < v->size(); ++i) {
      const Json& item = (*v)[i];
      if (!item.is_string()) return type_error(item, "a string", fmt::format("{}[{}]", path, i));
      out.push_back(item.get<std::string>());
    }
    return {};
  }

 private:
  const Json& object_;
  std::string_view path_;
};

// title and timeLabel must be present strings; the three join fields may be absent or null.
Result<NextMeeting> parse_next_meeting(const Json& value, std::string_view path) {
  if (!value.is_object()) return type_error(value, "struct NextMeeting", path);
  Reader r(value, path);
  NextMeeting m;
  DORV_TRY(r.text("title", m.title));
  DORV_TRY(r.text("timeLabel", m.time_label));
  DORV_TRY(r.optional_text("joinLabel", m.join_label));
  DORV_TRY(r.optional_text("joinUrl", m.join_url));
  DORV_TRY(r.optional_text("joinPlatform", m.join_platform));
  return m;
}

}  // namespace

Result<TrayModel> parse_tray_model(const Json& value) {
  if (!value.is_object()) return type_error(value, "struct TrayModel", "model");
  Reader r(value, "");
  TrayModel m;
  DORV_TRY(r.boolean("authenticated", m.authenticated));
  DORV_TRY(r.boolean("recording", m.recording));
  DORV_TRY(r.boolean("showEventNames", m.show_event_names));
  DORV_TRY(r.optional_text("menubarTitle", m.menubar_title));
  // A null next meeting counts as absent; a present one is parsed in full, or its error refuses
  // the whole model.
  if (const Json* next = r.find("nextMeeting"); next && !next->is_null()) {
    m.next_meeting = DORV_TRY(parse_next_meeting(*next, "nextMeeting"));
  }
  DORV_TRY(r.texts("upcoming", m.upcoming));
  DORV_TRY(r.texts("people", m.people));
  DORV_TRY(r.optional_text("emptyLabel", m.empty_label));
  DORV_TRY(r.boolean("pendingLink", m.pending_link));
  DORV_TRY(r.optional_boolean("autopilot", m.autopilot));
  return m;
}

Result<TrayModel> TrayModel::from_json(const Json& value) { return parse_tray_model(value); }

Result<NextMeeting> NextMeeting::from_json(const Json& value) {
  return parse_next_meeting(value, "nextMeeting");
}

}  // namespace dorv::app
