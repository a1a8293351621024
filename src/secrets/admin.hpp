// The owner task of the secret administration's transactional commands.
//
// A command hands its blocking work to a task of its own and only waits for it: ending the
// command (the page gone, the call dropped) stops the waiting, never the work. The task runs
// the work on the blocking pool, then the catalog activation whatever the work's outcome, and
// settles: the work's error first, else the activation's error (the change is stored all the
// same), else the work's reply.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::app {

inline constexpr std::string_view kTransactionOwnerFailed = "native secret transaction owner failed";
inline constexpr std::string_view kTransactionTaskFailed = "native secret transaction task failed";
inline constexpr std::string_view kActivationTaskFailed = "secret catalog activation task failed";

using SecretWork = std::move_only_function<Result<Json>()>;
using SecretActivation = std::function<rt::Task<Status>(std::filesystem::path)>;

// The default activation is the edge's `catalog_activation`.
rt::Task<Result<Json>> run_secret_transaction(std::filesystem::path directory, SecretWork work,
                                              SecretActivation activation = {});

// `secrets_set_catalog`'s body: swap the flag, run the activation in a task of its own.
rt::Task<Result<Json>> set_secret_catalog_enabled(std::filesystem::path directory, bool enabled);

}  // namespace dorv::app
