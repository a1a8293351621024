// A turn-state read answered at once, without the journal's queue: only what the queue would
// answer, only when nothing changes and no queued operation could be overtaken.
#include <gtest/gtest.h>

#include <future>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/retention.hpp"
#include "dorv/edge/ws/agents/journal_queue.hpp"
#include "dorv/edge/ws/agents/turn_records.hpp"
#include "journal_test_helpers.hpp"

namespace dorv::edge::ws::agents {
namespace {

using journal::testing::finished_entry;
using journal::testing::open_entry;
using journal::testing::TestClock;

struct OpenTurnJournal {
  dorv::testing::TempDir dir{"turn-state-at-hand"};
  TestClock clock;
  journal::JournalHandle journal;
  std::filesystem::path root() const { return dir.path() / "acp-turns"; }

  OpenTurnJournal() {
    auto opened = journal::journal_open(root(), {.clock = clock.clock()});
    EXPECT_TRUE(opened) << opened.error();
    journal = *opened;
    EXPECT_TRUE(journal->update([](journal::StateEdit& e) {
      e.append_entry(finished_entry(1));
      e.append_entry(open_entry(2));
    }));
  }
  journal::State state() { return journal->change_memory_only([](journal::State& s) { return s; }); }
};

TurnStateQuery query_of(const Json& request, std::string conversation) {
  return read_turn_state_query(request, "agent", std::move(conversation));
}

std::string text_of(const Result<Json>& r) { return r ? to_compact(*r) : "error: " + r.error(); }

TEST(TurnStateAtHand, AnswersWhatTheQueueWouldWhenNothingChanges) {
  OpenTurnJournal open;
  const journal::State before = open.state();
  struct Case {
    const char* name;
    Json request;
    std::string conversation;
  };
  const std::vector<Case> cases = {
      {"a finished latest turn", Json::object(), "c1"},
      {"a running latest turn", Json::object(), "c2"},
      {"a named turn", {{"turn_id", "t1"}}, "c1"},
      {"an unknown turn", {{"turn_id", "t9"}}, "c1"},
      {"a conversation without turns", Json::object(), "c7"},
      {"a claim of a running turn claims nothing", {{"claim", true}}, "c2"},
      {"a claim under result protocol 1 is no claim", {{"claim", true}, {"result_protocol", 1}}, "c1"},
  };
  for (const auto& c : cases) {
    const TurnStateQuery query = query_of(c.request, c.conversation);
    auto at_hand = turn_state_body_at_hand(open.root(), query);
    ASSERT_TRUE(at_hand) << c.name;
    EXPECT_EQ(text_of(*at_hand), text_of(turn_state_body(*open.journal, query))) << c.name;
  }
  EXPECT_EQ(open.state(), before);
}

TEST(TurnStateAtHand, LeavesToTheQueueWhatChangesOrCannotBeSeenAtOnce) {
  OpenTurnJournal open;
  const journal::State before = open.state();

  // A claim of a finished result changes the entry.
  EXPECT_FALSE(turn_state_body_at_hand(open.root(), query_of({{"claim", true}}, "c1")));
  // The replay form reads the retained frames: always through the queue.
  EXPECT_FALSE(turn_state_body_at_hand(open.root(), query_of({{"replay_protocol", 1}, {"turn_id", "t1"},
                                                               {"after_sequence", 0}},
                                                              "c1")));
  // A journal that is not open yet, and a folder that is not absolute.
  dorv::testing::TempDir other("turn-state-at-hand-other");
  EXPECT_FALSE(turn_state_body_at_hand(other.path() / "acp-turns", query_of(Json::object(), "c1")));
  EXPECT_FALSE(turn_state_body_at_hand("relative/acp-turns", query_of(Json::object(), "c1")));
  EXPECT_EQ(open.state(), before);

  // A result whose retention is due: the read would release it.
  open.clock.set(1'000 + journal::kReleaseAfterMs + 10);
  EXPECT_FALSE(turn_state_body_at_hand(open.root(), query_of(Json::object(), "c1")));
  EXPECT_EQ(open.state(), before);
}

// Holds the journal's queue until `released`. Everything is passed by pointer and owned by the
// test: g++ 12 can destroy a by-value coroutine parameter a second time after the frame's last
// use, which for a reference-counted future drops the test's own reference under it.
rt::Task<void> hold_the_queue(const std::shared_future<void>* released, std::promise<void>* started,
                              std::promise<void>* done) {
  co_await run_on_journal_queue([released, started] {
    started->set_value();
    released->wait();
    return 1;
  });
  done->set_value();
}

// A request that arrives while an earlier one waits or runs on the queue must not overtake it.
TEST(TurnStateAtHand, NeverOvertakesAQueuedOperation) {
  OpenTurnJournal open;
  const TurnStateQuery query = query_of(Json::object(), "c1");
  ASSERT_TRUE(turn_state_body_at_hand(open.root(), query));

  std::promise<void> release;
  std::promise<void> started;
  std::promise<void> done;
  auto finished = done.get_future();
  const std::shared_future<void> released = release.get_future().share();
  rt::spawn(hold_the_queue(&released, &started, &done), "queued journal work");
  started.get_future().wait();
  EXPECT_FALSE(journal_queue_idle());
  EXPECT_FALSE(turn_state_body_at_hand(open.root(), query));
  release.set_value();
  finished.wait();
  EXPECT_TRUE(journal_queue_idle());
  EXPECT_TRUE(turn_state_body_at_hand(open.root(), query));
}

}  // namespace
}  // namespace dorv::edge::ws::agents
