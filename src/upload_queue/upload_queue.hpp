// The upload queue: finished recordings waiting for the front end to upload them, held in
// memory behind one lock and mirrored after every change to "upload_queue.json" in the local
// data folder.
//
// Process-wide and set once by `load_upload_queue`; before that every change fails with
// "upload_queue not initialised" and the lists answer nothing. The manifest write and the
// journal append happen under the lock, so file and journal see changes in the order they
// were made. Critical sections only copy and move values and do file I/O that answers errors
// as values, so nothing unwinds through the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/common/set_once.hpp"
#include "dorv/shell/app.hpp"
#include "upload_queue/upload_entry.hpp"

namespace dorv::app {

// Resolves and creates the local data folder, reads the manifest (an unparsable or unreadable
// one is moved aside as "upload_queue.corrupt-{ms}"), stores the queue and purges it with the
// default retention. Failures are logged.
void load_upload_queue(const shell::AppHandle& app);

// Writes `manifest` to `path` atomically (temporary "upload_queue.tmp", file and folder
// flushed). Errors: "write manifest: {}", "sync manifest: {}", "commit manifest: {}".
Status write_queue_manifest(const std::filesystem::path& path, const Manifest& manifest);

// Journals "enqueued" and puts `entry` in place of one with its id, or at the end.
Status enqueue_upload(UploadEntry entry);

// Copies of the entries (all, or the pending ones) in queue order; none before the load.
std::vector<UploadEntry> upload_queue_entries();
std::vector<UploadEntry> upload_queue_pending_entries();

// The id-addressed changes. An unknown id changes nothing and journals nothing, but the
// manifest is still rewritten and the call succeeds.
Status annotate_upload_title(const std::string& id, const std::string& title);
Status mark_upload_uploaded(const std::string& id, const std::string& capture_id);
Status record_upload_attempt(const std::string& id, const std::string& error);
Status remove_upload(const std::string& id);  // also deletes the WAV file (failure ignored)
Status reset_upload_attempts(const std::string& id);

// Removes uploaded entries whose uploaded_at_ms lies strictly before now - days, deleting
// their WAV files; answers their ids in queue order.
Result<std::vector<std::string>> purge_upload_queue(std::uint64_t days);

inline constexpr std::uint64_t kDefaultRetentionDays = 7;

struct UploadQueueState;

// For tests only: the queue as it stands before setup (not loaded: changes refused, lists
// empty) for one scope, so each test of a program that runs many loads a folder of its own;
// the queue found before is put back when the scope ends. One scope at a time.
class ScopedUploadQueue {
 public:
  ScopedUploadQueue();

 private:
  SetOnce<std::shared_ptr<UploadQueueState>>::EmptiedForTesting queue_;
};

}  // namespace dorv::app
