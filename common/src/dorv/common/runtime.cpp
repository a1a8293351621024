#include "dorv/common/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include "dorv/common/log.hpp"

namespace dorv::rt {
namespace {

struct Runtime {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::vector<std::thread> workers;

  Runtime() {
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < count; ++i) {
      workers.emplace_back([this] { context.run(); });
      workers.back().detach();  // the runtime lives as long as the process
    }
  }
};

}  // namespace

asio::io_context& io() {
  static auto* runtime = new Runtime;  // never destroyed: tasks may run during exit
  return runtime->context;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency() * 2));
  return *pool;
}

void report_task_exception(std::string_view what, std::exception_ptr error) {
  static auto log = log::logger("dorv_common::runtime");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log->error("{} failed: {}", what, e.what());
  } catch (...) {
    log->error("{} failed", what);
  }
}

}  // namespace dorv::rt
