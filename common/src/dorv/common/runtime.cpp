#include "dorv/common/runtime.hpp"
#include "dorv/common/long_wait_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <mutex>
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

namespace {

// A pool's size, settable until the pool is made.
struct PoolSize {
  explicit PoolSize(unsigned count) : threads(count) {}
  std::mutex mutex;
  unsigned threads;
  bool made = false;
  bool set(unsigned count) {
    std::lock_guard lock(mutex);
    if (made || count == 0) return false;
    threads = count;
    return true;
  }
  unsigned take() {
    std::lock_guard lock(mutex);
    made = true;
    return threads;
  }
};

PoolSize& blocking_size() {
  static auto* size = new PoolSize(std::max(4u, std::thread::hardware_concurrency() * 2));
  return *size;
}

// Long waits are few at a time in practice (one inference slot, a few downloads, a few
// streams), but each may hold its thread for minutes.
PoolSize& long_wait_size() {
  static auto* size = new PoolSize(16);
  return *size;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(blocking_size().take());
  return *pool;
}

asio::thread_pool& long_wait_pool() {
  static auto* pool = new asio::thread_pool(long_wait_size().take());
  return *pool;
}

bool set_blocking_pool_threads(unsigned threads) { return blocking_size().set(threads); }
bool set_long_wait_pool_threads(unsigned threads) { return long_wait_size().set(threads); }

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
