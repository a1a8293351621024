#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "dorv/common/runtime.hpp"

namespace dorv::rt {
namespace {

TEST(Runtime, RunBlockingMovesWorkToThePoolAndBack) {
  auto task = []() -> Task<std::pair<bool, int>> {
    auto caller = std::this_thread::get_id();
    auto pool_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    int value = co_await run_blocking([] { return 42; });
    co_return std::pair{pool_thread != caller, value};
  };
  auto [moved, value] = block_on(task());
  EXPECT_TRUE(moved);
  EXPECT_EQ(value, 42);
}

TEST(Runtime, ExceptionsFromBlockingWorkReachTheCaller) {
  auto task = []() -> Task<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(block_on(task()), "boom");
}

}  // namespace
}  // namespace dorv::rt
