// For command tasks that do part of their work on the blocking pool: runs `work` there and
// awaits it; if the work throws, answers `failure` formatted with the cause
// ("download task failed: {}").
#pragma once

#include <functional>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::app {

rt::Task<Result<Json>> run_pool_work(std::string failure, std::function<Result<Json>()> work);

}  // namespace dorv::app
