// Replies that wait for room, over the real link with the product's own limits: the service
// stand-in stops reading and sends agent requests whose replies are 1 MiB each, so the replies
// pile up behind a write the kernel does not take. The link holds at most `kWaitingBudget` of
// them and then reads no further request; a service that reads again within the writer's limit
// gets every reply, one that stays away longer loses the connection (the writer gives it up,
// the replies waiting on it go with it) and the link comes back.
//
// The connection's rules run on a clock that stands still until the test moves it: the stand-in
// is fed requests until the link holds its reading, however long a loaded machine takes for
// that, and the stall then lasts exactly what the test moves the clock on by. The limits are the
// product's (the writer's 30 s, the heartbeat's 25 s of silence).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/manual_clock.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/link_slot.hpp"
#include "dorv/edge/ws/testing/service_stand_in.hpp"
#include "link_test_helpers.hpp"

namespace dorv::edge::ws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReplyBytes = 1024 * 1024;
// Requests handed to the stand-in ahead of what it has sent: enough to keep the link reading
// whenever it may, few enough that the stand-in holds little it could not send.
constexpr std::size_t kAhead = 4;
// The hold comes after the budget, the queue's half for waiting senders (8 MiB) and what the
// kernel's buffers take (a small receive buffer at the stand-in, at most a few MiB of send
// buffer here): some 80 requests. A link that reads on past the budget shows it long before this.
constexpr std::size_t kMaxRequests = 200;
// Bounds for a run that has gone wrong, never a verdict's window: each wait below ends at its
// event, however long a loaded machine takes to get there.
constexpr auto kFailureBound = 240s;

// A session request without an agent: its handler answers at once with an error reply that
// carries the request id, which is what makes the reply large.
Json request(std::size_t i) {
  std::string id = "r" + std::to_string(i) + "-";
  id.resize(kReplyBytes, 'x');
  return Json{{"type", "acp_session_open"}, {"request_id", id}};
}

std::optional<OutboxSender> current_outbox() {
  auto slot = link_slot_lock();
  return slot->outbox;
}

// The request number of a reply to one of the burst's requests.
std::optional<int> burst_reply_number(const std::string& text) {
  if (text == kPingFrame) return std::nullopt;
  auto reply = parse_json(text);
  if (!reply || !reply->is_object()) return std::nullopt;
  const std::string id = reply->value("request_id", "");
  if (!id.starts_with("r")) return std::nullopt;  // a request of `ask`, under the stand-in's own id
  return std::stoi(id.substr(1, id.find('-') - 1));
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
    if (auto number = burst_reply_number(text)) out[event["conn"].get<int>()].push_back(*number);
  }
  return out;
}

// Polls a state of the link until it holds; false after the bound of a run gone wrong.
template <class Done>
bool eventually(Done done) {
  return ::dorv::testing::eventually(std::move(done), kFailureBound, 1ms);
}

class RepliesWaitingForRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    // A small receive buffer keeps what the stalled stand-in holds unread small and fixed.
    service_.emplace(::dorv::build_tree::source_dir(), Json::array({{{"receive_buffer", 256 * 1024}}}));
    LinkOptions options;
    options.timings.clock = clock_;
    timings_ = options.timings;
    // The stall below moves the clock on to a second before the writer's limit at once: the
    // heartbeat's next tick is then due, and it finds a silence past the rule's limit, which is
    // meant to leave a link alone while it holds its reading.
    ASSERT_LE(timings_.heartbeat_period, writer_limit() - 1s);
    ASSERT_LT(timings_.silence_limit, writer_limit() - 1s);
    ws_connect(testing::context_with(host_), service_->url(), "token", options);
    ASSERT_TRUE(host_->wait_for_run({"connecting", "open"}, kFailureBound));
    outbox_ = current_outbox();  // installed in the same step that published "open"
    ASSERT_TRUE(outbox_);
  }
  void TearDown() override { ws_disconnect(); }

  // How long the writer waits for a stalled service: its write limit, and the time its waiting
  // senders give it to take a frame (the first of the two ends the connection).
  Clock::duration writer_limit() const {
    return std::min(timings_.outbox.write_limit, timings_.outbox.blocking_send_wait);
  }

  struct Burst {
    std::size_t requests = 0;      // handed to the stand-in
    std::size_t most_waiting = 0;  // the most bytes seen waiting for room
    bool held = false;             // the link held its reading
  };

  // Stops the stand-in's reading, then feeds it requests, a few ahead of what it has sent,
  // until the link holds its reading, or the replies waiting went past their budget without
  // that, or `kMaxRequests` were not enough.
  Burst burst_until_held() {
    service_->pause_reading();
    Burst burst;
    const std::size_t sent_before = service_->sent_count();
    for (const auto until = Clock::now() + kFailureBound; Clock::now() < until;) {
      const bool held = outbox_->held_readers() > 0;
      burst.most_waiting = std::max(burst.most_waiting, outbox_->waiting_bytes());
      if (held) {
        burst.held = true;
        break;
      }
      if (burst.most_waiting > kWaitingBudget + 2 * kReplyBytes || outbox_->overflowed()) break;
      if (burst.requests < service_->sent_count() - sent_before + kAhead) {
        if (burst.requests == kMaxRequests) break;
        service_->queue({request(burst.requests++)});
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return burst;
  }

  // The budget was reached and held: the link stopped reading requests instead of holding the
  // replies of all of them (a request read as the budget filled may add its reply after).
  void expect_held_at_budget(const Burst& burst) {
    ASSERT_TRUE(burst.held) << "after " << burst.requests << " requests the link did not hold its reading ("
                            << burst.most_waiting << " bytes of replies waiting at most)";
    EXPECT_GE(burst.most_waiting, kWaitingBudget);
    EXPECT_LE(burst.most_waiting, kWaitingBudget + 2 * kReplyBytes) << "replies waiting for room went past their budget";
  }

  // Moves the clock on by `away` while the stand-in reads nothing, and waits until the
  // heartbeat has looked at the link at that time (it then sleeps until its next tick), or the
  // link was given up.
  void stay_away(Clock::duration away) {
    clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(away));
    const auto next_tick = clock_->now() + timings_.heartbeat_period;
    ASSERT_TRUE(eventually([&] {
      const auto words = host_->words();
      return clock_->has_sleeper_due(next_tick) || std::find(words.begin(), words.end(), "closed") != words.end();
    }));
  }

  // Moves the clock on to a second before the writer's limit, checks that the link still holds
  // on, then moves it to the limit and waits until the link is given up. The limit counts from
  // the writer's last take of frames: on a slow machine the kernel may still be taking the
  // burst's bytes when the clock first moves, so the writer takes its last frames at a later
  // time on the clock than the stall began. Such a take starts the count again, and the link
  // must then hold on until a whole limit has passed since it.
  void stay_away_until_given_up() {
    const auto given_up = [&] {
      const auto words = host_->words();
      return std::find(words.begin(), words.end(), "closed") != words.end();
    };
    for (;;) {
      const auto progress = outbox_->last_progress();
      const auto limit_at = progress + writer_limit();
      if (clock_->now() < limit_at - 1s) {
        ASSERT_NO_FATAL_FAILURE(stay_away(limit_at - 1s - clock_->now()));
        ASSERT_NO_FATAL_FAILURE(expect_still_holding());
      }
      if (outbox_->last_progress() != progress) continue;
      clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(limit_at - clock_->now()));
      ASSERT_TRUE(eventually([&] { return given_up() || outbox_->last_progress() != progress; }))
          << "the link outlived a service that read nothing for the writer's whole limit";
      if (given_up()) break;
    }
    ASSERT_TRUE(host_->wait_for_run({"closed"}, kFailureBound));
  }

  // The link is still up after `stay_away`, reading nothing while its replies wait.
  void expect_still_holding() {
    EXPECT_FALSE(log_.contains("heartbeat timeout"));
    ASSERT_EQ(host_->words(), (std::vector<std::string>{"connecting", "open"})) << "the link was given up early";
    EXPECT_EQ(outbox_->held_readers(), 1u);
    EXPECT_LE(outbox_->waiting_bytes(), kWaitingBudget + 2 * kReplyBytes);
    EXPECT_FALSE(outbox_->overflowed());
  }

  // Waits until the stand-in has received `count` replies to the burst's requests.
  bool wait_for_burst_replies(std::size_t count) {
    std::size_t replies = 0;
    return service_->wait_for_text(
        [&](const std::string& text) {
          if (burst_reply_number(text)) ++replies;
          return replies >= count;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kFailureBound));
  }

  std::shared_ptr<::dorv::testing::ManualClock> clock_ = std::make_shared<::dorv::testing::ManualClock>();
  LinkTimings timings_;
  std::shared_ptr<testing::RecordingHost> host_ = std::make_shared<testing::RecordingHost>();
  testing::LogCapture log_{"dorv_edge_core::ws::client"};
  std::optional<testing::StandInService> service_;
  std::optional<OutboxSender> outbox_;
};

TEST_F(RepliesWaitingForRoom, AServiceThatReadsAgainWithinTheWriteLimitGetsEveryReply) {
  const Burst burst = burst_until_held();
  ASSERT_NO_FATAL_FAILURE(expect_held_at_budget(burst));

  // Away for all of the writer's limit but a second, and past the silence rule.
  ASSERT_NO_FATAL_FAILURE(stay_away(writer_limit() - 1s));
  ASSERT_NO_FATAL_FAILURE(expect_still_holding());

  service_->resume_reading();
  ASSERT_TRUE(wait_for_burst_replies(burst.requests));
  auto replies = replies_by_connection(*service_);
  ASSERT_EQ(replies.size(), 1u) << "the replies came on more than one connection";
  std::vector<int> numbers = replies.begin()->second;
  std::sort(numbers.begin(), numbers.end());
  std::vector<int> every(burst.requests);
  for (std::size_t i = 0; i < burst.requests; ++i) every[i] = static_cast<int>(i);
  EXPECT_EQ(numbers, every);
  EXPECT_FALSE(outbox_->overflowed());
  EXPECT_EQ(outbox_->waiting_bytes(), 0u);
  EXPECT_EQ(host_->words(), (std::vector<std::string>{"connecting", "open"}));
  EXPECT_TRUE(service_->events("closed").empty());
}

TEST_F(RepliesWaitingForRoom, AServiceAwayLongerThanTheWriteLimitLosesTheConnectionAndItsWaitingReplies) {
  const Burst burst = burst_until_held();
  ASSERT_NO_FATAL_FAILURE(expect_held_at_budget(burst));

  // Up to a second before the writer's limit the link holds on, past the silence rule: the
  // silence is its own doing while it reads nothing. At the limit the writer gives the stalled
  // connection up.
  ASSERT_NO_FATAL_FAILURE(stay_away_until_given_up());

  // The link comes back after its pause, which runs on the same clock.
  const auto pause_end = clock_->now() + timings_.backoff_initial;
  ASSERT_TRUE(eventually([&] { return clock_->has_sleeper_due(pause_end); })) << "the link does not pause";
  clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(timings_.backoff_initial));
  ASSERT_TRUE(host_->wait_for_run({"closed", "connecting", "open"}, kFailureBound));
  EXPECT_FALSE(log_.contains("heartbeat timeout"));
  // The replies that waited on that connection went with it, their memory too.
  EXPECT_TRUE(outbox_->overflowed());
  EXPECT_TRUE(eventually([&] { return outbox_->waiting_bytes() == 0 && outbox_->held_readers() == 0; }))
      << outbox_->waiting_bytes() << " bytes still wait";

  // The link came back; the requests the stand-in sends it from now on are answered there, and
  // no reply of the first connection is ever moved to it.
  auto after = service_->ask(Json{{"type", "acp_session_open"}}, kFailureBound);
  ASSERT_TRUE(after) << "the new connection does not answer";
  auto replies = replies_by_connection(*service_);
  std::string story;
  for (const char* kind : {"open", "closed", "reading_paused", "reading_resumed"}) {
    for (const auto& event : service_->events(kind)) story += fmt::format(" {} {} at {:.1f};", kind, event["conn"].get<int>(), event["t"].get<double>());
  }
  for (const auto& [conn, numbers] : replies) story += fmt::format(" conn {}: {} replies;", conn, numbers.size());
  SCOPED_TRACE(story);
  std::set<int> first(replies[0].begin(), replies[0].end());
  EXPECT_EQ(first.size(), replies[0].size()) << "a reply came twice";
  EXPECT_LT(first.size(), burst.requests) << "no reply was lost with the connection";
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
