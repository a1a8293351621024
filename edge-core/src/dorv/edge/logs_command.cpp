/*
 * Runs the edge-log read on the blocking pool and turns any exception it throws into an Err
 * prefixed "logs task: ".
 */
#include "dorv/edge/logs_command.hpp"

#include <exception>

#include "dorv/edge/logs.hpp"

namespace dorv::edge {

rt::Task<Result<Json>> edge_logs_task(std::filesystem::path data_dir, std::uint64_t limit,
                                      std::optional<std::string> kind) {
  // The lambda owns moved copies of the arguments, so the blocking work does not refer back into
  // this coroutine's frame.
  auto read = [data_dir = std::move(data_dir), limit, kind = std::move(kind)] {
    return edge_logs(data_dir, limit, kind);
  };
  Json records;
  std::string failure;
  try {
    records = co_await rt::run_blocking(std::move(read));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!failure.empty()) co_return Err("logs task: " + failure);
  co_return records;
}

}  // namespace dorv::edge
