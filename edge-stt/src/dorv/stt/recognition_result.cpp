// The recognizer's JSON result, read strictly where it matters (required keys, types, no key
// twice) and leniently elsewhere (unknown keys such as a language or emotion are ignored).
#include <fmt/format.h>

#include "dorv/common/json.hpp"
#include "dorv/edge/utf8.hpp"
#include "dorv/stt/recognizer.hpp"

namespace dorv::stt {

namespace {

Result<std::vector<std::string>> read_strings(const Json& value, std::string_view key) {
  if (!value.is_array()) return Err(fmt::format("`{}` is not an array", key));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return Err(fmt::format("`{}` holds a non-string", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::vector<float>> read_floats(const Json& value, std::string_view key) {
  if (!value.is_array()) return Err(fmt::format("`{}` is not an array", key));
  std::vector<float> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_number()) return Err(fmt::format("`{}` holds a non-number", key));
    out.push_back(item.get<float>());
  }
  return out;
}

// Optional keys may also be null, which reads as absent.
const Json* optional_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<RecognitionOutput> parse_recognition_result(std::string_view json, bool streaming) {
  auto parsed = parse_json_strict(edge::utf8_lossy(json));
  if (!parsed) return Err(std::move(parsed).error());
  const Json& object = *parsed;
  if (!object.is_object()) return Err(std::string("result is not an object"));

  RecognitionOutput output;
  auto text = object.find("text");
  if (text == object.end() || !text->is_string()) return Err(std::string("`text` missing or not a string"));
  output.text = text->get<std::string>();

  auto tokens = object.find("tokens");
  if (tokens == object.end()) return Err(std::string("`tokens` missing"));
  output.tokens = DORV_TRY(read_strings(*tokens, "tokens"));

  if (const Json* timestamps = optional_member(object, "timestamps"))
    output.timestamps = DORV_TRY(read_floats(*timestamps, "timestamps"));

  if (!streaming) {
    if (const Json* durations = optional_member(object, "durations"))
      output.durations = DORV_TRY(read_floats(*durations, "durations"));
    return output;
  }

  // The streaming form's bookkeeping keys are checked for type and not used further.
  if (const Json* segment = optional_member(object, "segment"); segment && !segment->is_number_integer())
    return Err(std::string("`segment` is not an integer"));
  if (const Json* start = optional_member(object, "start_time"); start && !start->is_number())
    return Err(std::string("`start_time` is not a number"));
  auto is_final = object.find("is_final");
  if (is_final == object.end() || !is_final->is_boolean())
    return Err(std::string("`is_final` missing or not a boolean"));
  return output;
}

}  // namespace dorv::stt
