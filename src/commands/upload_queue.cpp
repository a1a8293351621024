#include "commands/upload_queue.hpp"

// Stubs until the subsystem lands: each answers "{command}: not available in this build".

namespace dorv::app::commands {

Result<Json> upload_queue_list(const CommandContext& context) { return not_available(context); }
Result<Json> upload_queue_list_pending(const CommandContext& context,
                                       std::shared_ptr<PickedPaths> picked_paths) {
  return not_available(context);
}
Result<Json> upload_queue_annotate_title(const CommandContext& context, std::string id,
                                         std::string title) {
  return not_available(context);
}
Result<Json> upload_queue_mark_uploaded(const CommandContext& context, std::string id,
                                        std::string capture_id) {
  return not_available(context);
}
Result<Json> upload_queue_record_attempt(const CommandContext& context, std::string id,
                                         std::string error) {
  return not_available(context);
}
Result<Json> upload_queue_remove(const CommandContext& context, std::string id) {
  return not_available(context);
}
Result<Json> upload_queue_reset_attempts(const CommandContext& context, std::string id) {
  return not_available(context);
}
Result<Json> upload_queue_purge(const CommandContext& context,
                                std::optional<std::uint64_t> retention_days) {
  return not_available(context);
}
Result<Json> upload_journal_list(const CommandContext& context,
                                 std::optional<std::uint64_t> limit) {
  return not_available(context);
}

}  // namespace dorv::app::commands
