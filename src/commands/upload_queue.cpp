/*
 * Answers the upload queue and journal commands by calling the queue and journal functions and
 * shaping their results. Entry lists become JSON arrays through entry_json, Status results become
 * null or their error, and the purge answers what it reports removed. Of all these handlers, only
 * the pending listing registers WAV paths in the picked-paths registry, and only the attempt reset
 * emits an event.
 */
#include "commands/upload_queue.hpp"

#include "dorv/common/log.hpp"
#include "upload_journal/upload_journal.hpp"
#include "upload_queue/upload_queue.hpp"

// The front end's side of the upload queue and journal: thin wrappers over upload_queue/ and
// upload_journal/, which own the state, the files and the error texts.

namespace dorv::app::commands {

namespace {

// Keeps the queue's order, and no entries gives an empty array, not null.
Json entries_json(const std::vector<UploadEntry>& entries) {
  Json answer = Json::array();
  for (const auto& entry : entries) answer.push_back(entry_json(entry));
  return answer;
}

// An error passes through as it is; success becomes JSON null for the front end.
Result<Json> answer_null(Status status) {
  if (!status) return Err(std::move(status).error());
  return Json(nullptr);
}

}  // namespace

Result<Json> upload_queue_list(const CommandContext&) { return entries_json(upload_queue_entries()); }

Result<Json> upload_queue_list_pending(const CommandContext&, std::shared_ptr<PickedPaths> picked_paths) {
  // The queue's lock is released by now: the registry's own lock is never held with it.
  auto pending = upload_queue_pending_entries();
  // Each pending WAV path is registered so the picked-paths registry knows it. A path that cannot
  // be registered is only logged, and its entry still appears in the answer.
  for (const auto& entry : pending) {
    auto registered = pick_registry_register(*picked_paths, entry.wav_path);
    if (!registered) {
      log::logger("dorv_desktop_lib::commands::recording")
          ->warn("upload queue: cannot register {}: {}", entry.wav_path, registered.error());
    }
  }
  return entries_json(pending);
}

Result<Json> upload_queue_annotate_title(const CommandContext&, std::string id, std::string title) {
  return answer_null(annotate_upload_title(id, title));
}

Result<Json> upload_queue_mark_uploaded(const CommandContext&, std::string id, std::string capture_id) {
  return answer_null(mark_upload_uploaded(id, capture_id));
}

Result<Json> upload_queue_record_attempt(const CommandContext&, std::string id, std::string error) {
  return answer_null(record_upload_attempt(id, error));
}

Result<Json> upload_queue_remove(const CommandContext&, std::string id) {
  return answer_null(remove_upload(id));
}

Result<Json> upload_queue_reset_attempts(const CommandContext& context, std::string id) {
  DORV_TRY(reset_upload_attempts(id));
  // Reached only after a successful reset, because DORV_TRY returns the error first. The other
  // mutators here emit nothing.
  context.app->emit("upload-queue:changed", nullptr);
  return Json(nullptr);
}

Result<Json> upload_queue_purge(const CommandContext&, std::optional<std::uint64_t> retention_days) {
  // With no retention given, kDefaultRetentionDays applies.
  auto removed = purge_upload_queue(retention_days.value_or(kDefaultRetentionDays));
  if (!removed) return Err(std::move(removed).error());
  return Json(*removed);
}

Result<Json> upload_journal_list(const CommandContext&, std::optional<std::uint64_t> limit) {
  auto path = upload_journal_path();
  // A journal that was never given a path answers an error rather than an empty list.
  if (!path) return Err("upload journal not initialised");
  // With no limit, 100 events are read. The 64-bit argument is narrowed to size_t for
  // read_journal.
  auto events = read_journal(*path, static_cast<std::size_t>(limit.value_or(100)));
  if (!events) return Err(std::move(events).error());
  Json answer = Json::array();
  // Each event is written out as its journal line and parsed back, so the reply has the same
  // fields as the lines in the file.
  for (const auto& event : *events) answer.push_back(Json::parse(journal_line(event)));
  return answer;
}

}  // namespace dorv::app::commands
