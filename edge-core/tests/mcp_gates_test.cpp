// The gates in front of local MCP operations: `ToolGate` (readers never wait and are refused
// while a writer holds or waits), the output gate's permits with their life inside the
// operation's own task, and the refusal of secret references in ordinary arguments.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <thread>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/race.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/edge/mcp/output_gate.hpp"
#include "dorv/edge/mcp/secret_refusal.hpp"
#include "dorv/edge/mcp/tool_gate.hpp"

namespace dorv::edge::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::dorv::testing::eventually;
using ::dorv::testing::kEventuallyLimit;

rt::Task<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Takes the write side of `gate`, says so, and keeps it until `release` is set.
rt::Task<void> hold_write(ToolGate& gate, std::promise<void>& acquired, rt::AsyncEvent& release) {
  auto hold = co_await gate.write();
  acquired.set_value();
  co_await release.wait();
}

bool ready(std::future<void>& f, std::chrono::milliseconds wait = 0ms) {
  return f.wait_for(wait) == std::future_status::ready;
}

TEST(ToolGate, ReadersAreRefusedWhileAWriterHoldsOrWaits) {
  ToolGate gate;
  auto first = gate.try_read();
  auto second = gate.try_read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(gate.readers(), 2u);

  std::promise<void> acquired;
  auto acquired_future = acquired.get_future();
  rt::AsyncEvent release;
  auto writer = asio::co_spawn(rt::io(), hold_write(gate, acquired, release), asio::use_future);

  // The writer waits for both readers (the gate hands itself over in the release that lets it
  // in, so a writer still counted as waiting has not been let in); meanwhile no new reader
  // gets in.
  EXPECT_TRUE(eventually([&] { return gate.writers_waiting() == 1; })) << "the writer never waited";
  EXPECT_FALSE(ready(acquired_future));
  EXPECT_TRUE(gate.write_held_or_wanted());
  EXPECT_FALSE(gate.try_read());
  first.reset();
  EXPECT_EQ(gate.writers_waiting(), 1u) << "let in with a reader still holding";
  EXPECT_FALSE(ready(acquired_future));
  second.reset();
  EXPECT_EQ(gate.writers_waiting(), 0u);
  EXPECT_TRUE(ready(acquired_future, kEventuallyLimit));
  EXPECT_FALSE(gate.try_read());
  EXPECT_FALSE(gate.try_write());

  release.set();
  writer.get();
  EXPECT_FALSE(gate.write_held_or_wanted());
  EXPECT_TRUE(gate.try_read());
}

TEST(ToolGate, ACancelledWaitingWriterLetsReadersInAgain) {
  ToolGate gate;
  auto reader = gate.try_read();
  ASSERT_TRUE(reader);
  // The writer gives up after 100 ms, still waiting for the reader.
  auto attempt = [&gate]() -> rt::Task<bool> {
    auto give_up = []() -> rt::Task<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    auto first = co_await rt::race(gate.write(), give_up());
    co_return first.index() == 0;
  };
  EXPECT_FALSE(rt::block_on(attempt()));
  EXPECT_FALSE(gate.write_held_or_wanted());
  EXPECT_TRUE(gate.try_read());
  reader.reset();
  EXPECT_TRUE(gate.try_write());
}

TEST(ToolGate, WritersTakeTurnsInTheOrderTheyAsked) {
  ToolGate gate;
  auto reader = gate.try_read();
  std::vector<int> order;
  std::mutex order_mutex;
  auto writer = [&](int n) -> rt::Task<void> {
    auto hold = co_await gate.write();
    {
      std::lock_guard lock(order_mutex);
      order.push_back(n);
    }
    co_await sleep_for(20ms);
  };
  // Each writer is parked before the next one asks, so the order they asked in is known.
  auto parked = [&gate](std::size_t count) {
    return eventually([&] { return gate.writers_waiting() >= count; }) && gate.writers_waiting() == count;
  };
  auto a = asio::co_spawn(rt::io(), writer(1), asio::use_future);
  EXPECT_TRUE(parked(1));
  auto b = asio::co_spawn(rt::io(), writer(2), asio::use_future);
  EXPECT_TRUE(parked(2));
  reader.reset();
  a.get();
  b.get();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(gate.write_held_or_wanted());
}

TEST(ToolGate, AcquireToolGateRefusesWithItsText) {
  auto writer = tool_gate().try_write();
  ASSERT_TRUE(writer);
  auto refused = acquire_tool_gate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a protected browser session is active");
  writer->release();
  EXPECT_TRUE(acquire_tool_gate());
}

rt::Task<int> answer_after(std::chrono::milliseconds wait, int value) {
  co_await sleep_for(wait);
  co_return value;
}

rt::Task<int> throw_after(std::chrono::milliseconds wait) {
  co_await sleep_for(wait);
  throw std::runtime_error("operation broke");
}

TEST(OutputGate, PermitsAndTheGateHoldLiveExactlyAsLongAsTheOperation) {
  auto& permits = local_operation_permits();
  ASSERT_EQ(permits.available(), 32u);
  auto op = answer_after(0ms, 7);
  auto answered = rt::block_on(run_local_mcp_operation(std::move(op)));
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 7);
  EXPECT_EQ(permits.available(), 32u);
  EXPECT_EQ(tool_gate().readers(), 0u);

  // A caller that goes away once its operation runs leaves it running with the permit and the
  // hold; the operation ends when the test lets it.
  auto started = std::make_shared<rt::AsyncEvent>();
  auto finish = std::make_shared<rt::AsyncEvent>();
  auto answer_when_told = [](std::shared_ptr<rt::AsyncEvent> started,
                             std::shared_ptr<rt::AsyncEvent> finish) -> rt::Task<int> {
    started->set();
    co_await finish->wait();
    co_return 1;
  };
  auto abandoned = [&]() -> rt::Task<bool> {
    auto first = co_await rt::race(run_local_mcp_operation(answer_when_told(started, finish)), started->wait());
    co_return first.index() == 1;
  };
  EXPECT_TRUE(rt::block_on(abandoned()));
  EXPECT_EQ(permits.available(), 31u);
  EXPECT_EQ(tool_gate().readers(), 1u);
  finish->set();
  EXPECT_TRUE(eventually([&] { return permits.available() == 32u && tool_gate().readers() == 0u; }))
      << permits.available() << " permits, " << tool_gate().readers() << " readers";
}

TEST(OutputGate, RefusalsAndALostOperation) {
  auto& permits = local_operation_permits();
  {
    std::vector<LocalOperationPermits::Permit> taken;
    while (auto permit = permits.try_acquire()) taken.push_back(std::move(*permit));
    EXPECT_EQ(taken.size(), 32u);
    auto op = answer_after(0ms, 1);
    EXPECT_EQ(rt::block_on(run_local_mcp_operation(std::move(op))).error(), "too many active local MCP operations");
  }
  {
    auto writer = tool_gate().try_write();
    ASSERT_TRUE(writer);
    auto op = answer_after(0ms, 1);
    EXPECT_EQ(rt::block_on(run_local_mcp_operation(std::move(op))).error(), "a protected browser session is active");
    EXPECT_EQ(permits.available(), 32u);  // given back
  }
  auto broken = throw_after(10ms);
  EXPECT_EQ(rt::block_on(run_local_mcp_operation(std::move(broken))).error(), "MCP operation stopped unexpectedly");
  EXPECT_EQ(permits.available(), 32u);
  EXPECT_EQ(tool_gate().readers(), 0u);
}

TEST(OutputGate, AResultOperationSharesItsErrorsWithTheRefusals) {
  auto failing = []() -> rt::Task<Result<int>> { co_return Err("call 'x': boom"); };
  auto op = failing();
  Result<int> answer = rt::block_on(run_local_mcp_operation(std::move(op)));
  EXPECT_EQ(answer.error(), "call 'x': boom");
}

TEST(RejectSecretReferences, FindsTheFirstReferenceDepthFirst) {
  const std::string in_value = "secret references require the authenticated HTTP or protected browser executor";
  const std::string in_name = "secret references are not ordinary tool arguments";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"q":"plain","n":1,"b":true,"z":null,"list":[1,"two",{"k":"v"}]})", ""},
      {R"("secret://a/b")", in_value},
      {R"({"url":"https://x/?t=secret://a/b"})", in_value},
      {R"({"deep":[[["x",["secret://a/b"]]]]})", in_value},
      {R"({"secret://a/b":1})", in_name},
      {R"({"outer":{"inner":[{"xsecret://y":"v"}]}})", in_name},
      // The first refusal in walk order wins: a value before a name, a name before a value.
      {R"({"a":"secret://v","secret://n":1})", in_value},
      {R"({"secret://n":1,"a":"secret://v"})", in_name},
      {R"({"a":{"secret://n":"secret://v"}})", in_name},
      {R"([{"secret://n":1},"secret://v"])", in_name},
      // Case-sensitive.
      {R"({"SECRET://A/B":"Secret://a/b"})", ""},
  };
  for (const auto& [value, refusal] : cases) {
    auto status = reject_secret_references(Json::parse(value));
    EXPECT_EQ(status ? std::string() : status.error(), refusal) << value;
  }
  // Depth is no danger.
  Json deep = "secret://a/b";
  for (int i = 0; i < 100000; ++i) {
    Json wrapper = Json::array();
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  EXPECT_EQ(reject_secret_references(deep).error(), in_value);
}

}  // namespace
}  // namespace dorv::edge::mcp
