/*
 * Checks that run_blocking runs work on a thread other than the awaiting coroutine's and returns
 * the work's value or exception to it, while block_on drives each task to completion. The tests
 * also check that owning captures are moved to that thread and come back intact.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/runtime.hpp"

namespace dorv::rt {
namespace {

TEST(Runtime, RunBlockingMovesWorkToThePoolAndBack) {
  auto task = []() -> Task<std::pair<bool, int>> {
    auto caller = std::this_thread::get_id();
    // The caller's id is taken before the first await, so a differing id proves the work ran
    // elsewhere.
    auto pool_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    int value = co_await run_blocking([] { return 42; });
    co_return std::pair{pool_thread != caller, value};
  };
  auto [moved, value] = block_on(task());
  EXPECT_TRUE(moved);
  EXPECT_EQ(value, 42);
}

// Captures that own memory travel to the pool and back without being freed twice.
TEST(Runtime, RunBlockingKeepsCapturesThatOwnMemoryIntact) {
  auto task = []() -> Task<std::string> {
    std::string total;
    for (int i = 0; i < 200; ++i) {
      // At i = 27, text is 100 'b' characters and vec.back() is 27, so this iteration returns that
      // text followed by "27".
      auto work = [text = std::string(100, 'a' + i % 26), vec = std::vector<int>(50, i)] {
        return text + std::to_string(vec.back());
      };
      total += co_await run_blocking(std::move(work));
    }
    co_return total;
  };
  std::string expected;
  // The expected string is built with the same formula, so any lost or corrupted capture shows as
  // a mismatch.
  for (int i = 0; i < 200; ++i) expected += std::string(100, 'a' + i % 26) + std::to_string(i);
  EXPECT_EQ(block_on(task()), expected);
}

TEST(Runtime, ExceptionsFromBlockingWorkReachTheCaller) {
  auto task = []() -> Task<std::string> {
    try {
      // The explicit int return gives the lambda a result type even though its body only throws.
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(block_on(task()), "boom");
}

TEST(Runtime, BlockingWorkMayCaptureOwningValues) {
  // Captures with destructors (strings, unique pointers) must be moved and destroyed once.
  auto task = []() -> Task<std::string> {
    std::string text(64, 'a');
    auto owned = std::make_unique<int>(7);
    auto work = [text, owned = std::move(owned)] { return text + std::to_string(*owned); };
    co_return co_await run_blocking(std::move(work));
  };
  // Running the task 50 times repeats the move and destruction of the unique_ptr capture.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(block_on(task()), std::string(64, 'a') + "7");
}

}  // namespace
}  // namespace dorv::rt
