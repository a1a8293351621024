// Retention at its exact boundaries, release, and replay of retained frames.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/replay.hpp"
#include "dorv/edge/journal/retention.hpp"
#include "journal_test_helpers.hpp"

namespace dorv::edge::journal {
namespace {

using namespace journal::testing;

// Milliseconds: 24 × 60 × 60 × 1000 = 86,400,000 in a day, and seven of those in a week.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kWeek = 604'800'000;

// Rules shown by the table: an entry ended at least a day ago is released, and one created at
// least a week ago is removed. The week is counted from created, so an entry ended just now is
// still removed, and a clock behind ended changes nothing.
TEST(JournalRetention, ReleaseAndRemovalAtTheirBoundaries) {
  struct Case {
    const char* name;
    std::uint64_t created, ended, now;
    std::optional<std::uint64_t> issued;
    bool released, removed;
  };
  // Ten weeks in, so that no time in the table goes below zero.
  const std::uint64_t t0 = 10 * kWeek;
  const std::vector<Case> cases = {
      {"ended a day less one ms ago", t0, t0, t0 + kDay - 1, {}, false, false},
      {"ended a day ago", t0, t0, t0 + kDay, {}, true, false},
      {"created a week less one ms ago", t0, t0 + 1, t0 + kWeek - 1, {}, true, false},
      {"created a week ago", t0, t0 + kWeek - 1, t0 + kWeek, {}, false, true},
      {"created a week ago, ended just now", t0, t0 + kWeek, t0 + kWeek, {}, false, true},
      {"clock before the end", t0, t0 + 5, t0, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State state;
    Entry e = finished_entry(1, c.created);
    e.ended = c.ended;
    e.issued_at_ms = c.issued;
    state.entries.push_back(e);
    // StateEdit records whether the pass changed anything; changed() must be true exactly when a
    // release or a removal happened.
    StateEdit edit(state);
    journal_expire_entries(edit, c.now);
    EXPECT_EQ(edit.changed(), c.released || c.removed);
    if (c.removed) {
      EXPECT_TRUE(state.entries.empty());
      // With no issue time, the floor rises to the removed entry's created.
      EXPECT_EQ(state.admission_floor_ms, c.created);
      continue;
    }
    ASSERT_EQ(state.entries.size(), 1u);
    EXPECT_EQ(state.entries[0].released.has_value(), c.released);
    // A second pass over the already released entry must find nothing left to do.
    StateEdit again(state);
    journal_expire_entries(again, c.now);
    EXPECT_FALSE(again.changed());  // a second pass finds nothing
  }
}

TEST(JournalRetention, RemovalFromTheMiddleRaisesTheFloor) {
  const std::uint64_t now = 20 * kWeek;
  State state;
  // The floor starts far below every entry, so the removals below are what raise it.
  state.admission_floor_ms = 5;
  state.entries.push_back(finished_entry(1, now - 1000));          // young: stays
  state.entries.push_back(finished_entry(2, now - kWeek));         // old: removed
  state.entries.back().issued_at_ms = now - kWeek - 50;
  // Old, but with no ended time, so neither release nor removal applies.
  Entry unfinished = open_entry(3, now - 3 * kWeek);               // old but running: stays
  unfinished.started = now - 3 * kWeek;
  state.entries.push_back(unfinished);
  state.entries.push_back(finished_entry(4, now - 2 * kWeek));     // old, no issue time: removed
  state.entries.back().released = "acknowledged";
  state.entries.back().terminal.reset();
  state.entries.push_back(finished_entry(5, now - 2000));          // young: stays
  // Calls the overload that works on the State directly, with no edit tracking.
  journal_expire_entries(state, now);
  std::vector<std::string> turns;
  for (const auto& e : state.entries) turns.push_back(e.turn);
  EXPECT_EQ(turns, (std::vector<std::string>{"t1", "t3", "t5"}));
  // The larger of issued_at_ms (entry 2) and created (entry 4, which has no issue time).
  EXPECT_EQ(state.admission_floor_ms, now - kWeek - 50);
  // Removal around the running entry leaves it unfinished.
  EXPECT_FALSE(state.entries[1].ended);

  // The floor only rises.
  state.admission_floor_ms = now;
  // Entry 6 is removed and would suggest a floor of now − kWeek, but the floor stays at now
  // because it never goes down.
  state.entries.push_back(finished_entry(6, now - kWeek));
  journal_expire_entries(state, now);
  EXPECT_EQ(state.admission_floor_ms, now);
}

// One pass that releases an entry and removes an older, already released one in front of it:
// the release is the pass's first change, then the released entry moves down a place and the
// last place is gone. The edit still counts the pass as a change (without looking for the
// released entry where it no longer stands, past the end of the list) and takes it back whole.
TEST(JournalRetention, AReleaseBehindARemovedEntryIsAChangeAndUndoesWhole) {
  const std::uint64_t now = 20 * kWeek;
  struct Case {
    const char* name;
    std::size_t entries_after;  // finished young entries after the released one
  };
  for (const Case& c : {Case{"released entry last", 0}, Case{"released entry in the middle", 2}}) {
    SCOPED_TRACE(c.name);
    State state;
    // Already released and a week old, so it goes; this shifts every later entry down one place.
    state.entries.push_back(finished_entry(1, now - kWeek));        // old and acknowledged: removed
    state.entries.back().released = "acknowledged";
    state.entries.back().terminal.reset();
    // Created and ended two days ago: old enough to release, too young to remove.
    state.entries.push_back(finished_entry(2, now - 2 * kDay));     // ended two days ago: released
    state.entries.back().ended = now - 2 * kDay;
    for (std::size_t i = 0; i < c.entries_after; ++i) state.entries.push_back(finished_entry(3 + i, now - 1000));
    // A full copy, so that undo can be compared against the state as it was before the pass.
    const State before = state;

    StateEdit edit(state);
    journal_expire_entries(edit, now);
    ASSERT_EQ(state.entries.size(), 1 + c.entries_after);
    EXPECT_EQ(state.entries[0].turn, "t2");
    EXPECT_EQ(state.entries[0].released, "expired");
    EXPECT_TRUE(edit.changed());

    // Undo restores both the release and the removal, and resets changed() to false.
    edit.undo();
    EXPECT_EQ(state, before);
    EXPECT_FALSE(edit.changed());
  }
}

TEST(JournalRetention, ReleaseDropsContentAndKeepsIdentity) {
  Entry e = finished_entry(1);
  e.frames_available = true;
  e.last_sequence = 9;
  e.frames.push_back({Json{{"seq", 9}}, 9, 10});
  e.retained_bytes = 10;
  e.tools.observed = true;
  e.tools.calls["c"] = Json::object();
  e.text = "t";
  e.text_truncated = true;
  e.session_binding = std::string(64, 'a');
  e.conversation_claimed = true;
  // An entry that was already released is released again under the new reason, which replaces
  // "acknowledged".
  e.released = "acknowledged";
  Entry kept = e;
  release_entry(e, "expired");
  EXPECT_EQ(e.released, "expired");
  // floor_sequence takes last_sequence, 9, marking every frame up to 9 as no longer retained.
  EXPECT_EQ(e.floor_sequence, 9u);
  EXPECT_TRUE(e.frames.empty());
  EXPECT_EQ(e.retained_bytes, 0u);
  EXPECT_FALSE(e.terminal || e.prompt || e.session);
  EXPECT_EQ(e.tools, Checkpoint{});
  EXPECT_TRUE(e.text.empty());
  EXPECT_FALSE(e.text_truncated);
  // Identity and timing fields survive the release, including session_binding and
  // conversation_claimed.
  EXPECT_EQ(std::tie(e.agent, e.conversation, e.turn, e.result_id, e.generation, e.last_sequence, e.payload_hash,
                     e.created, e.started, e.ended, e.session_binding, e.conversation_claimed),
            std::tie(kept.agent, kept.conversation, kept.turn, kept.result_id, kept.generation, kept.last_sequence,
                     kept.payload_hash, kept.created, kept.started, kept.ended, kept.session_binding,
                     kept.conversation_claimed));
}

TEST(JournalRetention, TurnMatching) {
  Entry e = open_entry(1);
  EXPECT_TRUE(entry_matches_turn("agent", "c1", "t1", e));
  // Turn ids compare case-sensitively.
  EXPECT_FALSE(entry_matches_turn("agent", "c1", "T1", e));
  EXPECT_FALSE(entry_matches_turn("agent", "c2", "t1", e));
  // With no turn given, any turn of that agent and conversation matches.
  EXPECT_TRUE(entry_matches_turn_opt("agent", "c1", std::nullopt, e));
  EXPECT_FALSE(entry_matches_turn_opt("agent", "c1", "t2", e));
  EXPECT_FALSE(entry_matches_turn_opt("other", "c1", std::nullopt, e));
}

// A running turn of this process with `count` frames of `size` bytes each (sequences 1..count).
Entry running_with_frames(std::size_t count, std::uint64_t size) {
  Entry e = open_entry(1);
  // Setting started with no ended makes the entry a running turn.
  e.started = e.created;
  // frames_available marks frames that this process holds in memory.
  e.frames_available = true;
  for (std::uint64_t seq = 1; seq <= count; ++seq) {
    // Each frame carries its JSON, its sequence and its counted size in bytes.
    e.frames.push_back({Json{{"seq", seq}}, seq, size});
    e.retained_bytes += size;
  }
  e.last_sequence = count;
  return e;
}

// Collects the "seq" of each replayed event, in order.
std::vector<std::uint64_t> sequences(const Json& answer) {
  std::vector<std::uint64_t> out;
  for (const auto& f : answer["replay"]["events"]) out.push_back(f["seq"].get<std::uint64_t>());
  return out;
}

TEST(JournalReplay, PagesOfThirtyTwoFrames) {
  State state;
  // 40 frames × 100 bytes = 4,000 bytes, far under the byte budget, so the 32-frame limit alone
  // ends the first page.
  state.entries.push_back(running_with_frames(40, 100));
  Journal journal{state};
  auto first = journal_replay(journal, "agent", "c1", "t1", 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(sequences(*first).size(), 32u);
  // compact_text shows that through_sequence is the number 32, not a string.
  EXPECT_EQ(compact_text((*first)["replay"]["through_sequence"]), "32");
  EXPECT_EQ((*first)["replay"]["more"], true);
  EXPECT_EQ((*first)["replay"]["gap"], false);
  EXPECT_EQ((*first)["state"], "running");

  auto second = journal_replay(journal, "agent", "c1", "t1", 32);
  ASSERT_TRUE(second);
  EXPECT_EQ(sequences(*second), (std::vector<std::uint64_t>{33, 34, 35, 36, 37, 38, 39, 40}));
  EXPECT_EQ((*second)["replay"]["more"], false);
  EXPECT_EQ((*second)["replay"]["through_sequence"], 40);

  // The replay object: six members, after the projection's own.
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*second)["replay"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"events", "through_sequence", "gap", "unavailable", "more", "floor_sequence"}));
  // The replay object is the answer's last member.
  EXPECT_EQ(std::prev((*second).end()).key(), "replay");

  // A cursor equal to last_sequence is valid and returns an empty page; one past it is an error.
  auto end = journal_replay(journal, "agent", "c1", "t1", 40);
  ASSERT_TRUE(end);
  EXPECT_TRUE(sequences(*end).empty());
  EXPECT_EQ((*end)["replay"]["through_sequence"], 40);
  auto beyond = journal_replay(journal, "agent", "c1", "t1", 41);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "acp_replay_cursor_invalid: cursor is beyond this turn");
}

TEST(JournalReplay, ByteBudgetStartsTheNextPage) {
  State state;
  // 524,288 = 4 x 131,072: four frames fit exactly; the fifth starts the next page.
  state.entries.push_back(running_with_frames(6, 131'072));
  Journal journal{state};
  auto first = journal_replay(journal, "agent", "c1", "t1", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(sequences(*first), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ((*first)["replay"]["more"], true);
  auto next = journal_replay(journal, "agent", "c1", "t1", 4);
  EXPECT_EQ(sequences(*next), (std::vector<std::uint64_t>{5, 6}));

  // One byte more in the fourth frame and it waits for the next page.
  state.entries[0].frames[3].size += 1;
  // A new Journal over the changed copy; the first journal keeps its own state.
  Journal tighter{state};
  EXPECT_EQ(sequences(*journal_replay(tighter, "agent", "c1", "t1", 0)), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(JournalReplay, FloorGapAndLoadedEntries) {
  State state;
  Entry trimmed = running_with_frames(10, 10);
  // Frames 1 to 5 are gone and the floor records it.
  trimmed.frames.erase(trimmed.frames.begin(), trimmed.frames.begin() + 5);  // 6..10 kept
  trimmed.floor_sequence = 5;
  state.entries.push_back(trimmed);
  Entry loaded = finished_entry(2);
  // A finished entry with no frames in this process reports unavailable rather than an empty run
  // of frames.
  loaded.last_sequence = 17;  // read from the file: no frames of this process
  state.entries.push_back(loaded);
  TestClock clock(5'000);
  Journal journal{state, clock.clock()};

  // Cursor 2 lies below floor 5, so the page starts at the first kept frame, 6, and reports a gap.
  auto gap = journal_replay(journal, "agent", "c1", "t1", 2);
  ASSERT_TRUE(gap);
  EXPECT_EQ(sequences(*gap), (std::vector<std::uint64_t>{6, 7, 8, 9, 10}));
  EXPECT_EQ((*gap)["replay"]["gap"], true);
  EXPECT_EQ((*gap)["replay"]["floor_sequence"], 5);

  // Every cursor, even 99, which is past last_sequence, gets the same unavailable answer instead
  // of a cursor error, with through_sequence set to last_sequence.
  for (std::uint64_t cursor : {0u, 17u, 99u}) {
    auto restarted = journal_replay(journal, "agent", "c2", "t2", cursor);
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(compact_text((*restarted)["replay"]),
              R"({"events":[],"through_sequence":17,"gap":true,"unavailable":true,"more":false,"floor_sequence":0})");
    EXPECT_EQ((*restarted)["state"], "finished");
  }
}

TEST(JournalReplay, IdentityAndUnknownTurns) {
  State state;
  state.entries.push_back(running_with_frames(3, 10));
  Journal journal{state};
  const std::string id = state.entries[0].result_id;
  // ReplayIdentity pairs a result id with a generation; a match needs both the entry's id and
  // generation 1.
  EXPECT_TRUE(journal_replay(journal, "agent", "c1", "t1", 0, ReplayIdentity{id, 1}));
  EXPECT_EQ(error_of(journal_replay(journal, "agent", "c1", "t1", 0, ReplayIdentity{id, 2})),
            "acp_result_identity_mismatch: replay belongs to another result");
  // The id here differs from the entry's.
  EXPECT_EQ(error_of(journal_replay(journal, "agent", "c1", "t1", 0, ReplayIdentity{std::string(32, '0'), 1})),
            "acp_result_identity_mismatch: replay belongs to another result");
  // An unknown turn is reported as not retained, not as a mismatch.
  EXPECT_EQ(error_of(journal_replay(journal, "agent", "c1", "t9", 0)),
            "acp_result_unavailable: replay identity is not retained");
}

TEST(JournalReplay, RetentionRunsFirstAndIsCommitted) {
  TestClock clock(100 * kWeek);
  State state;
  Entry done = running_with_frames(3, 10);
  // Ended exactly a day before the clock, so the release applies on this very call.
  done.created = clock.now() - kDay - 10;
  done.ended = clock.now() - kDay;
  done.terminal = Json{{"text", ""}, {"text_truncated", false}, {"stop_reason", "end_turn"}};
  state.entries.push_back(done);
  Journal journal{state, clock.clock()};
  // The replay runs retention before it answers. Cursor 1 lies below the new floor, 3, so the page
  // is empty and reports a gap, not unavailable.
  auto answer = journal_replay(journal, "agent", "c1", "t1", 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["state"], "expired");
  EXPECT_EQ((*answer)["error_reason"], "acp_result_expired: retained result expired");
  EXPECT_EQ(compact_text((*answer)["replay"]),
            R"({"events":[],"through_sequence":3,"gap":true,"unavailable":false,"more":false,"floor_sequence":3})");
  // The release was committed to the journal's own state, not only reflected in the answer.
  EXPECT_EQ(*journal.read([](const State& s) { return s.entries[0].released; }), "expired");
}

}  // namespace
}  // namespace dorv::edge::journal
