/*
 * Holds the process-wide upload queue: a manifest of entries kept in memory and mirrored to
 * "upload_queue.json" after every change. `load_upload_queue` must run first: it reads the file,
 * publishes the shared state and purges old uploads. Until then every command answers
 * "upload_queue not initialised" and the listings answer empty. Each command takes the state's
 * mutex, changes the entries, appends its journal event under that same lock and rewrites the
 * whole manifest atomically before releasing it. The id-addressed commands share `change_entry`,
 * each passing a capture-free lambda that edits the found entry and picks its journal event.
 */
#include "upload_queue/upload_queue.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/common/set_once.hpp"
#include "dorv/edge/fs/atomic_write.hpp"
#include "lib/setup.hpp"
#include "upload_journal/upload_journal.hpp"

namespace dorv::app {

namespace fs = std::filesystem;

// The mutex guards manifest; path is fixed before the state is published and is read without the
// lock.
struct UploadQueueState {
  fs::path path;
  std::mutex mutex;
  Manifest manifest;
};

namespace {

using Queue = UploadQueueState;

constexpr Millis kMillisPerDay = 86'400'000;

SetOnce<std::shared_ptr<Queue>>& queue_slot() {
  static SetOnce<std::shared_ptr<Queue>> slot;
  return slot;
}

// nullptr until load_upload_queue has set the slot; callers turn that into kNotInitialised or an
// empty list.
Queue* queue() {
  const auto* slot = queue_slot().get();
  return slot ? slot->get() : nullptr;
}

const char* const kNotInitialised = "upload_queue not initialised";

std::shared_ptr<spdlog::logger> queue_log() { return log::logger("dorv_desktop_lib::upload_queue"); }

// A missing or undeletable file is ignored; the entry leaves the queue either way.
void delete_quietly(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The change of one id-addressed command on the found entry (its index in the queue);
// answers the journal event to append, if any.
using Change = std::optional<JournalEvent> (*)(std::vector<UploadEntry>& entries, std::size_t index,
                                               const std::string& argument);

// Only the first entry with a matching id is changed. An id not in the queue changes nothing, but
// the manifest is still rewritten and the write's status returned.
Status change_entry(const std::string& id, const std::string& argument, Change change) {
  Queue* q = queue();
  if (!q) return Err(kNotInitialised);
  std::lock_guard lock(q->mutex);
  auto& entries = q->manifest.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id != id) continue;
    // The journal line is written before the manifest and under the queue lock, so this process's
    // lines never interleave.
    if (auto event = change(entries, i, argument)) append_journal_event(*event);
    break;
  }
  return write_queue_manifest(q->path, q->manifest);
}

}  // namespace

Status write_queue_manifest(const fs::path& path, const Manifest& manifest) {
  // Each text names the step that failed, with the cause formatted into `{}`.
  static constexpr edge::AtomicWriteSteps kSteps{"write manifest: {}", "sync manifest: {}",
                                                 "commit manifest: {}"};
  return edge::write_file_atomically(path, manifest_text(manifest), kSteps);
}

void load_upload_queue(const shell::AppHandle& app) {
  auto dir = ensure_app_local_data_dir(app);
  if (!dir) {
    log::logger("dorv_desktop_lib")->error("upload queue init failed: {}", dir.error());
    return;
  }
  auto state = std::make_shared<Queue>();
  state->path = *dir / "upload_queue.json";

  // A file that exists but cannot be read or parsed is moved aside, never overwritten: the
  // next write would otherwise lose every entry it holds.
  std::optional<std::string> failure;
  // A missing file leaves text empty: that is no failure, the queue starts empty and nothing is
  // moved aside.
  auto text = read_file_text(state->path);
  if (!text) {
    failure = fmt::format("read manifest: {}", text.error());
  } else if (*text) {
    auto manifest = parse_manifest(**text);
    if (manifest) {
      state->manifest = std::move(*manifest);
    } else {
      failure = std::move(manifest).error();
    }
  }
  if (failure) {
    queue_log()->warn("upload_queue: manifest parse failed ({}); starting fresh", *failure);
    fs::path aside = state->path;
    // replace_extension swaps ".json" for the suffix, e.g. upload_queue.json becomes
    // upload_queue.corrupt-1234 with the current milliseconds. A failed rename is ignored and the
    // queue still starts empty.
    aside.replace_extension("corrupt-" + u128_text(now_millis()));
    std::error_code ignored;
    fs::rename(state->path, aside, ignored);
  }
  // Published before the purge, which reaches the state through queue() and would otherwise fail
  // as not initialised.
  queue_slot().set(std::move(state));

  if (auto purged = purge_upload_queue(kDefaultRetentionDays); !purged) {
    log::logger("dorv_desktop_lib")->warn("upload queue purge failed: {}", purged.error());
  }
}

Status enqueue_upload(UploadEntry entry) {
  Queue* q = queue();
  if (!q) return Err(kNotInitialised);
  std::lock_guard lock(q->mutex);
  // Journaled before the manifest changes. A repeated id replaces the old entry in its position
  // rather than adding a second one.
  append_journal_event(JournalEvent::from_entry(JournalEventKind::Enqueued, entry));
  auto& entries = q->manifest.entries;
  auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == entry.id; });
  if (same != entries.end()) {
    *same = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
  return write_queue_manifest(q->path, q->manifest);
}

std::vector<UploadEntry> upload_queue_entries() {
  Queue* q = queue();
  if (!q) return {};
  std::lock_guard lock(q->mutex);
  // Returns a copy taken under the lock, so the caller's list cannot change while another thread
  // edits the queue.
  return q->manifest.entries;
}

std::vector<UploadEntry> upload_queue_pending_entries() {
  Queue* q = queue();
  if (!q) return {};
  std::vector<UploadEntry> pending;
  std::lock_guard lock(q->mutex);
  for (const auto& entry : q->manifest.entries) {
    if (entry.status == UploadStatus::Pending) pending.push_back(entry);
  }
  return pending;
}

Status annotate_upload_title(const std::string& id, const std::string& title) {
  return change_entry(id, title, [](std::vector<UploadEntry>& entries, std::size_t i, const std::string& text) {
    entries[i].explicit_title = text;
    return std::optional<JournalEvent>{};
  });
}

Status mark_upload_uploaded(const std::string& id, const std::string& capture_id) {
  return change_entry(id, capture_id, [](std::vector<UploadEntry>& entries, std::size_t i, const std::string& capture) {
    auto& entry = entries[i];
    entry.status = UploadStatus::Uploaded;
    entry.uploaded_capture_id = capture;
    entry.uploaded_at_ms = now_millis();
    // Any earlier failure text is cleared once uploaded; attempts and last_attempt_at_ms keep
    // their values.
    entry.last_error.reset();
    auto event = JournalEvent::from_entry(JournalEventKind::Uploaded, entry);
    event.capture_id = capture;
    return std::optional<JournalEvent>(std::move(event));
  });
}

Status record_upload_attempt(const std::string& id, const std::string& error) {
  return change_entry(id, error, [](std::vector<UploadEntry>& entries, std::size_t i, const std::string& text) {
    auto& entry = entries[i];
    ++entry.attempts;
    entry.last_error = text;
    entry.last_attempt_at_ms = now_millis();
    auto event = JournalEvent::from_entry(JournalEventKind::AttemptFailed, entry);
    // attempt carries the count after the increment: an entry at 2 attempts journals attempt 3.
    event.attempt = entry.attempts;
    event.error = text;
    return std::optional<JournalEvent>(std::move(event));
  });
}

Status remove_upload(const std::string& id) {
  return change_entry(id, {}, [](std::vector<UploadEntry>& entries, std::size_t i, const std::string&) {
    // Moved out before the erase so the wav path and the event's fields are still available after
    // the entry leaves the queue.
    UploadEntry entry = std::move(entries[i]);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    delete_quietly(entry.wav_path);
    return std::optional<JournalEvent>(JournalEvent::from_entry(JournalEventKind::Removed, entry));
  });
}

Status reset_upload_attempts(const std::string& id) {
  return change_entry(id, {}, [](std::vector<UploadEntry>& entries, std::size_t i, const std::string&) {
    auto& entry = entries[i];
    entry.attempts = 0;
    entry.last_error.reset();
    entry.last_attempt_at_ms.reset();
    return std::optional<JournalEvent>(JournalEvent::from_entry(JournalEventKind::ManualRetry, entry));
  });
}

ScopedUploadQueue::ScopedUploadQueue() : queue_(queue_slot()) {}

Result<std::vector<std::string>> purge_upload_queue(std::uint64_t days) {
  const Millis now = now_millis();
  // Example: 30 days gives a span of 2,592,000,000 ms. A span larger than now sets the cutoff to
  // 0, so no entry is old enough to go.
  const Millis span = static_cast<Millis>(days) * kMillisPerDay;  // at most 2^91: no overflow
  const Millis cutoff = span > now ? 0 : now - span;
  Queue* q = queue();
  if (!q) return Err(kNotInitialised);
  std::vector<std::string> removed;
  std::lock_guard lock(q->mutex);
  auto& entries = q->manifest.entries;
  std::erase_if(entries, [&](const UploadEntry& entry) {
    // Only uploaded entries whose upload time lies strictly before the cutoff are removed; pending
    // entries stay whatever their age.
    const bool old = entry.status == UploadStatus::Uploaded && entry.uploaded_at_ms &&
                     *entry.uploaded_at_ms < cutoff;
    if (old) {
      delete_quietly(entry.wav_path);
      removed.push_back(entry.id);
    }
    return old;
  });
  // The manifest is rewritten even when nothing was removed; a write failure answers its error
  // instead of the removed ids.
  DORV_TRY(write_queue_manifest(q->path, q->manifest));
  return removed;
}

}  // namespace dorv::app
