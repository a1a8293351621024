// The one result type of the program: a value or the error text a user sees.
//
// Errors are values (no exception crosses a module boundary). `Result<T>` carries a
// human-readable message; modules that name distinct outcomes use `std::expected<T, Enum>`.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace dorv {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

// Builds the error side of a Result: `return Err(fmt::format("open_path: {}: {}", p, e));`
inline std::unexpected<std::string> Err(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace dorv

// DORV_TRY(expr): evaluates a Result; on error returns that error from the enclosing
// function (which must return some Result), else yields the value.
#define DORV_TRY(...)                                                   \
  ({                                                                    \
    auto&& dorv_try_result_ = (__VA_ARGS__);                            \
    if (!dorv_try_result_) return ::dorv::Err(std::move(dorv_try_result_).error()); \
    std::move(dorv_try_result_).value();                                \
  })
