// The frames of a running turn: numbering under the journal's mutex, what is retained for
// replay within the per-turn and journal-wide limits, what goes out on the current link (and
// the log lines when it cannot), the 64 KiB text tail, and the closing frame in its three
// forms. Retention is also exercised on journal states built directly, where the limits are
// easier to reach than through a turn.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <limits>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/replay.hpp"
#include "dorv/edge/journal/retention.hpp"
#include "dorv/edge/ws/agents/prompt_dispatch.hpp"
#include "dorv/edge/ws/agents/retained_frames.hpp"
#include "dorv/edge/ws/agents/turn_frames.hpp"
#include "dorv/edge/ws/link_slot.hpp"
#include "journal_test_helpers.hpp"
#include "link_test_helpers.hpp"
#include "router_test_helpers.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::ws::agents {
namespace {

using journal::Entry;
using journal::State;
using journal::StateEdit;
using journal::testing::open_entry;
using router_testing::CollectedOutbox;
using router_testing::LogLines;
using namespace std::chrono_literals;

// ---- Retention on states built directly ---------------------------------------------------

// A frame whose compact JSON is exactly `bytes` long.
Json frame_of_size(std::uint64_t sequence, std::size_t bytes) {
  Json frame = {{"action", "acp_result"}, {"sequence", sequence}, {"pad", ""}};
  const std::size_t base = to_compact(frame).size();
  frame["pad"] = std::string(bytes - base, 'x');
  EXPECT_EQ(to_compact(frame).size(), bytes);
  return frame;
}

// Numbers and retains one frame of `bytes` on `entry` as the sink does.
void retain(State& state, Entry& entry, std::size_t bytes) {
  const std::uint64_t sequence = ++entry.last_sequence;
  retain_turn_frame(state, entry, frame_of_size(sequence, bytes), sequence, bytes);
}

// What a replay relies on: the queue holds exactly floor + 1 .. last_sequence, and the byte
// total is the sum of the frames' sizes.
void expect_queue_consistent(const Entry& entry) {
  std::uint64_t expected = entry.floor_sequence + 1;
  std::uint64_t bytes = 0;
  for (const auto& frame : entry.frames) {
    EXPECT_EQ(frame.sequence, expected++) << entry.turn;
    EXPECT_EQ(frame.frame["sequence"], frame.sequence);
    EXPECT_EQ(to_compact(frame.frame).size(), frame.size);
    bytes += frame.size;
  }
  EXPECT_EQ(expected - 1, entry.last_sequence) << entry.turn;
  EXPECT_EQ(bytes, entry.retained_bytes) << entry.turn;
}

struct RetentionCase {
  const char* what;
  std::vector<std::size_t> frames;  // sizes, in order
  std::size_t kept;                 // frames retained afterwards
  std::uint64_t floor;
};

TEST(RetainedFrames, PerTurnLimitsKeepTheNewestFramesAndMoveTheFloor) {
  const std::size_t k128 = kRetainedFrameMaxBytes;
  const RetentionCase cases[] = {
      {"128 frames all stay", std::vector<std::size_t>(128, 100), 128, 0},
      {"the 129th evicts the oldest", std::vector<std::size_t>(129, 100), 128, 1},
      {"300 frames keep the last 128", std::vector<std::size_t>(300, 100), 128, 172},
      {"a frame of exactly 128 KiB is kept", {100, k128}, 2, 0},
      {"a frame of 128 KiB + 1 empties the queue and takes the floor", {100, 100, k128 + 1}, 0, 3},
      {"frames after the oversized one are kept again", {100, k128 + 1, 100, 100}, 2, 2},
      {"exactly 512 KiB stays", {k128, k128, k128, k128}, 4, 0},
      {"one byte over 512 KiB evicts the oldest", {k128, k128, k128, k128, 1'000}, 4, 1},
      {"a large frame evicts as many small ones as it needs", {200'000 / 2, 100'000, 100'000, 100'000, 100'000, 130'000}, 4, 2},
  };
  for (const auto& c : cases) {
    State state;
    state.entries.push_back(open_entry(1));
    Entry& entry = state.entries.back();
    for (auto size : c.frames) retain(state, entry, size);
    EXPECT_EQ(entry.frames.size(), c.kept) << c.what;
    EXPECT_EQ(entry.floor_sequence, c.floor) << c.what;
    EXPECT_LE(entry.retained_bytes, kRetainedBytesPerTurn) << c.what;
    expect_queue_consistent(entry);
  }
}

TEST(RetainedFrames, TheJournalWideLimitTrimsTheOldestTurnsFirst) {
  // Seventeen turns holding 512 KiB each (8.5 MiB): more than retention itself would ever let
  // build up, so the state is made directly.
  State state;
  for (std::uint64_t n = 1; n <= 17; ++n) {
    Entry entry = open_entry(n);
    for (std::uint64_t s = 1; s <= 4; ++s) {
      entry.frames.push_back({frame_of_size(s, kRetainedFrameMaxBytes), s, kRetainedFrameMaxBytes});
      entry.retained_bytes += kRetainedFrameMaxBytes;
    }
    entry.last_sequence = 4;
    state.entries.push_back(std::move(entry));
  }
  state.entries.push_back(open_entry(18));
  retain(state, state.entries.back(), 1'000);

  // 8.5 MiB + 1,000 bytes must lose 512 KiB + 1,000: all of the oldest turn and one frame of
  // the next; the others keep everything, the newest turn its first frame.
  EXPECT_TRUE(state.entries[0].frames.empty());
  EXPECT_EQ(state.entries[0].floor_sequence, 4u);
  EXPECT_EQ(state.entries[1].frames.size(), 3u);
  EXPECT_EQ(state.entries[1].floor_sequence, 1u);
  for (std::size_t i = 2; i < 17; ++i) {
    EXPECT_EQ(state.entries[i].frames.size(), 4u) << i;
    EXPECT_EQ(state.entries[i].floor_sequence, 0u) << i;
  }
  EXPECT_EQ(state.entries[17].frames.size(), 1u);
  std::uint64_t total = 0;
  for (const auto& entry : state.entries) {
    total += entry.retained_bytes;
    expect_queue_consistent(entry);
  }
  EXPECT_LE(total, kRetainedBytesPerJournal);
  EXPECT_GT(total, kRetainedBytesPerJournal - kRetainedFrameMaxBytes) << "no more was removed than needed";
}

TEST(RetainedFrames, ReleasingAnEntryDropsItsFramesAndRaisesTheFloorToItsLastSequence) {
  State state;
  state.entries.push_back(journal::testing::finished_entry(1));
  Entry& entry = state.entries.back();
  for (int i = 0; i < 5; ++i) retain(state, entry, 100);
  journal::release_entry(entry, journal::kReleasedAcknowledged);
  EXPECT_TRUE(entry.frames.empty());
  EXPECT_EQ(entry.retained_bytes, 0u);
  EXPECT_EQ(entry.floor_sequence, 5u);
}

// ---- The sink on a journal, with a link ---------------------------------------------------

constexpr const char* kAgent = "agent";

Json update(std::string_view kind, Json extra = Json::object()) {
  Json u = {{"sessionUpdate", kind}};
  for (auto& [k, v] : extra.items()) u[k] = v;
  return u;
}
TurnEvent chunk(std::string text) {
  return SessionUpdateEvent{update("agent_message_chunk", {{"content", {{"type", "text"}, {"text", std::move(text)}}}})};
}

class TurnSink : public ::testing::Test {
 protected:
  void SetUp() override { link_slot_lock()->outbox = outbox_.sender(); }
  void TearDown() override { link_slot_lock()->outbox.reset(); }

  // A journal (kept in `data_`) holding the running turn "t1" of conversation "c1".
  void open_journal(std::function<void(Entry&)> adjust = {}) {
    auto opened = journal::journal_open(data_.path() / "acp-turns");
    ASSERT_TRUE(opened) << opened.error();
    journal_ = *opened;
    auto status = journal_->update([&](StateEdit& edit) {
      Entry entry = open_entry(1, journal_->now_ms());
      entry.frames_available = true;
      if (adjust) adjust(entry);
      edit.append_entry(std::move(entry));
    });
    ASSERT_TRUE(status) << status.error();
    sink_ = std::make_shared<TurnEventSink>(TurnIds{"t1", kAgent, "c1"}, journal_);
  }

  // The turn's entry as it is in memory (also in a failed journal).
  Entry entry() {
    return journal_->change_memory_only([](State& state) { return state.entries.back(); });
  }

  std::vector<Json> sent() {
    // Frames of a burst may still wait in the turn's line for room on the outbox.
    if (sink_) {
      auto flushed = boost::asio::co_spawn(rt::io(), sink_->flush(), boost::asio::use_future);
      EXPECT_EQ(flushed.wait_for(::dorv::testing::kEventuallyLimit), std::future_status::ready);
    }
    EXPECT_TRUE(outbox_.drain());
    std::vector<Json> out;
    for (const auto& text : outbox_.frames()) out.push_back(Json::parse(text));
    return out;
  }

  dorv::testing::TempDir data_{"dorv-turn-frames"};
  CollectedOutbox outbox_;
  journal::JournalHandle journal_;
  std::shared_ptr<TurnEventSink> sink_;
};

TEST_F(TurnSink, EventsBecomeNumberedRetainedFramesAndPermissionRequestsGoOutUnnumbered) {
  open_journal();
  TurnEventSink& sink = *sink_;
  sink(chunk("Hello, "));
  sink(SessionUpdateEvent{update("tool_call", {{"toolCallId", "call-1"}, {"title", "ls"}})});
  sink(PermissionRequestEvent{"perm-1", {{"toolCallId", "call-1"}}, Json::array({{{"optionId", "yes"}}}), 60'000});
  sink(PermissionResolutionEvent{"answered", "perm-1", {{"toolCallId", "call-1"}}, Json::array(), "yes"});
  sink(PermissionResolutionEvent{"timed out", std::nullopt, {{"toolCallId", "call-2"}}, Json::array(), "reject"});
  sink(SessionUpdateEvent{update("tool_call_update", {{"toolCallId", "call-1"}, {"status", "completed"}})});
  sink(chunk("world"));

  const std::string rid = journal::testing::hex_of(2, 32);
  auto numbered = [&](std::uint64_t sequence, std::string body) {
    return fmt::format(R"({{"action":"acp_result","request_id":"t1",{},"sequence":{},"replay_protocol":1,"result_id":"{}","generation":1,"turn_id":"t1"}})",
                       body, sequence, rid);
  };
  std::vector<std::string> expected = {
      numbered(1, R"("session_update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello, "}})"),
      numbered(2, R"("session_update":{"sessionUpdate":"tool_call","toolCallId":"call-1","title":"ls"})"),
      R"({"action":"acp_permission_request","request_id":"perm-1","agent":"agent","conversation_id":"c1","turn_request_id":"t1","tool_call":{"toolCallId":"call-1"},"options":[{"optionId":"yes"}],"timeout_ms":60000})",
      numbered(3, R"("permission_request":{"tool_call":{"toolCallId":"call-1"},"options":[],"decision":"yes","reason":"answered","request_id":"perm-1"})"),
      numbered(4, R"("permission_request":{"tool_call":{"toolCallId":"call-2"},"options":[],"decision":"reject","reason":"timed out"})"),
      numbered(5, R"("session_update":{"sessionUpdate":"tool_call_update","toolCallId":"call-1","status":"completed"})"),
      numbered(6, R"("session_update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"world"}})"),
  };
  EXPECT_TRUE(outbox_.drain());
  EXPECT_EQ(outbox_.frames(), expected);

  Entry e = entry();
  EXPECT_EQ(e.last_sequence, 6u);
  ASSERT_EQ(e.frames.size(), 6u) << "the permission request is not retained";
  std::size_t k = 0;
  for (const auto& text : expected) {
    if (text.find("acp_permission_request") != std::string::npos) continue;
    EXPECT_EQ(to_compact(e.frames[k].frame), text) << "retained exactly as sent";
    EXPECT_EQ(e.frames[k].size, text.size());
    ++k;
  }
  EXPECT_EQ(sink.tool_calls(), 1u) << "only tool_call updates count";
  EXPECT_EQ(sink.text(), "Hello, world");
  EXPECT_FALSE(sink.text_truncated());
}

TEST_F(TurnSink, AStartedTurnsFramesCarryItsUsageAttribution) {
  open_journal([](Entry& entry) {
    entry.session = journal::SessionUsage{"sess-9", journal::testing::hex_of(7, 32), "model-x", std::nullopt, std::nullopt};
  });
  (*sink_)(chunk("hi"));
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(to_compact(frames[0]).substr(to_compact(frames[0]).find(R"("turn_id")")),
            R"("turn_id":"t1","usage_protocol":1,"session_id":"sess-9","session_epoch":")" +
                journal::testing::hex_of(7, 32) + R"(","model":"model-x"})");
}

// Turns whose "acp_result" frames are dropped: neither numbered, retained nor sent.
struct DroppingTurn {
  const char* what;
  std::function<void(Entry&)> adjust;
  bool fail_journal = false;
};

class TurnSinkDropping : public TurnSink, public ::testing::WithParamInterface<DroppingTurn> {};

TEST_P(TurnSinkDropping, PermissionRequestsStillGoOut) {
  open_journal(GetParam().adjust);
  if (GetParam().fail_journal) {
    // The snapshot writer's temporary file cannot be replaced: the next write fails and latches.
    std::filesystem::create_directories(data_.path() / "acp-turns" / "state.tmp" / "keep");
    auto failed = journal_->update([](StateEdit& edit) { edit.set_admission_floor_ms(edit.state().admission_floor_ms + 1); });
    ASSERT_FALSE(failed);
  }
  const Entry before = entry();
  (*sink_)(chunk("lost"));
  (*sink_)(PermissionRequestEvent{"perm-1", Json::object(), Json::array(), 5});
  (*sink_)(PermissionResolutionEvent{"answered", "perm-1", Json::object(), Json::array(), "yes"});
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["action"], "acp_permission_request");
  const Entry after = entry();
  EXPECT_EQ(after.last_sequence, before.last_sequence);
  EXPECT_TRUE(after.frames.empty());
  EXPECT_EQ(sink_->text(), "lost") << "the request's own tail still records the text";
}

INSTANTIATE_TEST_SUITE_P(
    Turns, TurnSinkDropping,
    ::testing::Values(DroppingTurn{"ended", [](Entry& e) { e.ended = e.created + 5; }},
                      DroppingTurn{"another_conversation", [](Entry& e) { e.conversation = "c2"; }},
                      DroppingTurn{"sequence_exhausted",
                                   [](Entry& e) { e.last_sequence = std::numeric_limits<std::uint64_t>::max(); }},
                      DroppingTurn{"journal_failed", {}, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(TurnSink, FramesLostWithoutALinkAreRetainedAndTheLogSaysSoOncePerChange) {
  open_journal();
  LogLines log{std::string(kTurnLogTarget)};
  (*sink_)(chunk("a"));
  link_slot_lock()->outbox.reset();  // the link drops
  for (int i = 0; i < 3; ++i) (*sink_)(chunk("b"));
  (*sink_)(PermissionRequestEvent{"perm-1", Json::object(), Json::array(), 5});
  link_slot_lock()->outbox = outbox_.sender();  // and comes back
  (*sink_)(chunk("c"));
  (*sink_)(chunk("d"));

  auto frames = sent();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["sequence"], 1);
  EXPECT_EQ(frames[1]["sequence"], 5) << "no gap is closed for lost frames";
  EXPECT_EQ(frames[2]["sequence"], 6);
  EXPECT_EQ(entry().frames.size(), 6u) << "the lost frames are still retained";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"acp: frames of turn 't1' are being dropped — no socket is open",
                                                   "acp: turn 't1' is being heard again"}));
}

// A burst of updates that outruns the link's writer: the outbox takes what a waiting sender may
// (half its queue), the rest waits in the turn's own line, nothing overflows, and once the
// writer runs every frame goes out in numbering order; `flush` (the closing frame's wait)
// resumes only after the last of them was queued, so the frame its caller queues next is
// written after all of them.
TEST_F(TurnSink, ABurstBeyondTheOutboxsRoomWaitsInTheTurnsLineAndGoesOutInOrder) {
  open_journal();
  Outbox stalled = Outbox::create();  // no writer yet: a writer that has not caught up
  link_slot_lock()->outbox = stalled.sender;
  constexpr int kBurst = 300;
  for (int i = 0; i < kBurst; ++i) (*sink_)(chunk(fmt::format("c{}", i)));
  (*sink_)(PermissionRequestEvent{"perm-1", Json::object(), Json::array(), 5});
  EXPECT_EQ(stalled.sender.queued_frames(), kOutboxCapacity / 2);
  EXPECT_FALSE(stalled.sender.overflowed());

  // The request's end, as the dispatch does it: the flush, then the closing frame queued with a
  // wait for room.
  const std::string kClosing = R"({"action":"acp_result","closing":true})";
  std::atomic<bool> flush_resumed{false};
  auto closing_side = [&]() -> rt::Task<void> {
    co_await sink_->flush();
    flush_resumed = true;
    co_await outbox_send(stalled.sender, kClosing);
  };
  auto strand = boost::asio::make_strand(rt::io());
  auto flushed = boost::asio::co_spawn(strand, closing_side(), boost::asio::use_future);
  // A later event on the same strand: the flush's first step has run before it, so a flush that
  // does not wait for the line has resumed by now.
  boost::asio::post(strand, boost::asio::use_future).get();
  EXPECT_FALSE(flush_resumed) << "the flush resumed while the line still held frames";

  auto writer_sink = std::make_shared<ws::testing::GatedSink>();
  auto writer = boost::asio::co_spawn(boost::asio::make_strand(rt::io()),
                                      outbox_writer_task(std::move(stalled.receiver), writer_sink),
                                      boost::asio::use_future);
  ASSERT_EQ(flushed.wait_for(::dorv::testing::kEventuallyLimit), std::future_status::ready);
  ASSERT_TRUE(writer_sink->wait_for_written(kBurst + 2));
  auto written = writer_sink->written();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kBurst + 2));
  for (int i = 0; i < kBurst; ++i) {
    Json frame = Json::parse(written[i]);
    EXPECT_EQ(frame["sequence"], i + 1);
    EXPECT_EQ(frame["session_update"]["content"]["text"], fmt::format("c{}", i));
  }
  EXPECT_EQ(Json::parse(written[kBurst])["action"], "acp_permission_request") << "it keeps its place in the line";
  EXPECT_EQ(written.back(), kClosing) << "a frame queued once the flush resumed comes after every frame of the turn";
  EXPECT_FALSE(stalled.sender.overflowed());
  stalled.writer_abort.abort();
  link_slot_lock()->outbox.reset();
  EXPECT_EQ(writer.wait_for(::dorv::testing::kEventuallyLimit), std::future_status::ready);
}

// The line is bounded: frames that find it full are lost on the link (logged once, still
// retained when small enough), and the frames before them still go out.
TEST_F(TurnSink, AFullLineLosesTheNewestFramesOnly) {
  open_journal();
  LogLines log{std::string(kTurnLogTarget)};
  Outbox stalled = Outbox::create();
  link_slot_lock()->outbox = stalled.sender;
  const std::string big(100 * 1024, 'x');
  // Half the outbox's queue and budget go to the first frames, then the line fills.
  const int fit = static_cast<int>(kOutboxCapacity / 2 + kTurnLineBudget / (big.size() + 300));
  for (int i = 0; i < fit + 10; ++i) (*sink_)(chunk(big));
  EXPECT_FALSE(stalled.sender.overflowed());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"acp: frames of turn 't1' are being dropped — no socket is open"});

  auto writer_sink = std::make_shared<ws::testing::GatedSink>();
  auto writer = boost::asio::co_spawn(boost::asio::make_strand(rt::io()),
                                      outbox_writer_task(std::move(stalled.receiver), writer_sink),
                                      boost::asio::use_future);
  auto flushed = boost::asio::co_spawn(rt::io(), sink_->flush(), boost::asio::use_future);
  ASSERT_EQ(flushed.wait_for(::dorv::testing::kEventuallyLimit), std::future_status::ready);
  // A frame queued now is written after every frame of the turn.
  auto marked = boost::asio::co_spawn(rt::io(), outbox_send(stalled.sender, "marker"), boost::asio::use_future);
  ASSERT_TRUE(router_testing::eventually([&] {
    auto all = writer_sink->written();
    return !all.empty() && all.back() == "marker";
  }, ::dorv::testing::kEventuallyLimit));
  auto written = writer_sink->written();
  written.pop_back();
  EXPECT_GT(written.size(), kOutboxCapacity / 2) << "the line carried frames";
  EXPECT_LT(written.size(), static_cast<std::size_t>(fit + 10)) << "the full line lost frames";
  EXPECT_GE(written.size() + 3, static_cast<std::size_t>(fit)) << "the line holds its budget's worth";
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(Json::parse(written[i])["sequence"], i + 1);
  EXPECT_EQ(entry().last_sequence, static_cast<std::uint64_t>(fit + 10)) << "lost frames keep their numbers";
  stalled.writer_abort.abort();
  link_slot_lock()->outbox.reset();
  EXPECT_EQ(writer.wait_for(::dorv::testing::kEventuallyLimit), std::future_status::ready);
}

TEST_F(TurnSink, AnOversizedFrameIsSentButNotKept) {
  open_journal();
  (*sink_)(chunk("small"));
  (*sink_)(chunk(std::string(kRetainedFrameMaxBytes, 'x')));  // over the limit once numbered
  (*sink_)(chunk("after"));
  auto frames = sent();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1]["sequence"], 2);
  Entry e = entry();
  EXPECT_EQ(e.floor_sequence, 2u);
  ASSERT_EQ(e.frames.size(), 1u);
  EXPECT_EQ(e.frames[0].sequence, 3u);
}

TEST_F(TurnSink, TheReplayServesTheRetainedFramesAsTheyWereSent) {
  open_journal();
  for (int i = 0; i < 40; ++i) (*sink_)(chunk(fmt::format("piece {} ", i)));
  auto frames = sent();
  auto page = journal::journal_replay(*journal_, kAgent, "c1", "t1", 30);
  ASSERT_TRUE(page) << page.error();
  const Json& replay = (*page)["replay"];
  ASSERT_EQ(replay["events"].size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(replay["events"][i], frames[30 + i]);
  EXPECT_EQ(replay["through_sequence"], 40);
  EXPECT_EQ(replay["more"], false);
  EXPECT_EQ(replay["gap"], false);
  EXPECT_EQ((*page)["last_sequence"], 40);
}

TEST_F(TurnSink, TheJournalTextRecorderKeepsTheEntrysTextAndFeedsTheSink) {
  open_journal();
  auto recorder = journal_text_recorder(journal::testing::hex_of(2, 32), journal_, sink_);
  recorder(chunk("one "));
  recorder(SessionUpdateEvent{update("agent_thought_chunk", {{"content", {{"type", "text"}, {"text", "hmm"}}}})});
  recorder(SessionUpdateEvent{update("agent_message_chunk", {{"content", {{"type", "image"}, {"data", "AA=="}}}})});
  recorder(chunk("two"));
  EXPECT_EQ(entry().text, "one two");
  EXPECT_EQ(sink_->text(), "one two");
  EXPECT_EQ(sent().size(), 4u);
}

// ---- The 64 KiB text tail -------------------------------------------------------------------

TEST(TurnTextTail, KeepsTheNewestTextAndNeverSplitsACharacter) {
  const std::size_t L = journal::kMaxTurnTextBytes;
  {
    std::string buffer;
    bool truncated = false;
    std::string all;
    for (int i = 0; i < 70; ++i) {
      std::string piece(1000, static_cast<char>('a' + i % 26));
      all += piece;
      journal::append_text_tail(buffer, truncated, piece);
    }
    EXPECT_EQ(buffer, all.substr(all.size() - L));
    EXPECT_TRUE(truncated);
  }
  {
    // A cut that falls inside a three-byte character moves on to the next character.
    std::string buffer = std::string(L - 2, 'a');
    buffer.replace(0, 3, "\xE2\x82\xAC");  // "€" at the front
    bool truncated = false;
    journal::append_text_tail(buffer, truncated, "xyz");  // must drop 1 byte: lands inside "€"
    EXPECT_EQ(buffer.size(), L - 2 - 3 + 3);
    EXPECT_EQ(buffer.substr(buffer.size() - 3), "xyz");
    EXPECT_EQ(buffer[0], 'a');
    EXPECT_TRUE(truncated);
  }
  {
    // A single piece of exactly the limit is kept whole; one longer keeps its own tail.
    std::string buffer = "old";
    bool truncated = false;
    journal::append_text_tail(buffer, truncated, std::string(L, 'z'));
    EXPECT_EQ(buffer, std::string(L, 'z'));
    EXPECT_TRUE(truncated);
    std::string longer = "\xC3\xA9" + std::string(L, 'q');  // "é" then L bytes: the cut is at byte 2
    journal::append_text_tail(buffer, truncated, longer);
    EXPECT_EQ(buffer, std::string(L, 'q'));
  }
  {
    std::string buffer;
    bool truncated = false;
    journal::append_text_tail(buffer, truncated, std::string(L, 'a'));
    EXPECT_FALSE(truncated) << "exactly the limit fits";
  }
}

// ---- The closing frame --------------------------------------------------------------------

TurnTally tally(bool truncated = false) { return {"r-1", "coder", "c-1", 1234, 3, truncated}; }

Json finished_projection() {
  return Json::parse(R"({"agent":"coder","conversation_id":"c-1","turn_id":"r-1","result_id":"0123456789abcdef0123456789abcdef",
    "generation":2,"replay_protocol":1,"last_sequence":7,"result_protocol":1,"retention_secs":86400,
    "tool_checkpoint":{"observed":true},"text":"done","text_truncated":false,"stop_reason":"end_turn",
    "session_id":"s-1","state":"finished","ended_ago_ms":5})");
}

TEST(TurnClosingFrame, TheThreeFormsAndTheirEdgeLogRecords) {
  // The desktop's: a failure without a projection has no code and exactly three keys.
  auto refused = build_turn_closing(tally(), PromptOutcome::failure("no such ACP agent running: coder"));
  EXPECT_EQ(to_compact(refused.frame),
            R"({"action":"acp_result","request_id":"r-1","error":"no such ACP agent running: coder"})");
  EXPECT_EQ(to_compact(refused.record),
            R"({"agent":"coder","conversationId":"c-1","durationMs":1234,"toolCalls":3,"status":"error","error":"no such ACP agent running: coder"})");

  // A failure of a finished turn: the code from the prefix, the truncation, the result's fields.
  Json failed_projection = finished_projection();
  failed_projection.erase("stop_reason");
  failed_projection["error_reason"] = "acp_turn_interrupted: the ACP agent process ended";
  auto failed = build_turn_closing(tally(true), PromptOutcome::failure("acp_turn_interrupted: the ACP agent process ended",
                                                                       failed_projection));
  EXPECT_EQ(to_compact(failed.frame),
            R"({"action":"acp_result","request_id":"r-1","error":"acp_turn_interrupted: the ACP agent process ended","error_code":"acp_turn_interrupted","text_truncated":false,"session_id":"s-1","agent":"coder","conversation_id":"c-1","turn_id":"r-1","result_id":"0123456789abcdef0123456789abcdef","generation":2,"result_protocol":1,"replay_protocol":1,"last_sequence":7,"retention_secs":86400,"text":"done","tool_checkpoint":{"observed":true}})")
      << "text_truncated keeps its place and takes the projection's value";
  EXPECT_EQ(failed.record["status"], "error");

  // Success with session usage and usage.
  PromptOutcome::Success success;
  success.session_id = "s-1";
  success.stop_reason = "end_turn";
  success.session_usage = journal::SessionUsage{"s-1", std::string(32, 'e'), std::nullopt, "adapter 1.0", std::nullopt};
  success.usage = Json{{"totalTokens", 10}, {"inputTokens", 7}, {"outputTokens", 3}};
  auto ok = build_turn_closing(tally(), PromptOutcome{success, std::nullopt});
  EXPECT_EQ(to_compact(ok.frame),
            R"({"action":"acp_result","request_id":"r-1","stop_reason":"end_turn","done":true,"session_id":"s-1","usage_protocol":1,"session_epoch":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","adapter_info":"adapter 1.0","usage":{"totalTokens":10,"inputTokens":7,"outputTokens":3}})");
  EXPECT_EQ(to_compact(ok.record),
            R"({"agent":"coder","conversationId":"c-1","durationMs":1234,"toolCalls":3,"status":"ok","stopReason":"end_turn","usage":{"totalTokens":10,"inputTokens":7,"outputTokens":3}})");

  // A running turn's projection is the frame itself, and the record says "in_flight".
  Json running = Json::parse(R"({"agent":"coder","conversation_id":"c-1","turn_id":"r-1","state":"running","running_for_ms":9})");
  auto in_flight = build_turn_closing(tally(), retained_outcome(running));
  EXPECT_EQ(to_compact(in_flight.frame),
            R"({"agent":"coder","conversation_id":"c-1","turn_id":"r-1","state":"running","running_for_ms":9,"replayed":true,"action":"acp_result","request_id":"r-1"})");
  EXPECT_EQ(in_flight.record["status"], "in_flight");
  EXPECT_FALSE(in_flight.record.contains("error"));
}

TEST(TurnClosingFrame, ARetainedResultAnswersByItsState) {
  struct Case {
    const char* state;
    std::optional<std::string> error;  // none: success
  };
  const Case cases[] = {
      {"queued", "acp_turn_in_progress: this admission is already owned"},
      {"running", "acp_turn_in_progress: this admission is already owned"},
      {"finished", std::nullopt},
      {"acknowledged", "acp_result_acknowledged: result is already held by the backend"},
      {"expired", "acp_result_expired: retained payload expired"},
      {"unpersisted", "acp_result_expired: retained payload expired"},
  };
  for (const auto& c : cases) {
    Json projection = finished_projection();
    projection["state"] = c.state;
    PromptOutcome outcome = retained_outcome(projection);
    ASSERT_TRUE(outcome.projection);
    EXPECT_EQ((*outcome.projection)["replayed"], true);
    if (c.error) {
      EXPECT_EQ(std::get<std::string>(outcome.value), *c.error) << c.state;
      continue;
    }
    const auto& success = std::get<PromptOutcome::Success>(outcome.value);
    EXPECT_EQ(success.session_id, "s-1");
    EXPECT_EQ(success.stop_reason, "end_turn");
    auto frame = build_turn_closing(tally(), outcome).frame;
    EXPECT_EQ(frame["replayed"], true);
    EXPECT_EQ(frame["text"], "done");
    EXPECT_EQ(frame["done"], true);
  }
  // A finished result with an error reason fails with it; one without a stop reason ended a turn.
  Json errored = finished_projection();
  errored["error_reason"] = "acp_turn_uncertain: x";
  EXPECT_EQ(std::get<std::string>(retained_outcome(errored).value), "acp_turn_uncertain: x");
  Json bare = finished_projection();
  bare.erase("stop_reason");
  bare.erase("session_id");
  const auto outcome_of_bare = retained_outcome(bare);
  const auto& success = std::get<PromptOutcome::Success>(outcome_of_bare.value);
  EXPECT_EQ(success.stop_reason, "end_turn");
  EXPECT_EQ(success.session_id, "");
}

TEST(TurnClosingFrame, DurationsCountWholeMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(duration_ms(seconds(2) + nanoseconds(999'999)), 2000u);
  EXPECT_EQ(duration_ms(milliseconds(1500) + nanoseconds(1)), 1500u);
  EXPECT_EQ(duration_ms(nanoseconds(0)), 0u);
}

}  // namespace
}  // namespace dorv::edge::ws::agents
