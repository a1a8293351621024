// The registry cache's timing on an injected clock: an hour for a list, five minutes for an
// error, a clock that went back, one fetch for concurrent callers, and a failed fetch that
// does not lock the cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dorv/edge/acp/catalog/registry.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::acp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Harness {
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::atomic<int> fetches{0};
  std::vector<Result<AgentList>> answers;  // one per fetch, the last repeated

  RegistryCache cache{[this]() -> Result<AgentList> {
                        const int n = fetches++;
                        return answers[std::min<std::size_t>(static_cast<std::size_t>(n), answers.size() - 1)];
                      },
                      [this] { return now; }};
};

AgentList list_named(const std::string& name) { return AgentList{Agent{.id = "a", .name = name}}; }

TEST(AcpRegistryCache, ListServedForAnHour) {
  Harness h;
  h.answers = {list_named("first"), list_named("second")};
  const auto start = h.now;
  EXPECT_EQ(h.cache.get()->front().name, "first");
  h.now = start + 3599999ms;
  EXPECT_EQ(h.cache.get()->front().name, "first");
  EXPECT_EQ(h.fetches, 1);
  h.now = start + 3600s;
  EXPECT_EQ(h.cache.get()->front().name, "second");
  EXPECT_EQ(h.fetches, 2);
  // The new slot's hour counts from the call that filled it.
  h.now = start + 3600s + 3599s;
  EXPECT_EQ(h.cache.get()->front().name, "second");
  EXPECT_EQ(h.fetches, 2);
}

TEST(AcpRegistryCache, ErrorServedForFiveMinutes) {
  Harness h;
  h.answers = {Err("the ACP registry answered 404"), list_named("later")};
  const auto start = h.now;
  EXPECT_EQ(h.cache.get().error(), "the ACP registry answered 404");
  h.now = start + 299999ms;
  EXPECT_EQ(h.cache.get().error(), "the ACP registry answered 404");
  EXPECT_EQ(h.fetches, 1);
  h.now = start + 300s;
  EXPECT_EQ(h.cache.get()->front().name, "later");
  EXPECT_EQ(h.fetches, 2);
}

TEST(AcpRegistryCache, ClockEarlierThanTheSlotCountsAsFresh) {
  Harness h;
  h.answers = {list_named("first"), list_named("second")};
  const auto start = h.now;
  ASSERT_TRUE(h.cache.get());
  h.now = start - 10h;
  EXPECT_EQ(h.cache.get()->front().name, "first");
  EXPECT_EQ(h.fetches, 1);
}

TEST(AcpRegistryCache, CopiesAreTheCallers) {
  Harness h;
  h.answers = {list_named("first")};
  auto mine = h.cache.get();
  mine->front().name = "changed";
  EXPECT_EQ(h.cache.get()->front().name, "first");
}

TEST(AcpRegistryCache, ConcurrentCallersShareOneFetch) {
  constexpr int kCallers = 8;
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;  // callers that read the clock, which each does as it enters
  std::atomic<int> fetches{0};
  RegistryCache cache(
      [&]() -> Result<AgentList> {
        ++fetches;
        // The fetch runs until every caller has arrived (the bound only keeps a broken cache
        // from hanging the test).
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 120s, [&] { return arrived == kCallers; });
        return list_named("shared");
      },
      [&] {
        std::lock_guard lock(mutex);
        ++arrived;
        changed.notify_all();
        return Clock::now();
      });
  std::atomic<int> served{0};
  {
    std::vector<std::jthread> threads;  // joined at the end of the block, however it ends
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&] {
        if (auto agents = cache.get(); agents && agents->front().name == "shared") ++served;
      });
    }
  }
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(served, kCallers);
}

TEST(AcpRegistryCache, AFetchThatThrowsDoesNotLockOthersOut) {
  int calls = 0;
  RegistryCache cache([&]() -> Result<AgentList> {
    if (++calls == 1) throw std::runtime_error("fetch blew up");
    return list_named("after");
  });
  EXPECT_THROW((void)cache.get(), std::runtime_error);
  auto agents = cache.get();  // would dead-lock if the mutex were still held
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->front().name, "after");
}

}  // namespace
}  // namespace dorv::edge::acp
