// For command tasks that do part of their work on the blocking pool: runs `work` there and
// awaits it; if the work throws, answers `failure` formatted with the cause
// ("download task failed: {}"). As with run_blocking, name the work and the text first and
// move them in; never build them as temporaries inside the co_await expression.
#pragma once

#include <functional>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::app {

rt::Task<Result<Json>> run_pool_work(std::string failure, std::function<Result<Json>()> work);

}  // namespace dorv::app
