/*
 * Builds the JSON list of capture devices for the chooser; each id is "host:pcm", the same form
 * used for the default so the two can be compared.
 */
#include "recording/devices.hpp"

#include <fmt/format.h>

namespace dorv::app {
namespace {

// The first line of a description, without a carriage return before its line feed.
std::optional<std::string> first_line(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  std::string line = description->substr(0, description->find('\n'));
  // For example, "Mic\r\nMore" gives "Mic", but a lone "Mic\r" with no line feed keeps its
  // carriage return.
  if (!line.empty() && line.back() == '\r' && description->find('\n') != std::string::npos) line.pop_back();
  // Only an empty description answers nothing, and the caller then uses the PCM name.
  if (line.empty() && description->empty()) return std::nullopt;
  return line;
}

}  // namespace

Result<Json> list_input_devices(const alsa::AudioHost& host) {
  std::optional<std::string> default_id;
  if (auto fallback = host.default_input_device()) default_id = fmt::format("{}:{}", host.name, *fallback);
  auto devices = host.input_devices();
  if (!devices) return Err(fmt::format("enumerate input devices: {}", devices.error()));
  Json list = Json::array();
  for (const auto& device : *devices) {
    const std::string id = fmt::format("{}:{}", host.name, device.name);
    // When there is no default, it compares unequal to every id, so no entry is marked.
    list.push_back(Json{{"id", id},
                        {"name", first_line(device.description).value_or(device.name)},
                        {"is_default", default_id == id}});
  }
  return list;
}

}  // namespace dorv::app
