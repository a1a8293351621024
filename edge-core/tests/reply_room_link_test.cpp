// Replies that wait for room, over the real link with the product's own limits: the service
// stand-in sends a burst of agent requests whose replies are 1 MiB each and stops reading, so the
// replies pile up behind a write the kernel does not take. The link holds at most
// `kWaitingBudget` of them and stops reading requests meanwhile; a service that reads again
// within the writer's 30 s gets every reply, one that stays away longer loses the connection (the
// writer gives it up, the replies waiting on it go with it) and the link comes back.
//
// These tests wait out a real stall (20 s and 45 s): the writer's limit is the product's.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/testing/build_tree.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/link_slot.hpp"
#include "dorv/edge/ws/testing/service_stand_in.hpp"
#include "link_test_helpers.hpp"

namespace dorv::edge::ws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReplyBytes = 1024 * 1024;
// Replies beyond what the kernel's buffers (a small receive buffer at the stand-in, at most
// 4 MiB of send buffer here) and the queue's half for waiting senders (8 MiB) take, and well
// beyond the budget: without the hold on reading all of them would wait.
constexpr int kRequests = 100;

// A session request without an agent: its handler answers at once with an error reply that
// carries the request id, which is what makes the reply large.
Json request(int i) {
  std::string id = "r" + std::to_string(i) + "-";
  id.resize(kReplyBytes, 'x');
  return Json{{"type", "acp_session_open"}, {"request_id", id}};
}

std::optional<OutboxSender> current_outbox() {
  auto slot = link_slot_lock();
  return slot->outbox;
}

// The request number of each reply the stand-in received, by connection.
std::map<int, std::vector<int>> replies_by_connection(const testing::StandInService& service) {
  std::map<int, std::vector<int>> out;
  for (const auto& event : service.events("frame")) {
    if (!event.contains("text")) continue;
    const auto& text = event["text"].get_ref<const std::string&>();
    if (text == kPingFrame) continue;
    Json reply = Json::parse(text);  // a torn frame would not parse
    EXPECT_EQ(reply.value("action", ""), "acp_session");
    EXPECT_EQ(reply.value("error_code", ""), "acp_agent_missing");
    const std::string id = reply.value("request_id", "");
    if (!id.starts_with("r")) continue;  // a request of `ask`, under the stand-in's own id
    out[event["conn"].get<int>()].push_back(std::stoi(id.substr(1, id.find('-') - 1)));
  }
  return out;
}

class RepliesWaitingForRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    // A small receive buffer keeps what the stalled stand-in holds unread small and fixed.
    service_.emplace(::dorv::build_tree::source_dir(), Json::array({{{"receive_buffer", 256 * 1024}}}));
    ws_connect(testing::context_with(host_), service_->url(), "token");
    ASSERT_TRUE(host_->wait_for_tail({"connecting", "open"}, 30s));
    for (auto wait = Clock::now() + 10s; !outbox_ && Clock::now() < wait; std::this_thread::sleep_for(1ms)) {
      outbox_ = current_outbox();
    }
    ASSERT_TRUE(outbox_);
  }
  void TearDown() override {
    if (sender_.joinable()) sender_.join();
    ws_disconnect();
  }

  // Stops the stand-in's reading, sends the burst on a thread of its own (the stand-in's sends
  // wait while the link does not read) and watches the bytes of replies waiting for room until
  // `stall` has passed, then lets the stand-in read again. Gives the most seen waiting.
  std::size_t stall_during_burst(Clock::duration stall) {
    service_->pause_reading();
    const auto paused = Clock::now();
    sender_ = std::thread([this] {
      std::vector<Json> burst;
      for (int i = 0; i < kRequests; ++i) burst.push_back(request(i));
      try {
        service_->send(burst);
      } catch (const std::exception& error) {
        send_failed_ = error.what();
      }
    });
    std::size_t most = 0;
    while (Clock::now() - paused < stall) {
      most = std::max(most, outbox_->waiting_bytes());
      std::this_thread::sleep_for(1ms);
    }
    service_->resume_reading();
    return most;
  }

  // Waits until the stand-in has received `count` replies (of any connection).
  std::map<int, std::vector<int>> wait_for_replies(std::size_t count, std::chrono::seconds limit) {
    auto replies = replies_by_connection(*service_);
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      std::size_t total = 0;
      for (const auto& [conn, numbers] : replies) total += numbers.size();
      if (total >= count) break;
      replies = replies_by_connection(*service_);
    }
    return replies;
  }

  std::shared_ptr<testing::RecordingHost> host_ = std::make_shared<testing::RecordingHost>();
  testing::LogCapture log_{"dorv_edge_core::ws::client"};
  std::optional<testing::StandInService> service_;
  std::optional<OutboxSender> outbox_;
  std::thread sender_;
  std::string send_failed_;
};

TEST_F(RepliesWaitingForRoom, AServiceThatReadsAgainWithinTheWriteLimitGetsEveryReply) {
  const std::size_t most_waiting = stall_during_burst(20s);
  // The budget was reached and held: the link stopped reading requests instead of holding the
  // replies of all of them (the last request read may add its reply before the hold).
  EXPECT_GE(most_waiting, kWaitingBudget);
  EXPECT_LE(most_waiting, kWaitingBudget + 2 * kReplyBytes) << "replies waiting for room went past their budget";

  auto replies = wait_for_replies(kRequests, 120s);
  sender_.join();
  EXPECT_EQ(send_failed_, "");
  ASSERT_EQ(replies.size(), 1u) << "the replies came on more than one connection";
  std::vector<int> numbers = replies.begin()->second;
  std::sort(numbers.begin(), numbers.end());
  std::vector<int> every(kRequests);
  for (int i = 0; i < kRequests; ++i) every[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(numbers, every);
  EXPECT_FALSE(outbox_->overflowed());
  EXPECT_EQ(outbox_->waiting_bytes(), 0u);
  EXPECT_EQ(host_->words(), (std::vector<std::string>{"connecting", "open"}));
  EXPECT_TRUE(service_->events("closed").empty());
}

TEST_F(RepliesWaitingForRoom, AServiceAwayLongerThanTheWriteLimitLosesTheConnectionAndItsWaitingReplies) {
  const auto paused = Clock::now();
  std::atomic<bool> watching{true};
  std::optional<double> closed_after;  // seconds from the pause to "closed"
  std::thread watcher([&] {
    while (watching.load() && !closed_after) {
      const auto words = host_->words();
      if (std::find(words.begin(), words.end(), "closed") != words.end()) {
        closed_after = std::chrono::duration<double>(Clock::now() - paused).count();
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const std::size_t most_waiting = stall_during_burst(45s);
  watching = false;
  watcher.join();
  EXPECT_LE(most_waiting, kWaitingBudget + 2 * kReplyBytes) << "replies waiting for room went past their budget";

  // The stalled write was given up at the writer's limit (30 s after the last frame it took,
  // which came after the pause), not earlier by the silence rule while reading was held back.
  ASSERT_TRUE(closed_after) << "the link outlived a service that read nothing for 45 s";
  EXPECT_GE(*closed_after, 29.0);
  EXPECT_FALSE(log_.contains("heartbeat timeout"));
  // The replies that waited on that connection went with it, their memory too.
  EXPECT_TRUE(outbox_->overflowed());
  EXPECT_EQ(outbox_->waiting_bytes(), 0u);

  // The link comes back; the requests the stand-in sends it from now on are answered there, and
  // no reply of the first connection is ever moved to it.
  ASSERT_TRUE(host_->wait_for_tail({"closed", "connecting", "open"}, 30s));
  sender_.join();
  auto after = service_->ask(Json{{"type", "acp_session_open"}}, 30s);
  ASSERT_TRUE(after) << "the new connection does not answer";
  auto replies = replies_by_connection(*service_);
  std::string story = "closed after " + std::to_string(*closed_after) + " s;";
  for (const char* kind : {"open", "closed", "reading_paused", "reading_resumed"}) {
    for (const auto& event : service_->events(kind)) story += fmt::format(" {} {} at {:.1f};", kind, event["conn"].get<int>(), event["t"].get<double>());
  }
  for (const auto& [conn, numbers] : replies) story += fmt::format(" conn {}: {} replies;", conn, numbers.size());
  SCOPED_TRACE(story);
  std::set<int> first(replies[0].begin(), replies[0].end());
  EXPECT_EQ(first.size(), replies[0].size()) << "a reply came twice";
  EXPECT_LT(first.size(), static_cast<std::size_t>(kRequests)) << "no reply was lost with the connection";
  // Each request of the burst went to the connections open when the stand-in sent it (the k-th
  // "sent" report is the k-th request's): a reply may come only on one of those.
  const auto sent = service_->events("sent");
  for (const auto& [conn, numbers] : replies) {
    for (int number : numbers) {
      ASSERT_LT(static_cast<std::size_t>(number), sent.size());
      const Json& to = sent[static_cast<std::size_t>(number)]["conns"];
      EXPECT_NE(std::find(to.begin(), to.end(), Json(conn)), to.end())
          << "reply " << number << " came on connection " << conn << ", its request went to " << to.dump();
    }
  }
}

}  // namespace
}  // namespace dorv::edge::ws
