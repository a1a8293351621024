// Upload queue and upload journal commands.
//
// Handlers of the dispatcher's table (lib/command_table.cpp): each takes the call's context and
// its arguments, already read, in the order the front end's contract lists them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brand/picked_paths.hpp"
#include "commands/context.hpp"
#include "dorv/common/json_read.hpp"

namespace dorv::app::commands {

Result<Json> upload_queue_list(const CommandContext& context);
Result<Json> upload_queue_list_pending(const CommandContext& context,
                                       std::shared_ptr<PickedPaths> picked_paths);
Result<Json> upload_queue_annotate_title(const CommandContext& context, std::string id,
                                         std::string title);
Result<Json> upload_queue_mark_uploaded(const CommandContext& context, std::string id,
                                        std::string capture_id);
Result<Json> upload_queue_record_attempt(const CommandContext& context, std::string id,
                                         std::string error);
Result<Json> upload_queue_remove(const CommandContext& context, std::string id);
Result<Json> upload_queue_reset_attempts(const CommandContext& context, std::string id);
Result<Json> upload_queue_purge(const CommandContext& context,
                                std::optional<std::uint64_t> retention_days);
Result<Json> upload_journal_list(const CommandContext& context, std::optional<std::uint64_t> limit);

}  // namespace dorv::app::commands
