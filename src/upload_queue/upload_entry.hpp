// One queued recording (`UploadEntry`) and the queue file's content (`Manifest`), with their
// JSON forms.
//
// Times are 128-bit milliseconds since the epoch; they are written as plain decimal digits and
// read back exactly, also beyond 2^64-1 (nlohmann's document would round them to a double,
// so reading goes through parse_json_strict_wide and writing through our own text).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::app {

using Millis = unsigned __int128;

enum class UploadStatus { Pending, Uploaded };

// "pending" / "uploaded" (a unit variant; anything else is refused).
Status read(const Json& value, UploadStatus& out);
std::string_view upload_status_name(UploadStatus status);

struct UploadEntry {
  std::string id;
  std::string wav_path;
  Millis created_at_ms = 0;
  double duration_secs = 0;  // NaN when the file held null
  std::uint64_t bytes = 0;
  std::optional<std::string> detected_platform;
  std::optional<std::string> detected_title;
  std::optional<std::string> explicit_title;
  UploadStatus status = UploadStatus::Pending;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<Millis> last_attempt_at_ms;
  std::optional<std::string> uploaded_capture_id;
  std::optional<Millis> uploaded_at_ms;

  static Result<UploadEntry> from_json(const Json& value);
};

struct Manifest {
  std::uint32_t version = 1;
  std::vector<UploadEntry> entries;

  static Result<Manifest> from_json(const Json& value);
};

// The members of a flat JSON object as key and ready-made value text, in writing order.
using FlatMembers = std::vector<std::pair<std::string_view, std::string>>;

// Value texts: a JSON string, null for none, decimal digits, a float (null when not finite).
std::string json_text(std::string_view text);
std::string json_text(const std::optional<std::string>& text);
std::string json_text(const std::optional<Millis>& time);
std::string json_float_text(double value);

// {"a":1,"b":null}
std::string flat_compact(const FlatMembers& members);

FlatMembers entry_members(const UploadEntry& entry);

// The text of "upload_queue.json": pretty (two-space indent), no newline at the end.
std::string manifest_text(const Manifest& manifest);
// The strict reading of that text; the error is the reader's message.
Result<Manifest> parse_manifest(std::string_view text);

// Answers for the front end: the compact form parsed into a document (a time beyond 2^64-1
// becomes a double there, the only form a document can carry).
Json entry_json(const UploadEntry& entry);

// The whole content of `path`: none when it does not exist, else the bytes or the cause of
// the failure (permission, a folder, an I/O error) as the system words it.
Result<std::optional<std::string>> read_file_text(const std::filesystem::path& path);

// Milliseconds since the epoch by the system clock; 0 before 1970.
Millis now_millis();

}  // namespace dorv::app
