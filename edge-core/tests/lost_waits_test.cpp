// A wait that loses a race leaves nothing behind in what it waited on: each waitable of the edge
// that keeps its waiters (the turn limit, the tool gate, the inference line, the turn's activity,
// the cleanup's outcome, the outbox's line for room), raced and lost 100,000 times, holds none
// of them afterwards, and the heap stays flat.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dorv/common/testing/lost_waits.hpp"
#include "dorv/edge/acp/cleanup.hpp"
#include "dorv/edge/acp/turn/control.hpp"
#include "dorv/edge/acp/turn/parallel_limit.hpp"
#include "dorv/edge/mcp/tool_gate.hpp"
#include "dorv/edge/ws/inference.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge {
namespace {

using namespace std::chrono_literals;
using ::dorv::testing::LostWaitCase;
using rt::Task;

class LostWaits : public ::testing::TestWithParam<LostWaitCase> {};

TEST_P(LostWaits, LeaveNothingBehind) { ::dorv::testing::expect_lost_races_leave_nothing(GetParam()); }

// Each waitable lives as long as the test program, held so that no wait on it ends.

acp::TurnParallelLimit& full_limit() {
  static auto* limit = [] {
    auto* l = new acp::TurnParallelLimit(1);
    static auto permit = rt::block_on(l->acquire());
    return l;
  }();
  return *limit;
}

mcp::ToolGate& read_held_gate() {
  static auto* gate = [] {
    auto* g = new mcp::ToolGate();
    static auto hold = g->try_read();
    return g;
  }();
  return *gate;
}

ws::InferenceAdmission& taken_slot() {
  static auto* admission = [] {
    auto* a = new ws::InferenceAdmission(std::chrono::hours(1));
    a->enter_line();
    (void)rt::block_on(a->acquire());  // the slot, held for good
    return a;
  }();
  return *admission;
}

acp::TurnActivity& quiet_activity() {
  static auto* activity = new acp::TurnActivity(acp::TurnActivity::time_point{});
  return *activity;
}

std::shared_ptr<acp::CleanupCell> pending_cleanup() {
  static auto cell = [] {
    auto c = acp::CleanupCell::create();
    static auto sender = c->sender();  // a cleanup still running
    return c;
  }();
  return cell;
}

// No writer takes anything: a coroutine sender finds the queue past the half it may fill.
ws::Outbox& full_outbox() {
  static auto* outbox = [] {
    ws::OutboxTimings timings;
    timings.blocking_send_wait = std::chrono::hours(1);
    auto* o = new ws::Outbox(ws::Outbox::create(timings));
    // Offers stop at half the queue, where coroutine senders start to wait for room.
    ws::OfferOutcome last = ws::OfferOutcome::Queued;
    for (std::size_t i = 0; i <= ws::kOutboxCapacity && last == ws::OfferOutcome::Queued; ++i) {
      std::string frame = "queued";
      last = ws::outbox_offer(o->sender, frame);
    }
    EXPECT_EQ(last, ws::OfferOutcome::NoRoom);
    return o;
  }();
  return *outbox;
}

INSTANTIATE_TEST_SUITE_P(
    Edge, LostWaits,
    ::testing::Values(
        LostWaitCase{"TurnParallelLimit",
                     []() -> Task<void> { co_await full_limit().acquire(); },
                     [] { return full_limit().waiting(); }},
        LostWaitCase{"ToolGateWrite",
                     []() -> Task<void> { co_await read_held_gate().write(); },
                     [] { return read_held_gate().writers_waiting(); }},
        LostWaitCase{"InferenceSlot",
                     []() -> Task<void> {
                       if (!taken_slot().enter_line()) co_return;  // a line left full by lost waits
                       co_await taken_slot().acquire();
                     },
                     [] { return taken_slot().queued() + taken_slot().waiters(); }},
        LostWaitCase{"TurnActivity",
                     []() -> Task<void> {
                       auto& activity = quiet_activity();
                       co_await activity.changed_since(activity.read().version);
                     },
                     [] { return quiet_activity().waiting(); }},
        LostWaitCase{"CleanupOutcome",
                     []() -> Task<void> {
                       auto cell = pending_cleanup();
                       co_await cell->wait_outcome();
                     },
                     [] { return pending_cleanup()->waiting(); }},
        LostWaitCase{"OutboxRoom",
                     []() -> Task<void> {
                       auto send = ws::outbox_send(full_outbox().sender, "waits for room");
                       co_await std::move(send);
                     },
                     [] { return full_outbox().sender.waiting_bytes(); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dorv::edge
