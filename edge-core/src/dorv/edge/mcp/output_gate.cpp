/*
 * Hands out local-operation permits without waiting, through a compare-and-swap loop on the free
 * count, keeps the process's one permit pool, and logs an operation that threw.
 */
#include "dorv/edge/mcp/output_gate.hpp"

#include "dorv/common/log.hpp"

namespace dorv::edge::mcp {

std::optional<LocalOperationPermits::Permit> LocalOperationPermits::try_acquire() {
  std::size_t available = available_.load();
  while (available > 0) {
    // A failed exchange reloads `available`, so the loop retries with the fresh count and stops
    // once it reads zero.
    if (available_.compare_exchange_weak(available, available - 1)) return Permit(this);
  }
  return std::nullopt;
}

LocalOperationPermits& local_operation_permits() {
  static auto* permits = new LocalOperationPermits(kLocalOperationPermits);  // lives until exit
  return *permits;
}

namespace detail {

void report_operation_failure(std::exception_ptr error) {
  static auto logger = log::logger("dorv_edge_core::mcp");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logger->error("mcp: local operation failed: {}", e.what());
  } catch (...) {
    logger->error("mcp: local operation failed");
  }
}

}  // namespace detail
}  // namespace dorv::edge::mcp
