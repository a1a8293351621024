/*
 * Converts queued recordings and the queue manifest between their C++ form and JSON text. Reading
 * goes through json_read's field tables, using a local record whose duration accepts null as NaN.
 * Writing never builds a JSON document; it assembles text from per-field value texts
 * (`entry_members`). `flat_compact` joins those into one line and `manifest_text` lays them out in
 * the pretty file form, so 128-bit times keep every digit. The file also holds the system helpers
 * the queue and the journal share: whole-file reading that tells a missing file apart from a
 * failure, and the millisecond clock.
 */
#include "upload_queue/upload_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "dorv/common/json_read.hpp"

namespace dorv::app {

namespace jr = json_read;

namespace {

// Ordered as UploadStatus: the enum's value indexes the name when writing, and the name's position
// gives the enum back when reading.
constexpr std::array<std::string_view, 2> kStatusNames = {"pending", "uploaded"};

// The file holds null for a duration that is not a finite number; read it back as NaN so the
// next start does not refuse the file it wrote itself.
struct Duration {
  double value = 0;
};
// null becomes NaN; any other value goes to json_read's own reader for a double, so a string is
// still refused.
Status read(const Json& value, Duration& out) {
  if (value.is_null()) {
    out.value = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  return jr::read(value, out.value);
}

// The reader's view of an entry: the duration through its null-tolerant form.
struct EntryFields {
  UploadEntry entry;
  Duration duration;
};

}  // namespace

Status read(const Json& value, UploadStatus& out) {
  auto index = jr::read_unit_variant(value, kStatusNames);
  if (!index) return Err(std::move(index).error());
  out = static_cast<UploadStatus>(*index);
  return {};
}

std::string_view upload_status_name(UploadStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

Result<UploadEntry> UploadEntry::from_json(const Json& value) {
  using jr::field;
  using E = UploadEntry;
  // Read into a copy whose duration member is the tolerant kind, then move it across.
  struct Row {
    std::string id, wav_path;
    Millis created_at_ms = 0;
    Duration duration_secs;
    std::uint64_t bytes = 0;
    std::optional<std::string> detected_platform, detected_title, explicit_title;
    UploadStatus status = UploadStatus::Pending;
    std::uint32_t attempts = 0;
    std::optional<std::string> last_error;
    std::optional<Millis> last_attempt_at_ms;
    std::optional<std::string> uploaded_capture_id;
    std::optional<Millis> uploaded_at_ms;
  };
  // Fields without kOptional must be present: id, wav_path, created_at_ms, duration_secs, bytes,
  // status and attempts. The duration_secs key is required even though its value may be null.
  static constexpr jr::Field kFields[] = {
      field<&Row::id>("id"),
      field<&Row::wav_path>("wav_path"),
      field<&Row::created_at_ms>("created_at_ms"),
      field<&Row::duration_secs>("duration_secs"),
      field<&Row::bytes>("bytes"),
      field<&Row::detected_platform>("detected_platform", jr::kOptional),
      field<&Row::detected_title>("detected_title", jr::kOptional),
      field<&Row::explicit_title>("explicit_title", jr::kOptional),
      field<&Row::status>("status"),
      field<&Row::attempts>("attempts"),
      field<&Row::last_error>("last_error", jr::kOptional),
      field<&Row::last_attempt_at_ms>("last_attempt_at_ms", jr::kOptional),
      field<&Row::uploaded_capture_id>("uploaded_capture_id", jr::kOptional),
      field<&Row::uploaded_at_ms>("uploaded_at_ms", jr::kOptional),
  };
  auto row = jr::read_record<Row>(value, {"UploadEntry"}, kFields);
  if (!row) return Err(std::move(row).error());
  // Moves each member across unchanged except the duration, which is unwrapped, so a null in the
  // file becomes NaN in the entry.
  E entry;
  entry.id = std::move(row->id);
  entry.wav_path = std::move(row->wav_path);
  entry.created_at_ms = row->created_at_ms;
  entry.duration_secs = row->duration_secs.value;
  entry.bytes = row->bytes;
  entry.detected_platform = std::move(row->detected_platform);
  entry.detected_title = std::move(row->detected_title);
  entry.explicit_title = std::move(row->explicit_title);
  entry.status = row->status;
  entry.attempts = row->attempts;
  entry.last_error = std::move(row->last_error);
  entry.last_attempt_at_ms = row->last_attempt_at_ms;
  entry.uploaded_capture_id = std::move(row->uploaded_capture_id);
  entry.uploaded_at_ms = row->uploaded_at_ms;
  return entry;
}

Result<Manifest> Manifest::from_json(const Json& value) {
  // Both version and entries must be present for the manifest to read.
  static constexpr jr::Field kFields[] = {
      jr::field<&Manifest::version>("version"),
      jr::field<&Manifest::entries>("entries"),
  };
  return jr::read_record<Manifest>(value, {"Manifest"}, kFields);
}

// Goes through a JSON string value so quotes, backslashes and control characters are escaped by
// the library, e.g. a"b becomes "a\"b".
std::string json_text(std::string_view text) { return to_compact(Json(std::string(text))); }

std::string json_text(const std::optional<std::string>& text) {
  return text ? json_text(std::string_view(*text)) : "null";
}

// Writes the full 128-bit value as decimal digits rather than going through a double.
std::string json_text(const std::optional<Millis>& time) { return time ? u128_text(*time) : "null"; }

std::string json_float_text(double value) {
  // NaN and the infinities have no JSON number form, so they become null, which Duration reads
  // back as NaN.
  return std::isfinite(value) ? to_compact(Json(value)) : "null";
}

std::string flat_compact(const FlatMembers& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // out is only "{" before the first member, so commas go between members:
    // {{"a","1"},{"b","null"}} gives {"a":1,"b":null}. Values are pasted as they are and must
    // already be JSON text.
    if (out.size() > 1) out += ',';
    out += json_text(key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

// The single list of entry keys and their order; both flat_compact and manifest_text write from
// it.
FlatMembers entry_members(const UploadEntry& e) {
  return {
      {"id", json_text(std::string_view(e.id))},
      {"wav_path", json_text(std::string_view(e.wav_path))},
      {"created_at_ms", u128_text(e.created_at_ms)},
      {"duration_secs", json_float_text(e.duration_secs)},
      {"bytes", std::to_string(e.bytes)},
      {"detected_platform", json_text(e.detected_platform)},
      {"detected_title", json_text(e.detected_title)},
      {"explicit_title", json_text(e.explicit_title)},
      {"status", json_text(upload_status_name(e.status))},
      {"attempts", std::to_string(e.attempts)},
      {"last_error", json_text(e.last_error)},
      {"last_attempt_at_ms", json_text(e.last_attempt_at_ms)},
      {"uploaded_capture_id", json_text(e.uploaded_capture_id)},
      {"uploaded_at_ms", json_text(e.uploaded_at_ms)},
  };
}

std::string manifest_text(const Manifest& manifest) {
  // The layout nlohmann's two-space dump gives, written by hand for the 128-bit times.
  std::string out = fmt::format("{{\n  \"version\": {},\n  \"entries\": ", manifest.version);
  // An empty queue ends as `"entries": []` followed by the closing brace, the dump's form for an
  // empty array.
  if (manifest.entries.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n";
  // Each entry is an object indented four spaces with its members at six; the last member and the
  // last entry take no comma.
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    out += "    {\n";
    const auto members = entry_members(manifest.entries[i]);
    for (std::size_t m = 0; m < members.size(); ++m) {
      out += "      ";
      out += json_text(members[m].first);
      out += ": ";
      out += members[m].second;
      out += m + 1 < members.size() ? ",\n" : "\n";
    }
    out += i + 1 < manifest.entries.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}";
  return out;
}

Result<Manifest> parse_manifest(std::string_view text) {
  // The wide reader keeps integers beyond 64 bits exact; a syntax error is returned as its message
  // and nothing is read.
  auto document = parse_json_strict_wide(text);
  if (!document) return Err(std::move(document).error());
  return Manifest::from_json(*document);
}

// Builds the same flat text the journal lines use and parses it, so keys and null choices match
// the written form.
Json entry_json(const UploadEntry& entry) { return Json::parse(flat_compact(entry_members(entry))); }

Result<std::optional<std::string>> read_file_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file answers an empty optional, kept apart from a read error so callers can treat
    // it as no data yet.
    if (errno == ENOENT) return std::optional<std::string>{};
    return Err(std::string(std::strerror(errno)));
  }
  std::string text;
  char buffer[65536];
  // Reads 64 KiB at a time until read returns 0 at the end of the file. EINTR retries; any other
  // error closes the descriptor and answers the system's text.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Err(std::string(std::strerror(e)));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Millis now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count, which would wrap in the unsigned 128-bit
  // type, so it is clamped to 0.
  return ms < 0 ? 0 : static_cast<Millis>(ms);
}

}  // namespace dorv::app
