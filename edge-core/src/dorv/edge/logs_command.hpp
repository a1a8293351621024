// The front-end command `edge_logs` (class "async, pool"): the newest edge-log records, for
// the activity view.
//
// The dispatcher reads the arguments in the order `limit` (u64, required) then `kind`
// (string?), resolves the local data folder (failing with "resolve app data dir: {}"), and
// awaits this task, whose only error is "logs task: {}" when the blocking read fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::edge {

// Runs edge_logs (logs.hpp) on the blocking pool: a JSON array of the records, oldest first.
rt::Task<Result<Json>> edge_logs_task(std::filesystem::path data_dir, std::uint64_t limit,
                                      std::optional<std::string> kind);

}  // namespace dorv::edge
