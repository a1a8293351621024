// The turn's control record, its permission waiters and running-turn table, the prompt's
// content blocks, the prompt text joins, the model a session reports, the decoding of the
// agent's answer, and the parallel-turn limit.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "acp_turn_helpers.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/acp/permission_waiters.hpp"
#include "dorv/edge/acp/turn/content.hpp"
#include "dorv/edge/acp/turn/control.hpp"
#include "dorv/edge/acp/turn/deadlines.hpp"
#include "dorv/edge/acp/turn/dispatch.hpp"
#include "dorv/edge/acp/turn/parallel_limit.hpp"
#include "dorv/edge/acp/turn/prompt_turn.hpp"

namespace dorv::edge::acp {
namespace {

using namespace std::chrono_literals;
using testing::ManualAcpClock;

// Checks the per-turn control record and the code that acts on it. TurnControl::make starts a
// record read through a manual clock, request_turn_cancel writes to a runtime whose fault agent
// records every line it receives, and forget_permission_waiters and release_turn_slot clean shared
// tables that are matched on the record's identity. The later tests pin down several things: how
// prompts are shaped (prepend_prompt_text, and content blocks parsed and written back in a fixed
// member order), current_model over session options, and decode_prompt_response with its single
// log line. They also cover TurnParallelLimit's hand-off of permits to queued waiters and its
// close, and saturating_deadline near the clock's upper end.
TEST(AcpTurnControl, ANewRecordIsUnstoppedUndispatchedAndStampedNow) {
  ManualAcpClock clock;
  auto control = TurnControl::make(clock);
  EXPECT_FALSE(turn_stop_requested(*control));
  EXPECT_EQ(control->activity->read().last_active, clock.now());
  EXPECT_TRUE(std::holds_alternative<InflightSession::NotDispatched>(control->inflight_session.state));
  EXPECT_FALSE(control->reported_session);
  EXPECT_FALSE(control->cancel_requested_at);

  // Never cancelled: the base is now, and nothing is stored.
  clock.advance(5s);
  // While cancel_requested_at is empty, cancel_base_instant falls back to the clock's current
  // time, and the next check shows that reading it stores nothing.
  EXPECT_EQ(cancel_base_instant(*control, clock), clock.now());
  EXPECT_FALSE(control->cancel_requested_at);

  // Every stamp advances the version and moves the instant.
  const auto before = control->activity->read();
  clock.advance(1s);
  // The clock has moved 5 s and then 1 s since the record was made, so the new last_active is 6 s
  // past construction, and version has risen by exactly one.
  touch_turn_activity(*control->activity, clock);
  const auto after = control->activity->read();
  EXPECT_EQ(after.version, before.version + 1);
  EXPECT_EQ(after.last_active, clock.now());
}

TEST(AcpTurnControl, CancelBeforeDispatchStampsOnceSetsTheFlagAndSendsNothing) {
  // The fault agent writes each raw line it receives to its record, which lets the test see
  // exactly which frames request_turn_cancel sent.
  auto agent = testing::TestAgent::fault();
  AgentRuntime runtime("agent-cancel");
  auto clock = std::make_shared<ManualAcpClock>();
  runtime.clock = clock;
  runtime.connection = agent.connection();
  auto control = TurnControl::make(*clock);

  // Before dispatch there is no session to cancel, so the call only sets the stop flag and stamps
  // the instant; nothing is sent, so there is no error to return.
  EXPECT_FALSE(request_turn_cancel(*control, runtime));
  EXPECT_TRUE(turn_stop_requested(*control));
  ASSERT_TRUE(control->cancel_requested_at);
  EXPECT_EQ(*control->cancel_requested_at, clock->now());

  // A second request changes nothing: the stamp stays, nothing is sent.
  clock->advance(3s);
  EXPECT_FALSE(request_turn_cancel(*control, runtime));
  // The first stamp is kept on a repeat request: after a 3 s advance, the stored instant is now
  // minus 3 s, and cancel_base_instant returns that stored value rather than the current time.
  EXPECT_EQ(*control->cancel_requested_at, clock->now() - 3s);
  EXPECT_EQ(cancel_base_instant(*control, *clock), clock->now() - 3s);

  // A dispatched turn gets its session/cancel, once, without an id.
  auto dispatched = TurnControl::make(*clock);
  // A string state marks the turn as dispatched to session "s-9", which is the id the cancel frame
  // carries.
  dispatched->inflight_session.state = std::string("s-9");
  EXPECT_FALSE(request_turn_cancel(*dispatched, runtime));
  // The second call on the same record must not send a second frame; only one line is expected
  // below.
  EXPECT_FALSE(request_turn_cancel(*dispatched, runtime));
  // Whatever the two calls sent is in the record before a marker sent after them.
  auto lines = testing::lines_before_marker(agent.connection(), [&] { return agent.lines(); });
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  // The frame is a notification with no "id" member, so nothing on the connection waits for an
  // answer to it.
  EXPECT_EQ(lines->at(0), "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s-9\"}}\n");

  // An ended turn is left alone.
  auto ended = TurnControl::make(*clock);
  // Once the session has ended, request_turn_cancel neither sets the flag nor stamps an instant.
  ended->inflight_session.state = InflightSession::Ended{};
  EXPECT_FALSE(request_turn_cancel(*ended, runtime));
  EXPECT_FALSE(turn_stop_requested(*ended));
  EXPECT_FALSE(ended->cancel_requested_at);

  // A closed channel answers the cancel with its reason.
  fail_pending_requests(*runtime.connection.shared(), "gone for good");
  auto late = TurnControl::make(*clock);
  late->inflight_session.state = std::string("s-9");
  // The send failure comes back as the returned string, yet the stop flag is still set, so the
  // turn stops even though the agent never received the cancel.
  EXPECT_EQ(request_turn_cancel(*late, runtime), std::optional<std::string>("gone for good"));
  EXPECT_TRUE(turn_stop_requested(*late));
}

TEST(AcpTurnControl, ForgettingATurnsPermissionWaitersLeavesTheOtherTurnsOfTheConversation) {
  ManualAcpClock clock;
  PermissionWaiterTable table;
  auto first = TurnControl::make(clock);
  auto second = TurnControl::make(clock);  // the same conversation's next turn
  auto a = make_permission_channel();
  auto b = make_permission_channel();
  auto c = make_permission_channel();
  // Each waiter holds its answer sender, a null second member and the owning TurnControl;
  // forget_permission_waiters matches on that last member.
  table.insert("a", {std::move(a.sender), nullptr, first});
  table.insert("b", {std::move(b.sender), nullptr, second});
  table.insert("c", {std::move(c.sender), nullptr, first});

  // Only entries whose turn is the same record as first are removed and their senders dropped, so
  // receivers a and c read Closed while b stays Waiting.
  forget_permission_waiters(table, *first);
  EXPECT_EQ(a.receiver.state(), PermissionAnswerReceiver::State::Closed);
  EXPECT_EQ(c.receiver.state(), PermissionAnswerReceiver::State::Closed);
  EXPECT_EQ(b.receiver.state(), PermissionAnswerReceiver::State::Waiting);
  EXPECT_EQ(table.size(), 1u);
  auto left = table.take("b");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->turn, second);
  // Offering an answer on the remaining sender still reaches b's receiver, which shows that the
  // forget left other turns' channels working.
  EXPECT_TRUE(left->answer.offer("allow"));
  EXPECT_EQ(b.receiver.answer(), "allow");
}

TEST(AcpTurnControl, ReleasingASlotEndsTheTurnAndTakesOnlyItOutOfTheTables) {
  ManualAcpClock clock;
  auto running = std::make_shared<RunningTurnTable>();
  auto waiters = std::make_shared<PermissionWaiterTable>();
  auto one = TurnControl::make(clock);
  auto two = TurnControl::make(clock);
  auto three = TurnControl::make(clock);
  // Three turns of "conv" are added in order, plus one of "other", so both the order after a
  // removal and the untouched key can be checked.
  add_running_turn(*running, "conv", one);
  add_running_turn(*running, "conv", two);
  add_running_turn(*running, "conv", three);
  add_running_turn(*running, "other", TurnControl::make(clock));
  two->inflight_session.state = std::string("s-1");
  auto channel = make_permission_channel();
  waiters->insert("p", {std::move(channel.sender), nullptr, two});

  // The slot bundles the conversation key, the turn and both shared tables; release_turn_slot
  // cleans up through these alone.
  const TurnSlot slot{"conv", two, running, waiters};
  // Releasing ends two's in-flight session, sets its stop flag, closes its permission waiter and
  // removes only two from conv's list.
  release_turn_slot(slot);
  EXPECT_TRUE(two->inflight_session.ended());
  EXPECT_TRUE(turn_stop_requested(*two));
  EXPECT_EQ(channel.receiver.state(), PermissionAnswerReceiver::State::Closed);
  {
    std::lock_guard lock(running->mutex);
    // Removal keeps the order of the remaining turns: one, then three.
    ASSERT_EQ(running->entries["conv"].size(), 2u);
    EXPECT_EQ(running->entries["conv"][0], one);
    EXPECT_EQ(running->entries["conv"][1], three);
  }
  release_turn_slot(slot);  // again: nothing more changes
  // The three left are one and three of "conv" plus the turn of "other".
  EXPECT_EQ(running_turn_count(*running), 3u);

  release_turn_slot(TurnSlot{"conv", one, running, waiters});
  release_turn_slot(TurnSlot{"conv", three, running, waiters});
  // Given a conversation key, the count covers only that key's list, and it is 0 once the key has
  // been erased.
  EXPECT_EQ(running_turn_count(*running, "conv"), 0u);
  std::lock_guard lock(running->mutex);
  EXPECT_FALSE(running->entries.contains("conv"));  // an empty list leaves the table
  EXPECT_TRUE(running->entries.contains("other"));
}

TEST(AcpTurnPrompt, TextIsJoinedToAFirstTextBlockOrPutInFront) {
  struct Case {
    std::vector<ContentBlock> prompt;
    std::vector<ContentBlock> expected;
  };
  const ImageContent image{std::nullopt, "AAAA", "image/png", std::nullopt, std::nullopt};
  // If the first block is text, the new text is joined in front of it with a "\n\n---\n\n"
  // separator. If the first block is not text, a new text block goes in front. An empty prompt
  // gets a single text block.
  const std::vector<Case> cases = {
      {{text_block("B")}, {text_block("A\n\n---\n\nB")}},
      {{ContentBlock(image), text_block("B")}, {text_block("A"), ContentBlock(image), text_block("B")}},
      {{}, {text_block("A")}},
  };
  for (const auto& c : cases) {
    auto prompt = c.prompt;
    prepend_prompt_text(prompt, "A");
    EXPECT_EQ(prompt, c.expected);
  }
  // A resumed conversation: the preamble lands in front of the briefing, which is in front of B.
  std::vector<ContentBlock> prompt = {text_block("B")};
  prepend_prompt_text(prompt, "P");
  // Each call prepends to whatever the first text block holds now, so the later call ends up
  // first: C, then P, then B.
  prepend_prompt_text(prompt, "C");
  EXPECT_EQ(prompt, std::vector<ContentBlock>{text_block("C\n\n---\n\nP\n\n---\n\nB")});
}

TEST(AcpTurnPrompt, ContentBlocksAreWrittenInTheProtocolsMemberOrder) {
  // Each form is already in the writer's member order, so parsing it and writing it back must give
  // the same compact string byte for byte.
  const std::vector<std::string> forms = {
      R"({"type":"text","text":"hi"})",
      R"({"type":"text","annotations":{"audience":["user"],"lastModified":"2025-01-01T00:00:00Z","priority":0.5,"_meta":{"k":1}},"text":"hi","_meta":{"m":true}})",
      R"({"type":"image","data":"AAAA","mimeType":"image/png"})",
      R"({"type":"image","annotations":{"priority":1},"data":"AAAA","mimeType":"image/png","uri":"file:///a.png","_meta":{}})",
      R"({"type":"audio","data":"UklG","mimeType":"audio/wav"})",
      R"({"type":"resource_link","name":"a","uri":"file:///a"})",
      R"({"type":"resource_link","description":"d","mimeType":"text/plain","name":"a","size":12,"title":"t","uri":"file:///a","_meta":{"x":1}})",
      R"({"type":"resource","resource":{"mimeType":"text/plain","text":"body","uri":"file:///a"}})",
      R"({"type":"resource","resource":{"blob":"AAAA","uri":"file:///b","_meta":{}},"_meta":{"y":2}})",
  };
  for (const auto& form : forms) {
    auto block = content_block_from_value(Json::parse(form));
    ASSERT_TRUE(block) << form << ": " << block.error();
    // The comparison is on the compact text, so both member order and the omission of absent
    // optional members count.
    EXPECT_EQ(to_compact(content_block_value(*block)), form);
  }
  // Members arriving in another order, and nulls, are written in the protocol's order.
  auto shuffled = content_block_from_value(
      Json::parse(R"({"uri":"file:///a","name":"a","type":"resource_link","title":null,"size":3})"));
  ASSERT_TRUE(shuffled);
  // The null title is dropped and size moves ahead of uri, giving type, name, size, uri.
  EXPECT_EQ(to_compact(content_block_value(*shuffled)), R"({"type":"resource_link","name":"a","size":3,"uri":"file:///a"})");

  // Each error is the exact text content_block_from_value returns, compared whole, for missing,
  // unknown and wrongly typed members alike.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":"video","data":"x"})", "unknown content block type `video`"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"text","text":3})", "invalid type for `text`"},
      {R"({"type":"image","data":"x"})", "missing field `mimeType`"},
      {R"({"type":"text","text":"x","_meta":[]})", "invalid type for `_meta`"},
      {R"({"type":"resource"})", "missing field `resource`"},
      {R"({"type":"resource_link","name":"a","uri":"u","size":"3"})", "invalid type for `size`"},
  };
  for (const auto& [form, text] : refused) {
    auto block = content_block_from_value(Json::parse(form));
    ASSERT_FALSE(block) << form;
    EXPECT_EQ(block.error(), text) << form;
  }
}

TEST(AcpTurnPrompt, TheModelIsTheCurrentValueOfTheModelOption) {
  // 257 characters is one past the longest accepted value of 256.
  const std::string long_value(257, 'm');
  const std::string longest(256, 'm');
  struct Case {
    std::string options;
    std::optional<std::string> model;
  };
  // An option whose category is "model" wins over one whose id is "model", wherever each stands in
  // the list, and the id match is used only when no category match exists. A value that is not a
  // string, is empty or is too long gives no model. So does a missing currentValue or options that
  // are not an array.
  const std::vector<Case> cases = {
      {R"([{"id":"x","category":"model","currentValue":"by-category"},{"id":"model","currentValue":"by-id"}])",
       "by-category"},
      {R"([{"id":"model","currentValue":"by-id"},{"id":"x","category":"model","currentValue":"by-category"}])",
       "by-category"},
      {R"([{"id":"mode","currentValue":"a"},{"id":"model","currentValue":"by-id"}])", "by-id"},
      {R"([{"id":"model","currentValue":7}])", std::nullopt},
      {R"([{"id":"model","currentValue":""}])", std::nullopt},
      {R"([{"id":"model","currentValue":")" + long_value + R"("}])", std::nullopt},
      {R"([{"id":"model","currentValue":")" + longest + R"("}])", longest},
      {R"([{"category":"model"}])", std::nullopt},
      {R"({"id":"model","currentValue":"x"})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(current_model(Json::parse(c.options)), c.model) << c.options;
  // With no options at all there is no model.
  EXPECT_EQ(current_model(std::nullopt), std::nullopt);
}

TEST(AcpTurnPrompt, TheAnswerDecodesToAStopReasonAndAReadableUsage) {
  // The turn logger is raised to debug so that its messages reach the capture opened on the next
  // line.
  log::logger("dorv_edge_core::acp::agent::turn")->set_level(spdlog::level::debug);
  dorv::testing::LogCapture log({"dorv_edge_core::acp::agent::turn"});
  struct Case {
    std::string answer;
    std::string expected;  // the stop reason and usage, or the error
  };
  // A readable usage is rewritten in a fixed member order (totalTokens, inputTokens, outputTokens,
  // thoughtTokens, cachedWriteTokens, _meta) with null members left out, whatever order the agent
  // sent.
  const std::vector<Case> cases = {
      {R"({"stopReason":"end_turn"})", "end_turn"},
      {R"({"stopReason":"max_tokens","usage":null,"_meta":null})", "max_tokens"},
      {R"({"stopReason":"refusal","usage":{"outputTokens":2,"inputTokens":1,"totalTokens":3}})",
       R"(refusal {"totalTokens":3,"inputTokens":1,"outputTokens":2})"},
      {R"({"stopReason":"end_turn","usage":{"totalTokens":9,"inputTokens":1,"outputTokens":2,"cachedWriteTokens":4,"thoughtTokens":1,"cachedReadTokens":null,"_meta":{"a":1}}})",
       R"(end_turn {"totalTokens":9,"inputTokens":1,"outputTokens":2,"thoughtTokens":1,"cachedWriteTokens":4,"_meta":{"a":1}})"},
      // An unreadable usage is dropped, never the turn.
      {R"({"stopReason":"cancelled","usage":{"totalTokens":"many"}})", "cancelled"},
      {R"({"stopReason":"end_turn","usage":{"totalTokens":-1,"inputTokens":1,"outputTokens":2}})", "end_turn"},
      {R"({})", "decode session/prompt response: missing field `stopReason`"},
      {R"({"stopReason":"done"})",
       "decode session/prompt response: unknown variant `done`, expected one of `end_turn`, `max_tokens`, "
       "`max_turn_requests`, `refusal`, `cancelled`"},
      {R"({"stopReason":3})", "decode session/prompt response: invalid type: number `3`, expected enum StopReason"},
      {R"([1])", "decode session/prompt response: invalid type: sequence, expected struct PromptResponse"},
      {R"("end_turn")",
       "decode session/prompt response: invalid type: string \"end_turn\", expected struct PromptResponse"},
      {R"({"stopReason":"end_turn","_meta":5})", "decode session/prompt response: invalid type: number `5`, expected a map"},
  };
  for (const auto& c : cases) {
    // The second argument is the agent's display name, which appears quoted in the log line
    // checked below.
    auto decoded = decode_prompt_response(Json::parse(c.answer), "Agent One");
    // The string holds the stop reason plus a space and the compact usage, or else the error text,
    // so a single comparison covers success and failure alike.
    std::string got = decoded ? decoded->stop_reason + (decoded->usage ? " " + to_compact(*decoded->usage) : "")
                              : decoded.error();
    EXPECT_EQ(got, c.expected) << c.answer;
  }
  auto texts = log.texts();
  // The count is of this exact text, so the usage holding "many" must be reported exactly once
  // across all cases.
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       R"(acp: 'Agent One' reported a usage this build cannot read: {"totalTokens":"many"})"),
            1);
}

TEST(AcpTurnParallelLimit, PermitsGoToWaitersInOrderAndAnAbandonedWaitKeepsNone) {
  // The limit holds a single permit, so each later acquire must queue until that permit is
  // released.
  TurnParallelLimit limit(1);
  // The helper blocks the test thread until acquire completes; its result is an optional permit
  // that is empty once the limit is closed.
  auto take = [&]() { return rt::block_on(limit.acquire()); };
  auto first = take();
  ASSERT_TRUE(first);
  EXPECT_EQ(limit.available(), 0u);

  // A waiter that is abandoned while waiting leaves the queue.
  auto abandoned = [&]() -> rt::Task<bool> {
    ManualAcpClock clock;
    using namespace boost::asio::experimental::awaitable_operators;
    auto acquire = limit.acquire();
    auto sleep = clock.sleep_until(clock.now());  // ready at once
    // The || operator cancels whichever side loses. The sleep is ready at once, so the queued
    // acquire is cancelled, and index 1 means the sleep finished first.
    auto first_done = co_await (std::move(acquire) || std::move(sleep));
    co_return first_done.index() == 1;
  };
  EXPECT_TRUE(boost::asio::co_spawn(boost::asio::make_strand(rt::io()), abandoned(), boost::asio::use_future).get());
  // A cancelled acquire must leave the wait queue; otherwise a permit released later could go to a
  // waiter that no longer exists.
  EXPECT_EQ(limit.waiting(), 0u);

  // This acquire is spawned without being awaited, so it sits in the queue as a waiter.
  std::future<std::optional<TurnParallelLimit::Permit>> second =
      boost::asio::co_spawn(rt::io(), limit.acquire(), boost::asio::use_future);
  // The wait_until call polls until the acquire is really queued, so the release below takes the
  // hand-off path.
  ASSERT_TRUE(testing::wait_until([&] { return limit.waiting() == 1; }));
  first.reset();  // handed on to the waiter, not back to the pool
  auto got = second.get();
  EXPECT_TRUE(got);
  // Nothing returned to the pool: the released permit went straight to the waiter.
  EXPECT_EQ(limit.available(), 0u);
  got.reset();
  // With nobody waiting, dropping the permit returns it to the pool.
  EXPECT_EQ(limit.available(), 1u);

  // Closed: a waiter ends without a permit, and so does every later acquire.
  auto held = take();
  std::future<std::optional<TurnParallelLimit::Permit>> waiting =
      boost::asio::co_spawn(rt::io(), limit.acquire(), boost::asio::use_future);
  ASSERT_TRUE(testing::wait_until([&] { return limit.waiting() == 1; }));
  // Closing wakes the queued waiter with an empty optional.
  limit.close();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(take());
  held.reset();
  // A permit held across close is still counted back when it is dropped.
  EXPECT_EQ(limit.available(), 1u);
}

TEST(AcpTurnDeadlines, LimitsTooLargeForTheClockNeverFire) {
  const auto start = AcpClock::time_point{} + std::chrono::hours(1);
  // The second argument counts seconds, so 5 gives start plus 5 s.
  EXPECT_EQ(saturating_deadline(start, 5), start + 5s);
  // A limit whose sum would pass the largest time_point clamps to max instead of wrapping, so a
  // deadline at that point is never reached.
  EXPECT_EQ(saturating_deadline(start, std::numeric_limits<std::uint64_t>::max()), AcpClock::time_point::max());
  // Near the top of the range even a 2 s limit saturates.
  EXPECT_EQ(saturating_deadline(AcpClock::time_point::max() - 1s, 2), AcpClock::time_point::max());
}

}  // namespace
}  // namespace dorv::edge::acp
