// The unbounded channel's waits lose a race on every tick of the runtime's loop: 100,000 lost
// races leave no receiver marked waiting and the heap flat.
#include <gtest/gtest.h>

#include "dorv/common/testing/lost_waits.hpp"
#include "dorv/stt/unbounded_channel.hpp"

namespace dorv::stt {
namespace {

using ::dorv::testing::LostWaitCase;
using rt::Task;

class LostWaits : public ::testing::TestWithParam<LostWaitCase> {};

TEST_P(LostWaits, LeaveNothingBehind) { ::dorv::testing::expect_lost_races_leave_nothing(GetParam()); }

// An empty channel whose sender lives as long as the test program: no wait on it ends.
UnboundedChannel<int>& empty_channel() {
  static auto* channel = new UnboundedChannel<int>(UnboundedChannel<int>::create());
  return *channel;
}

std::size_t marked_waiting() { return empty_channel().sender.receiver_waiting() ? 1 : 0; }

INSTANTIATE_TEST_SUITE_P(
    Stt, LostWaits,
    ::testing::Values(
        LostWaitCase{"UnboundedReceive",
                     []() -> Task<void> { co_await empty_channel().receiver.receive(); },
                     marked_waiting},
        LostWaitCase{"UnboundedReady",
                     []() -> Task<void> { co_await empty_channel().receiver.ready(); },
                     marked_waiting}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dorv::stt
