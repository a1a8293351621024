// The outbox's bounds and its one failure reaction, the writer task against a sink that the
// test controls, the blocking send and `send_on_current_link`.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/manual_clock.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/ws/link_slot.hpp"
#include "dorv/edge/ws/outbox.hpp"
#include "link_test_helpers.hpp"

namespace dorv::edge::ws {
namespace {

using namespace std::chrono_literals;
using dorv::testing::eventually;
using testing::GatedSink;

std::future<void> start_writer(OutboxReceiver receiver, std::shared_ptr<FrameSink> sink) {
  return boost::asio::co_spawn(boost::asio::make_strand(rt::io()),
                               outbox_writer_task(std::move(receiver), std::move(sink)),
                               boost::asio::use_future);
}

// Short limits where a test waits for them; long ones where a test holds the sink's gate.
OutboxTimings fast() {
  OutboxTimings t;
  t.write_limit = 10s;
  t.close_limit = 10s;
  t.blocking_send_wait = 200ms;
  return t;
}

TEST(Outbox, FrameSizeLimit) {
  struct Row {
    std::size_t size;
    bool queued;
  };
  for (Row row : {Row{0, true}, Row{1, true}, Row{kOutboxMaxFrame, true}, Row{kOutboxMaxFrame + 1, false}}) {
    auto outbox = Outbox::create();
    EXPECT_EQ(outbox_try_send(outbox.sender, std::string(row.size, 'x')), row.queued) << row.size;
    EXPECT_EQ(outbox.sender.overflowed(), !row.queued) << row.size;
  }
}

TEST(Outbox, EmptyFrameReservesOneByte) {
  auto outbox = Outbox::create();
  ASSERT_TRUE(outbox_try_send(outbox.sender, ""));
  EXPECT_EQ(outbox.sender.queued_bytes(), 1u);
  ASSERT_TRUE(outbox_try_send(outbox.sender, "abc"));
  EXPECT_EQ(outbox.sender.queued_bytes(), 4u);
}

TEST(Outbox, The65thFrameOverflowsAndOverflowIsPermanent) {
  auto outbox = Outbox::create();
  for (std::size_t i = 0; i < kOutboxCapacity; ++i) ASSERT_TRUE(outbox_try_send(outbox.sender, "f")) << i;
  EXPECT_FALSE(outbox.sender.overflowed());
  EXPECT_FALSE(outbox_try_send(outbox.sender, "f"));
  EXPECT_TRUE(outbox.sender.overflowed());
  EXPECT_EQ(outbox.sender.queued_frames(), kOutboxCapacity);

  // Room in the queue and the budget does not help any more.
  auto writer = start_writer(std::move(outbox.receiver), std::make_shared<GatedSink>());
  ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(outbox_try_send(outbox.sender, "x"));
  EXPECT_TRUE(outbox.sender.overflowed());
}

TEST(Outbox, ByteBudgetIsSixteenMebibytes) {
  auto outbox = Outbox::create();
  ASSERT_TRUE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame, 'a')));
  ASSERT_TRUE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame, 'b')));
  EXPECT_EQ(outbox.sender.queued_bytes(), kOutboxBudget);
  EXPECT_FALSE(outbox_try_send(outbox.sender, "c"));
  EXPECT_TRUE(outbox.sender.overflowed());
}

TEST(Outbox, WriterWritesInOrderAndReturnsBytesBeforeWriting) {
  auto outbox = Outbox::create(fast());
  auto sink = std::make_shared<GatedSink>(/*gated=*/true);
  ASSERT_TRUE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame, 'a')));
  ASSERT_TRUE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame, 'b')));
  auto writer = start_writer(std::move(outbox.receiver), sink);
  // The writer took the first frame and waits at the gate: its bytes are free again.
  EXPECT_TRUE(eventually([&] { return outbox.sender.queued_bytes() == kOutboxMaxFrame; }));
  EXPECT_TRUE(outbox_try_send(outbox.sender, "third"));
  sink->release(3);
  ASSERT_TRUE(sink->wait_for_written(3, 60s));
  std::string order;
  for (const auto& frame : sink->written()) order += frame.front();
  EXPECT_EQ(order, "abt");
  EXPECT_FALSE(sink->closed());
  // Still serving: a later frame goes out too.
  EXPECT_TRUE(outbox_try_send(outbox.sender, "later"));
  sink->release(1);
  ASSERT_TRUE(sink->wait_for_written(4, 60s));
  EXPECT_EQ(sink->written().back(), "later");
  EXPECT_FALSE(sink->closed());
}

TEST(Outbox, OverflowClosesWithoutWritingQueuedFrames) {
  auto outbox = Outbox::create(fast());
  auto sink = std::make_shared<GatedSink>(/*gated=*/true);
  auto writer = start_writer(std::move(outbox.receiver), sink);
  ASSERT_TRUE(outbox_try_send(outbox.sender, "0"));  // the writer takes it and waits at the gate
  ASSERT_TRUE(eventually([&] { return outbox.sender.queued_frames() == 0; }));
  for (int i = 1; i <= static_cast<int>(kOutboxCapacity); ++i) {
    ASSERT_TRUE(outbox_try_send(outbox.sender, std::to_string(i))) << i;
  }
  EXPECT_FALSE(outbox_try_send(outbox.sender, "refused"));
  sink->release(100);
  ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(sink->closed());
  // At most the frame already taken went out; none of the queued ones after the overflow.
  EXPECT_LE(sink->written().size(), 1u);
}

// Two producers race a slow writer until the outbox overflows: for each producer, what the
// sink saw is an unbroken leading run of its sequence, ending before its first refusal.
TEST(Outbox, WrittenFramesAreAnUnbrokenLeadingRun) {
  for (int round = 0; round < 10; ++round) {
    auto outbox = Outbox::create(fast());
    auto sink = std::make_shared<GatedSink>(/*gated=*/true);
    auto writer = start_writer(std::move(outbox.receiver), sink);
    std::jthread releaser([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        sink->release(1);
        std::this_thread::sleep_for(50us);
      }
    });
    int first_refused[2] = {-1, -1};
    auto produce = [&](int who) {
      for (int i = 0; i < 3000; ++i) {
        std::string frame = std::string(1, static_cast<char>('a' + who)) + std::to_string(i);
        if (!outbox_try_send(outbox.sender, frame) && first_refused[who] < 0) first_refused[who] = i;
      }
    };
    std::thread p0(produce, 0);
    std::thread p1(produce, 1);
    p0.join();
    p1.join();
    ASSERT_EQ(writer.wait_for(60s), std::future_status::ready) << round;
    releaser.request_stop();
    releaser.join();
    EXPECT_TRUE(sink->closed());
    for (int who = 0; who < 2; ++who) {
      std::vector<int> seen;
      for (const auto& frame : sink->written()) {
        if (frame.front() == 'a' + who) seen.push_back(std::stoi(frame.substr(1)));
      }
      for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int>(i)) << round;
      ASSERT_GE(first_refused[who], 0) << round;
      EXPECT_LE(static_cast<int>(seen.size()), first_refused[who]) << round;
    }
  }
}

TEST(Outbox, AWriteOverTheLimitEndsTheWriterWithACloseFrame) {
  OutboxTimings t = fast();
  t.write_limit = 200ms;
  t.close_limit = 200ms;
  auto outbox = Outbox::create(t);
  auto sink = std::make_shared<GatedSink>(/*gated=*/true);  // never released
  auto writer = start_writer(std::move(outbox.receiver), sink);
  ASSERT_TRUE(outbox_try_send(outbox.sender, "stuck"));
  ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
  EXPECT_GE(sink->aborts(), 1);
  EXPECT_TRUE(sink->closed());
  EXPECT_TRUE(sink->written().empty());
  EXPECT_FALSE(outbox_try_send(outbox.sender, "later"));  // the queue is closed now
  EXPECT_TRUE(outbox.sender.overflowed());
}

TEST(Outbox, AClosingHandshakeOverTheLimitIsGivenUp) {
  OutboxTimings t = fast();
  t.close_limit = 200ms;
  auto outbox = Outbox::create(t);
  auto sink = std::make_shared<GatedSink>(/*gated=*/false, /*close_hangs=*/true);
  auto writer = start_writer(std::move(outbox.receiver), sink);
  ASSERT_FALSE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame + 1, 'x')));
  ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
  EXPECT_GE(sink->aborts(), 1);
}

TEST(Outbox, AbortedWriterEndsWithoutCloseFrameAndRefusesLaterFrames) {
  auto outbox = Outbox::create(fast());
  auto sink = std::make_shared<GatedSink>(/*gated=*/true);
  auto writer = start_writer(std::move(outbox.receiver), sink);
  ASSERT_TRUE(outbox_try_send(outbox.sender, "a"));
  ASSERT_TRUE(outbox_try_send(outbox.sender, "b"));
  outbox.writer_abort.abort();
  sink->release(1);  // the frame in progress finishes; "b" is never written
  ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
  EXPECT_LE(sink->written().size(), 1u);
  EXPECT_FALSE(sink->closed());
  EXPECT_EQ(outbox.sender.queued_frames(), 0u);
  EXPECT_FALSE(outbox_try_send(outbox.sender, "c"));
  EXPECT_TRUE(outbox.sender.overflowed());
}

// Runs `send` on a thread of its own and tells whether it returned while nothing could end its
// wait but the connection's end. If it did not, the connection is ended, so that it returns.
bool returns_without_room(std::function<void()> send, std::optional<OutboxReceiver>& receiver) {
  std::promise<void> returned;
  auto done = returned.get_future();
  std::jthread sender([&] {
    send();
    returned.set_value();
  });
  const bool at_once = done.wait_for(60s) == std::future_status::ready;
  receiver.reset();
  return at_once;
}

TEST(Outbox, BlockingSendTimesOutAndMarksOverflow) {
  auto timings = fast();
  timings.blocking_send_wait = 200ms;
  auto outbox = Outbox::create(timings);
  ASSERT_TRUE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame, 'a')));
  ASSERT_TRUE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame, 'b')));
  auto start = std::chrono::steady_clock::now();
  outbox_send_blocking(outbox.sender, "waits");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(outbox.sender.overflowed());
  EXPECT_EQ(outbox.sender.queued_frames(), 2u);

  // Marked: the next one returns at once instead of waiting again. Its wait here is an hour, so
  // returning at all (while the queue stays full) shows that it did not wait.
  timings.blocking_send_wait = 1h;
  auto marked = Outbox::create(timings);
  ASSERT_TRUE(outbox_try_send(marked.sender, std::string(kOutboxMaxFrame, 'a')));
  ASSERT_TRUE(outbox_try_send(marked.sender, std::string(kOutboxMaxFrame, 'b')));
  EXPECT_FALSE(outbox_try_send(marked.sender, "c"));
  ASSERT_TRUE(marked.sender.overflowed());
  std::optional<OutboxReceiver> receiver(std::move(marked.receiver));
  EXPECT_TRUE(returns_without_room([&] { outbox_send_blocking(marked.sender, "x"); }, receiver));
}

TEST(Outbox, BlockingSendQueuesWhenThereIsRoom) {
  struct Row {
    std::size_t size;
    bool overflows;
  };
  for (Row row : {Row{0, false}, Row{kOutboxMaxFrame, false}, Row{kOutboxMaxFrame + 1, true}}) {
    auto outbox = Outbox::create(fast());
    outbox_send_blocking(outbox.sender, std::string(row.size, 'x'));
    EXPECT_EQ(outbox.sender.overflowed(), row.overflows) << row.size;
    EXPECT_EQ(outbox.sender.queued_frames(), row.overflows ? 0u : 1u) << row.size;
  }
}

// Waiters for the budget are served in arrival order, and a non-waiting send does not take
// bytes that a waiter is owed.
TEST(Outbox, BlockingSendersAreServedInArrivalOrder) {
  OutboxTimings t = fast();
  t.blocking_send_wait = 60s;
  auto outbox = Outbox::create(t);
  auto sink = std::make_shared<GatedSink>(/*gated=*/true);
  ASSERT_TRUE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame, 'a')));
  ASSERT_TRUE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame, 'b')));
  std::jthread big([&] { outbox_send_blocking(outbox.sender, std::string(kOutboxMaxFrame, 'C')); });
  EXPECT_TRUE(eventually([&] { return outbox.sender.waiting_senders() == 1; }));
  std::jthread small([&] { outbox_send_blocking(outbox.sender, "d"); });
  EXPECT_TRUE(eventually([&] { return outbox.sender.waiting_senders() == 2; }));
  auto writer = start_writer(std::move(outbox.receiver), sink);
  sink->release(4);
  big.join();
  small.join();
  ASSERT_TRUE(sink->wait_for_written(4, 60s));
  std::string order;
  for (const auto& frame : sink->written()) order += frame.front();
  EXPECT_EQ(order, "abCd");
  EXPECT_FALSE(outbox.sender.overflowed());
}

// A sender waiting for room returns when the connection ends, long before its own limit (two
// minutes here: returning within one shows that the end woke it; a sender the end did not wake
// still returns at its limit, so that the test ends).
TEST(Outbox, BlockingSendOnAClosedOutboxReturnsWithoutWaiting) {
  OutboxTimings t = fast();
  t.blocking_send_wait = 120s;
  auto outbox = Outbox::create(t);
  ASSERT_TRUE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame, 'a')));
  ASSERT_TRUE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame, 'b')));
  std::promise<void> returned;
  auto done = returned.get_future();
  std::optional<std::jthread> waiter;
  waiter.emplace([&] {
    outbox_send_blocking(outbox.sender, "c");
    returned.set_value();
  });
  // Unblocks the waiter on every way out of the test, so that joining it cannot hang.
  struct EndConnection {
    std::optional<OutboxReceiver> receiver;
    std::optional<std::jthread>& waiter;
    ~EndConnection() {
      receiver.reset();
      waiter.reset();
    }
  } end{std::move(outbox.receiver), waiter};
  ASSERT_TRUE(eventually([&] { return outbox.sender.waiting_senders() == 1; })) << "the send never waited";
  end.receiver.reset();  // the connection ended
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready) << "the end of the connection did not wake the sender";
  EXPECT_TRUE(outbox.sender.overflowed());
}

std::future<bool> start_waiting_send(const OutboxSender& sender, std::string frame) {
  return boost::asio::co_spawn(rt::io(), outbox_send(sender, std::move(frame)), boost::asio::use_future);
}

// A burst of waiting frames fills half the queue and waits; a reply that cannot wait still
// finds room, and once the writer drains, every waiting frame goes out, none lost, no overflow.
TEST(Outbox, WaitingSendersFillHalfTheQueueAndLeaveRoomForRepliesThatCannotWait) {
  OutboxTimings t = fast();
  t.blocking_send_wait = 60s;
  auto outbox = Outbox::create(t);
  constexpr int kWaiting = 100;
  std::vector<std::future<bool>> sends;
  std::size_t all_bytes = 0;
  for (int i = 0; i < kWaiting; ++i) {
    std::string frame = "w" + std::to_string(i);
    all_bytes += frame.size();
    sends.push_back(start_waiting_send(outbox.sender, std::move(frame)));
  }
  // Every send has run: half the queue is taken and each of the others waits for room (a frame
  // waiting costs its size and 2 KiB).
  constexpr std::size_t kLeftWaiting = static_cast<std::size_t>(kWaiting) - kOutboxCapacity / 2;
  EXPECT_TRUE(eventually([&] {
    return outbox.sender.queued_frames() == kOutboxCapacity / 2 &&
           outbox.sender.waiting_bytes() + outbox.sender.queued_bytes() == all_bytes + kLeftWaiting * 2048;
  })) << outbox.sender.queued_frames() << " queued";
  EXPECT_EQ(outbox.sender.queued_frames(), kOutboxCapacity / 2);
  for (std::size_t i = kOutboxCapacity / 2; i < kOutboxCapacity; ++i) ASSERT_TRUE(outbox_try_send(outbox.sender, "reply")) << i;
  EXPECT_FALSE(outbox.sender.overflowed());

  auto sink = std::make_shared<GatedSink>();
  auto writer = start_writer(std::move(outbox.receiver), sink);
  for (auto& sent : sends) {
    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(sent.get());
  }
  ASSERT_TRUE(sink->wait_for_written(kWaiting + kOutboxCapacity / 2, 60s));
  std::set<std::string> waited_out;
  for (const auto& frame : sink->written()) {
    if (frame.starts_with("w")) EXPECT_TRUE(waited_out.insert(frame).second) << frame;
  }
  EXPECT_EQ(waited_out.size(), static_cast<std::size_t>(kWaiting));
  EXPECT_FALSE(outbox.sender.overflowed());
}

// The same for a blocking sender's stream (a thread that streams deltas): it stops at half the
// queue, the replies that cannot wait take the other half, and the stream then goes out whole
// and in order.
TEST(Outbox, ABlockingStreamFillsHalfTheQueueAndLeavesRoomForRepliesThatCannotWait) {
  OutboxTimings t = fast();
  t.blocking_send_wait = 60s;
  auto outbox = Outbox::create(t);
  constexpr int kStream = 100;
  std::optional<OutboxReceiver> receiver(std::move(outbox.receiver));
  std::jthread stream([&] {
    for (int i = 0; i < kStream; ++i) outbox_send_blocking(outbox.sender, "s" + std::to_string(i));
  });
  // Should the test end early, the end of the connection lets the stream's sends return.
  struct EndConnection {
    std::optional<OutboxReceiver>& receiver;
    std::jthread& stream;
    ~EndConnection() {
      receiver.reset();
      if (stream.joinable()) stream.join();
    }
  } end{receiver, stream};
  ASSERT_TRUE(eventually([&] { return outbox.sender.waiting_senders() == 1; }));
  EXPECT_EQ(outbox.sender.queued_frames(), kOutboxCapacity / 2);
  for (std::size_t i = kOutboxCapacity / 2; i < kOutboxCapacity - 1; ++i) {
    ASSERT_TRUE(outbox_try_send(outbox.sender, "reply")) << i;
  }
  EXPECT_FALSE(outbox.sender.overflowed());

  auto sink = std::make_shared<GatedSink>();
  auto writer = start_writer(std::move(*receiver), sink);
  stream.join();
  ASSERT_TRUE(sink->wait_for_written(kStream + kOutboxCapacity / 2 - 1, 60s));
  std::vector<std::string> streamed;
  for (const auto& frame : sink->written()) {
    if (frame.starts_with("s")) streamed.push_back(frame);
  }
  ASSERT_EQ(streamed.size(), static_cast<std::size_t>(kStream));
  for (int i = 0; i < kStream; ++i) EXPECT_EQ(streamed[static_cast<std::size_t>(i)], "s" + std::to_string(i));
  EXPECT_FALSE(outbox.sender.overflowed());
}

// A waiting frame that finds no room in time overflows the outbox like any frame that cannot be
// queued; one waiting when the connection ends is refused at once. The waits run on a clock
// that moves only when the test moves it.
TEST(Outbox, AWaitingSendEndsAtItsLimitOrWithTheConnection) {
  auto clock = std::make_shared<::dorv::testing::ManualClock>();
  auto timings = fast();
  timings.blocking_send_wait = 300ms;
  auto full = Outbox::create(timings, clock);
  for (std::size_t i = 0; i < kOutboxCapacity / 2; ++i) ASSERT_TRUE(outbox_try_send(full.sender, "f"));
  auto late = start_waiting_send(full.sender, "late");
  // Whatever happens below, the wait ends before the test does.
  const ::dorv::testing::OnExit pass_every_limit([clock] { clock->advance(std::chrono::hours(1)); });
  ASSERT_TRUE(eventually([&] { return full.sender.waiting_bytes() > 0 && clock->sleepers() == 1; })) << "the send never waited";
  EXPECT_EQ(clock->advance(299ms), 0u);
  EXPECT_EQ(late.wait_for(0s), std::future_status::timeout) << "gave up before its limit";
  EXPECT_EQ(clock->advance(1ms), 1u);
  ASSERT_EQ(late.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(late.get());
  EXPECT_TRUE(full.sender.overflowed());

  auto ending = Outbox::create(timings, clock);
  for (std::size_t i = 0; i < kOutboxCapacity / 2; ++i) ASSERT_TRUE(outbox_try_send(ending.sender, "f"));
  auto waiting = start_waiting_send(ending.sender, "waiting");
  ASSERT_TRUE(eventually([&] { return ending.sender.waiting_bytes() > 0 && clock->sleepers() == 1; })) << "the send never waited";
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  { auto gone = std::move(ending.receiver); }  // the connection ended
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(clock->sleepers(), 0u) << "its limit did not end it";
}

// A long line of waiting frames behind a writer that keeps draining, slower than the outbox's
// wait: none gives up, since each waits only while the writer takes nothing; every frame goes
// out once and what they held is counted from the moment each is left waiting until it is queued.
// The waits run on a clock that moves only when the test moves it.
TEST(Outbox, WaitingFramesWaitAsLongAsTheWriterDrains) {
  auto clock = std::make_shared<::dorv::testing::ManualClock>();
  OutboxTimings t = fast();
  t.blocking_send_wait = 2s;
  auto outbox = Outbox::create(t, clock);
  for (std::size_t i = 0; i < kOutboxCapacity / 2; ++i) ASSERT_TRUE(outbox_try_send(outbox.sender, "f"));
  constexpr int kWaiting = 800;
  // Nothing can be queued before the writer starts: each frame's cost is counted by the call
  // that leaves it waiting, before its task has run.
  for (int i = 0; i < kWaiting; ++i) {
    const std::size_t before = outbox.sender.waiting_bytes();
    outbox_send_detached(outbox.sender, "w" + std::to_string(i));
    ASSERT_GT(outbox.sender.waiting_bytes(), before) << "frame " << i << " not counted when left waiting";
  }

  // 32 frames every 100 ms: each batch the writer takes (at most 32 frames) is written well
  // within the wait, the whole line takes longer than it. The clock moves on once a batch is out.
  auto sink = std::make_shared<GatedSink>(true);
  auto writer = start_writer(std::move(outbox.receiver), sink);
  const std::size_t total = kOutboxCapacity / 2 + kWaiting;
  bool all = true;
  auto passed = 0ms;
  for (std::size_t written = 0; all && written < total; passed += 100ms) {
    sink->release(32);
    written = std::min(total, written + 32);
    all = sink->wait_for_written(written, 60s);
    clock->advance(100ms);
  }
  sink->release(static_cast<int>(total));  // whatever is left, should the line have stopped
  ASSERT_TRUE(all) << sink->written().size() << " written";
  EXPECT_GT(passed, t.blocking_send_wait);
  std::set<std::string> waited_out;
  for (const auto& frame : sink->written()) {
    if (frame.starts_with("w")) {
      EXPECT_TRUE(waited_out.insert(frame).second) << frame;
    }
  }
  EXPECT_EQ(waited_out.size(), static_cast<std::size_t>(kWaiting));
  EXPECT_FALSE(outbox.sender.overflowed());
  EXPECT_EQ(outbox.sender.waiting_bytes(), 0u);
}

// The reader's wait: over the budget of waiting bytes it waits until the writer has made room
// for enough of them; when the connection ends it returns at once.
TEST(Outbox, TheWaitForRequestsEndsWhenWaitingFramesDropUnderTheBudget) {
  OutboxTimings t = fast();
  t.blocking_send_wait = 60s;
  for (const bool drained : {true, false}) {
    auto outbox = Outbox::create(t);
    const std::string large(1024 * 1024, 'L');
    while (outbox.sender.waiting_bytes() < kWaitingBudget) outbox_send_detached(outbox.sender, large);
    auto eased = boost::asio::co_spawn(rt::io(), outbox_waiting_below_budget(outbox.sender), boost::asio::use_future);
    EXPECT_TRUE(eventually([&] { return outbox.sender.held_readers() == 1; })) << "the reader did not wait";
    EXPECT_EQ(eased.wait_for(0s), std::future_status::timeout) << "over the budget";
    std::future<void> writer;
    if (drained) {
      writer = start_writer(std::move(outbox.receiver), std::make_shared<GatedSink>());
    } else {
      auto gone = std::move(outbox.receiver);  // the connection ended
    }
    ASSERT_EQ(eased.wait_for(60s), std::future_status::ready) << (drained ? "drained" : "ended");
    EXPECT_EQ(eased.get(), drained) << "room, or the end of the outbox";
    EXPECT_TRUE(eventually([&] { return outbox.sender.waiting_bytes() == 0; }));
    EXPECT_EQ(outbox.sender.overflowed(), false) << (drained ? "drained" : "ended");
  }
}

// An offer takes only the room a waiting sender may take and, finding none, hands the frame
// back without overflowing the outbox; replies that cannot wait still have the rest.
TEST(Outbox, AnOfferWithoutRoomKeepsTheFrameAndNeverOverflows) {
  auto outbox = Outbox::create();
  std::string frame;
  for (std::size_t i = 0; i < kOutboxCapacity / 2; ++i) {
    frame = "f" + std::to_string(i);
    ASSERT_EQ(outbox_offer(outbox.sender, frame), OfferOutcome::Queued) << i;
  }
  frame = "kept";
  EXPECT_EQ(outbox_offer(outbox.sender, frame), OfferOutcome::NoRoom);
  EXPECT_EQ(frame, "kept");
  EXPECT_FALSE(outbox.sender.overflowed());
  EXPECT_TRUE(outbox_try_send(outbox.sender, "reply"));

  ASSERT_FALSE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame + 1, 'x')));
  EXPECT_EQ(outbox_offer(outbox.sender, frame), OfferOutcome::Refused) << "overflowed";
  link_slot_lock()->outbox.reset();
  EXPECT_EQ(offer_text_on_current_link(frame), OfferOutcome::Refused) << "no link";
}

TEST(Outbox, SendOnCurrentLinkNeedsAnEstablishedConnection) {
  {
    auto slot = link_slot_lock();
    slot->outbox.reset();
  }
  EXPECT_FALSE(send_on_current_link(Json{{"action", "x"}}));

  auto outbox = Outbox::create();
  {
    auto slot = link_slot_lock();
    slot->outbox = outbox.sender;
  }
  EXPECT_TRUE(send_on_current_link(Json{{"action", "x"}, {"n", 1}}));
  EXPECT_EQ(outbox.sender.queued_bytes(), std::string(R"({"action":"x","n":1})").size());
  ASSERT_FALSE(outbox_try_send(outbox.sender, std::string(kOutboxMaxFrame + 1, 'x')));
  EXPECT_FALSE(send_on_current_link(Json{{"action", "y"}}));  // overflowed
  {
    auto slot = link_slot_lock();
    slot->outbox.reset();
  }
}

TEST(StopSignal, PreparedWaitsSeeLaterNotifications) {
  StopSignal stop;
  auto before = stop.prepare();
  std::atomic<int> calls{0};
  auto id = stop.subscribe(before, [&] { ++calls; });
  stop.notify_all();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stop.notified_since(before));
  // Prepared before the notification, subscribed after it: completes at once.
  StopSignal other;
  auto early = other.prepare();
  other.notify_all();
  other.subscribe(early, [&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // Prepared after the notification: does not see it.
  auto late = other.prepare();
  EXPECT_FALSE(other.notified_since(late));
  other.subscribe(late, [&] { ++calls; });
  EXPECT_EQ(calls, 2);
  stop.unsubscribe(id);
}

}  // namespace
}  // namespace dorv::edge::ws
