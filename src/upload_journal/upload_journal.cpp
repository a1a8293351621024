/*
 * Keeps the upload journal: a process-wide path set once at startup, a writer that appends one
 * compact JSON line per event, and a reader that returns the newest events. `open_upload_journal`
 * must run before anything is written; until the path is set, `append_journal_event` returns
 * without writing. Lines are assembled by hand with the queue's value-text helpers so 128-bit
 * times keep every digit. They are read back through the wide-number parser, and a line that does
 * not parse as a whole event is skipped.
 */
#include "upload_journal/upload_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "dorv/common/json_read.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/set_once.hpp"
#include "dorv/common/utf8.hpp"
#include "lib/setup.hpp"

namespace dorv::app {

namespace jr = json_read;
namespace fs = std::filesystem;

namespace {

// Indexed by `JournalEventKind`: the writer looks a name up by the enum's value and the reader
// turns a name's position back into the enum, so both orders must match.
constexpr std::array<std::string_view, 5> kEventNames = {"enqueued", "attempt_failed", "uploaded",
                                                         "manual_retry", "removed"};

// A function-local static, so the slot exists on first use whatever the initialisation order;
// `open_upload_journal` sets it and `ScopedUploadJournal` takes hold of it for a test scope.
SetOnce<fs::path>& journal_path_slot() {
  static SetOnce<fs::path> slot;
  return slot;
}

std::string error_text(int error_number) { return std::strerror(error_number); }

// Appends `bytes` with one write; when the file does not end with a line feed (a line torn by
// a crash), one is written first so the torn line does not swallow this one.
Status append_line(const fs::path& path, const std::string& line) {
  // O_APPEND puts every write at the current end of the file; O_RDWR is needed for the pread of
  // the last byte below.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(fmt::format("open journal: {}", error_text(errno)));
  std::string bytes;
  struct stat info {};
  // Example: a file ending in a torn `{"ts_ms":12` gets "\n" + line + "\n", so the torn text keeps
  // a line of its own and the reader skips it. An empty file, or a failed fstat or pread, adds no
  // extra line feed.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') bytes.push_back('\n');
  }
  bytes += line;
  bytes.push_back('\n');
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // write may take fewer bytes than asked or be interrupted; the loop resumes where it stopped and
  // retries on EINTR, so the line goes out whole unless a real error occurs.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Err(fmt::format("write journal: {}", error_text(e)));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

Status read(const Json& value, JournalEventKind& out) {
  // read_unit_variant answers the name's position in kEventNames, e.g. "uploaded" → 2 → Uploaded.
  auto index = jr::read_unit_variant(value, kEventNames);
  if (!index) return Err(std::move(index).error());
  out = static_cast<JournalEventKind>(*index);
  return {};
}

JournalEvent JournalEvent::from_entry(JournalEventKind kind, const UploadEntry& entry) {
  JournalEvent event;
  event.ts_ms = now_millis();
  event.id = entry.id;
  event.event = kind;
  // explicit_title wins over detected_title; with neither set, the title stays none.
  event.title = entry.explicit_title ? entry.explicit_title : entry.detected_title;
  event.bytes = entry.bytes;
  // NaN or infinity leaves duration_secs empty, which the line then writes as null.
  if (std::isfinite(entry.duration_secs)) event.duration_secs = entry.duration_secs;
  return event;
}

Result<JournalEvent> JournalEvent::from_json(const Json& value) {
  using jr::field;
  static constexpr jr::Field kFields[] = {
      field<&JournalEvent::ts_ms>("ts_ms"),
      field<&JournalEvent::id>("id"),
      field<&JournalEvent::event>("event"),
      field<&JournalEvent::attempt>("attempt", jr::kOptional),
      field<&JournalEvent::error>("error", jr::kOptional),
      field<&JournalEvent::capture_id>("capture_id", jr::kOptional),
      field<&JournalEvent::title>("title", jr::kOptional),
      field<&JournalEvent::bytes>("bytes", jr::kOptional),
      field<&JournalEvent::duration_secs>("duration_secs", jr::kOptional),
  };
  // ts_ms, id and event must be present; every other field may be absent.
  return jr::read_record<JournalEvent>(value, {"JournalEvent"}, kFields);
}

std::string journal_line(const JournalEvent& e) {
  // Every key is written in this fixed order, with null for an empty optional.
  return flat_compact({
      {"ts_ms", u128_text(e.ts_ms)},
      {"id", json_text(std::string_view(e.id))},
      {"event", json_text(kEventNames[static_cast<std::size_t>(e.event)])},
      {"attempt", e.attempt ? std::to_string(*e.attempt) : "null"},
      {"error", json_text(e.error)},
      {"capture_id", json_text(e.capture_id)},
      {"title", json_text(e.title)},
      {"bytes", e.bytes ? std::to_string(*e.bytes) : "null"},
      {"duration_secs", e.duration_secs ? json_float_text(*e.duration_secs) : "null"},
  });
}

void open_upload_journal(const shell::AppHandle& app) {
  auto dir = ensure_app_local_data_dir(app);
  if (!dir) {
    log::logger("dorv_desktop_lib")->error("upload journal init failed: {}", dir.error());
    return;
  }
  // Set only when the folder is available; otherwise the slot stays empty and every append is
  // skipped.
  journal_path_slot().set(*dir / "upload_journal.jsonl");
}

std::optional<fs::path> upload_journal_path() {
  if (const auto* path = journal_path_slot().get()) return *path;
  return std::nullopt;
}

void append_journal_event(const JournalEvent& event) {
  const auto* path = journal_path_slot().get();
  if (!path) return;
  if (auto status = append_line(*path, journal_line(event)); !status) {
    log::logger("dorv_desktop_lib::upload_journal")->warn("upload journal append failed: {}", status.error());
  }
}

ScopedUploadJournal::ScopedUploadJournal() : path_(journal_path_slot()) {}

Result<std::vector<JournalEvent>> read_journal(const fs::path& file, std::size_t limit) {
  auto content = read_file_text(file);
  if (!content) return Err(fmt::format("read journal: {}", content.error()));
  // A missing file (none from read_file_text) is an empty history, not an error.
  if (!*content) return std::vector<JournalEvent>{};
  const std::string& text = **content;
  // Invalid UTF-8 anywhere refuses the whole file rather than just one line.
  if (!is_valid_utf8(text)) return Err("read journal: stream did not contain valid UTF-8");

  std::vector<JournalEvent> events;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // Also accepts CRLF line ends. An empty line, a torn last line or a record missing a required
    // field fails below and is skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    auto document = parse_json_strict_wide(line);
    if (!document) continue;
    auto event = JournalEvent::from_json(*document);
    if (event) events.push_back(std::move(*event));
  }
  // Keeps the last `limit` events in file order, then reverses them: with five events and a limit
  // of 2, e4 and e5 remain and come back as e5, e4. A limit of 0 returns none.
  if (events.size() > limit) events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(limit));
  std::reverse(events.begin(), events.end());
  return events;
}

}  // namespace dorv::app
