// The upload journal: an append-only history of queued recordings, one compact JSON line per
// event in "upload_journal.jsonl" in the application's local data folder.
//
// The upload queue appends while it holds its own lock, so lines of this process never
// interleave; the list reads without that lock and skips a line caught half-written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/set_once.hpp"
#include "dorv/shell/app.hpp"
#include "upload_queue/upload_entry.hpp"

namespace dorv::app {

enum class JournalEventKind { Enqueued, AttemptFailed, Uploaded, ManualRetry, Removed };

Status read(const Json& value, JournalEventKind& out);

struct JournalEvent {
  Millis ts_ms = 0;
  std::string id;
  JournalEventKind event = JournalEventKind::Enqueued;
  std::optional<std::uint32_t> attempt;
  std::optional<std::string> error;
  std::optional<std::string> capture_id;
  std::optional<std::string> title;
  std::optional<std::uint64_t> bytes;
  std::optional<double> duration_secs;  // none when not a finite number

  // The event of `kind` for `entry` now: id, title (explicit, else detected), bytes, duration.
  static JournalEvent from_entry(JournalEventKind kind, const UploadEntry& entry);
  static Result<JournalEvent> from_json(const Json& value);
};

// The line's text without its line feed.
std::string journal_line(const JournalEvent& event);

// Resolves and creates the local data folder and sets the journal's path once; a failure is
// logged ("upload journal init failed: {}") and leaves appends dropped.
void open_upload_journal(const shell::AppHandle& app);

// The journal path, once set.
std::optional<std::filesystem::path> upload_journal_path();

// Appends one line (a no-op before the path is set); failures are logged as warnings.
void append_journal_event(const JournalEvent& event);

// For tests only: the journal as it stands before setup (no path, appends dropped) for one
// scope, so each test of a program that runs many opens a file of its own; the path found
// before is put back when the scope ends. One scope at a time.
class ScopedUploadJournal {
 public:
  ScopedUploadJournal();

 private:
  SetOnce<std::filesystem::path>::EmptiedForTesting path_;
};

// The events of `file`, newest first, at most `limit`; damaged lines are skipped.
// A missing file answers none; "read journal: {}" otherwise.
Result<std::vector<JournalEvent>> read_journal(const std::filesystem::path& file, std::size_t limit);

}  // namespace dorv::app
