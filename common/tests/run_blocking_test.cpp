#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "dorv/common/runtime.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::rt {
namespace {

// Work that owns heap state (a std::function holding strings and a shared_ptr) must be moved
// to the pool and destroyed exactly once, however many calls run at once.
TEST(RunBlocking, WorkOwningHeapStateIsDestroyedOnce) {
  auto witness = std::make_shared<int>(7);
  {
    auto task = [witness]() -> Task<std::size_t> {
      std::size_t total = 0;
      for (int i = 0; i < 200; ++i) {
        std::function<std::string()> work = [text = std::string(100, 'x'), witness, i] {
          return text + std::to_string(*witness + i);
        };
        total += (co_await run_blocking(std::move(work))).size();
      }
      co_return total;
    };
    std::vector<std::future<std::size_t>> runs;
    for (int i = 0; i < 8; ++i) runs.push_back(asio::co_spawn(io(), task(), asio::use_future));
    for (auto& run : runs) EXPECT_GT(run.get(), 0u);
  }
  // The futures are set before the runtime threads finish tearing the task frames down.
  EXPECT_TRUE(::dorv::testing::eventually([&] { return witness.use_count() == 1; }, ::dorv::testing::kEventuallyLimit,
                                          std::chrono::milliseconds(10)))
      << witness.use_count();
}

}  // namespace
}  // namespace dorv::rt
