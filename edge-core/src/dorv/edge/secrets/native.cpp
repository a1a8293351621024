#include "dorv/edge/secrets/native.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dorv/common/json.hpp"
#include "dorv/edge/fs/atomic_write.hpp"
#include "dorv/edge/fs/read_bounded.hpp"

namespace dorv::edge {

bool is_native_identifier(std::string_view text) {
  return text.size() == kNativeIdentifierLength &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> parse_native_locator(std::string_view locator) {
  if (locator.size() != kNativeLocatorPrefix.size() + kNativeIdentifierLength ||
      !locator.starts_with(kNativeLocatorPrefix) ||
      !is_native_identifier(locator.substr(kNativeLocatorPrefix.size()))) {
    return Err(std::string(kInvalidNativeLocator));
  }
  return std::string(locator.substr(kNativeLocatorPrefix.size()));
}

namespace {

// The journal's JSON: null, or an object of at most "created" and "obsolete", each once and
// each a string or null. Identifiers are checked apart (their own message).
Result<std::optional<Pending>> parse_pending(std::string_view text) {
  auto invalid = [] { return Err(std::string(kPendingInvalid)); };
  auto json = parse_json_keeping_repeats(text, 1);
  if (!json) return invalid();
  if (json->is_null()) return std::optional<Pending>();
  if (!json->is_object()) return invalid();
  Pending pending;
  bool created_seen = false;
  bool obsolete_seen = false;
  for (const auto& [key, value] : json->items()) {
    bool* seen = key == "created" ? &created_seen : key == "obsolete" ? &obsolete_seen : nullptr;
    if (seen == nullptr || *seen) return invalid();
    *seen = true;
    if (!value.is_null() && !value.is_string()) return invalid();
    auto& slot = key == "created" ? pending.created : pending.obsolete;
    if (value.is_string()) slot = value.get<std::string>();
  }
  return std::optional<Pending>(std::move(pending));
}

}  // namespace

Result<std::optional<Pending>> read_native_pending(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Pending>();
    return Err(std::string(kPendingUnavailable));
  }
  auto text = read_at_most(fd, kMaxNativePendingBytes + 1);
  ::close(fd);
  if (!text) return Err(std::string(kPendingUnreadable));
  if (text->size() > kMaxNativePendingBytes) return Err(std::string(kPendingTooLarge));

  auto pending = parse_pending(*text);
  if (!pending) return pending;
  if (*pending) {
    for (const auto* id : {&(*pending)->created, &(*pending)->obsolete})
      if (*id && !is_native_identifier(**id)) return Err(std::string(kPendingIdentifiersInvalid));
  }
  return pending;
}

Status write_native_pending(const std::filesystem::path& path,
                            const std::optional<Pending>& pending) {
  Json json = nullptr;
  if (pending) {
    json = Json::object();
    json["created"] = pending->created ? Json(*pending->created) : Json(nullptr);
    json["obsolete"] = pending->obsolete ? Json(*pending->obsolete) : Json(nullptr);
  }
  std::string text;
  try {
    text = json.dump();  // strict: text that is not UTF-8 is an encoding failure, not replaced
  } catch (const Json::exception&) {
    return Err(std::string(kPendingUnencodable));
  }
  if (!write_file_atomically(path, text)) return Err(std::string(kPendingUnsaved));
  return {};
}

}  // namespace dorv::edge
