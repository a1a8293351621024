// The update rule: change in place through an edit, write when something changed, take the
// change back on an error, a throw or a failed write; the latch on a failed write; the capacity
// refusal that latches nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/journal/journal.hpp"
#include "dorv/edge/journal/snapshot.hpp"
#include "journal_test_helpers.hpp"

namespace dorv::edge::journal {
namespace {

using dorv::testing::TempDir;
using namespace journal::testing;
namespace stdfs = std::filesystem;

struct StoredJournal {
  TempDir dir{"journal-update"};
  std::unique_ptr<Journal> journal;
  explicit StoredJournal(State state = {}) {
    auto outcome = journal_lock_acquire(dir.path() / "journal.lock");
    auto* locked = std::get_if<Locked>(&outcome);
    EXPECT_NE(locked, nullptr);
    EXPECT_TRUE(write_journal_snapshot(state_path(), state));
    journal = std::make_unique<Journal>(state_path(), std::move(locked->lock), std::move(state));
  }
  stdfs::path state_path() const { return dir.path() / "state.json"; }
};

// A non-empty directory where the writer's temporary file must go: every write fails.
void block_writes(const stdfs::path& root) {
  stdfs::create_directory(root / "state.tmp");
  put_file(root / "state.tmp" / "keep", "x");
}

TEST(JournalUpdate, UnchangedCopyWritesNothing) {
  StoredJournal stored;
  const FileStamp before = stamp_before_operation(stored.state_path());
  auto answer = stored.journal->update([](StateEdit& e) { return e.entries().size(); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 0u);
  EXPECT_EQ(stamp(stored.state_path()), before);

  // Nothing written means nothing can fail: a blocked writer goes unnoticed.
  block_writes(stored.dir.path());
  EXPECT_TRUE(stored.journal->update([](StateEdit&) {}));
  // Nor does a record handed out and left as it was.
  EXPECT_TRUE(stored.journal->update([](StateEdit& e) { e.set_admission_floor_ms(e.state().admission_floor_ms); }));
  EXPECT_TRUE(stored.journal->read([](const State&) {}));
}

TEST(JournalUpdate, ChangeIsWrittenBeforeItBecomesCurrent) {
  StoredJournal stored;
  auto added = stored.journal->update([](StateEdit& e) { e.append_entry(finished_entry(1)); });
  ASSERT_TRUE(added) << added.error();
  auto on_disk = decode_journal_snapshot(slurp(stored.state_path()));
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->entries.size(), 1u);

  // A change of a memory-only field still writes (same stored bytes, new file).
  const FileStamp before = stamp(stored.state_path());
  const std::string bytes = slurp(stored.state_path());
  ASSERT_TRUE(stored.journal->update([](StateEdit& e) { e.entry(0).frames.push_back({Json(1), 1, 1}); }));
  EXPECT_NE(stamp(stored.state_path()).inode, before.inode);
  EXPECT_EQ(slurp(stored.state_path()), bytes);
  EXPECT_EQ(*stored.journal->read([](const State& s) { return s.entries[0].frames.size(); }), 1u);
}

TEST(JournalUpdate, FailedWriteLatchesUntilRestart) {
  State initial;
  initial.entries.push_back(finished_entry(1));
  StoredJournal stored(initial);
  const std::string bytes = slurp(stored.state_path());
  block_writes(stored.dir.path());

  auto failed = stored.journal->update([](StateEdit& e) {
    e.set_admission_floor_ms(99);
    e.entry(0).prompt = "changed";
    return 7;
  });
  const std::string latched = "acp_journal_failed: remove " + (stored.dir.path() / "state.tmp").string() +
                              ": Is a directory; restart the node after restoring storage";
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), latched);
  EXPECT_EQ(slurp(stored.state_path()), bytes);
  // The change was taken back: memory holds what the file holds.
  EXPECT_EQ(stored.journal->change_memory_only([](State& s) { return s.entries; }), initial.entries);
  EXPECT_EQ(stored.journal->change_memory_only([](State& s) { return s.admission_floor_ms; }), 0u);

  // Storage comes back; the journal stays failed, answers first and touches nothing.
  stdfs::remove_all(stored.dir.path() / "state.tmp");
  const FileStamp before = stamp_before_operation(stored.state_path());
  bool ran = false;
  auto later = stored.journal->update([&](StateEdit& e) {
    ran = true;
    e.set_admission_floor_ms(100);
  });
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), latched);
  EXPECT_FALSE(ran);
  EXPECT_EQ(stamp(stored.state_path()), before);
  EXPECT_FALSE(stdfs::exists(stored.dir.path() / "state.tmp"));
  auto read = stored.journal->read([](const State& s) { return s.admission_floor_ms; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), latched);
}

TEST(JournalUpdate, OversizedSnapshotRefusesOnlyThatOperation) {
  StoredJournal stored;
  const std::string bytes = slurp(stored.state_path());
  State big = state_of_encoded_size(kMaxSnapshotBytes + 1);
  auto refused = stored.journal->update([&](StateEdit& e) {
    for (auto& c : big.contexts) e.append_context(c);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "acp_journal_capacity: snapshot exceeds 40 MiB");
  EXPECT_EQ(slurp(stored.state_path()), bytes);
  EXPECT_EQ(*stored.journal->read([](const State& s) { return s.contexts.size(); }), 0u);

  // Not latched: the next operation, which fits, is written.
  auto fits = stored.journal->update([](StateEdit& e) { e.append_context(context_of(1)); });
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(decode_journal_snapshot(slurp(stored.state_path()))->contexts.size(), 1u);
}

TEST(JournalUpdate, AnErrorCommitsNothing) {
  State initial;
  initial.entries.push_back(finished_entry(1));
  StoredJournal stored(initial);
  const FileStamp before = stamp_before_operation(stored.state_path());
  auto refused = stored.journal->update([](StateEdit& e) -> Result<int> {
    e.set_admission_floor_ms(5);  // changes made before the operation's own refusal go too
    e.entry(0).released = "acknowledged";
    e.append_entry(finished_entry(2));
    return Err("acp_turn_conflict: no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "acp_turn_conflict: no");
  EXPECT_EQ(stored.journal->change_memory_only([](State& s) { return s; }), initial);
  EXPECT_EQ(stamp(stored.state_path()), before);
}

TEST(StateEditUndo, EveryKindOfChangeIsTakenBackExactly) {
  State initial;
  for (std::uint64_t i = 1; i <= 5; ++i) initial.entries.push_back(finished_entry(i));
  for (std::uint64_t i = 1; i <= 4; ++i) initial.contexts.push_back(context_of(i));
  initial.admission_floor_ms = 3;
  struct Case {
    const char* name;
    std::function<void(StateEdit&)> change;
  };
  const Case cases[] = {
      {"replace", [](StateEdit& e) { e.entry(2).prompt = "x"; e.context(0).touched_ms = 77; }},
      {"append", [](StateEdit& e) { e.append_entry(finished_entry(9)); e.append_context(context_of(9)); }},
      {"erase from anywhere", [](StateEdit& e) {
         e.erase_entries([](const Entry& x) { return x.turn == "t1" || x.turn == "t3" || x.turn == "t5"; });
         e.erase_contexts([](const Context& c) { return c.conversation == "c2" || c.conversation == "c3"; });
       }},
      {"floor", [](StateEdit& e) { e.set_admission_floor_ms(10); }},
      {"mixed, the same record twice", [](StateEdit& e) {
         e.entry(4).released = "expired";
         e.erase_entries([](const Entry& x) { return x.turn == "t2"; });
         e.entry(3).released = "acknowledged";  // the former index 4
         e.append_entry(finished_entry(8));
         e.entry(4).prompt = "new";
         e.set_admission_floor_ms(20);
         e.erase_entries([](const Entry& x) { return x.turn == "t1"; });
         e.context(3).binding = std::string(64, 'f');
         e.erase_contexts([](const Context& c) { return c.conversation == "c1"; });
       }},
  };
  for (const auto& c : cases) {
    State state = initial;
    StateEdit edit(state);
    c.change(edit);
    EXPECT_TRUE(edit.changed()) << c.name;
    EXPECT_NE(state, initial) << c.name;
    edit.undo();
    EXPECT_EQ(state, initial) << c.name;
    EXPECT_FALSE(edit.changed()) << c.name;
  }
}

// The rule for a caller that must not wait: an answer only when the mutex is free at once and
// nothing changed; a change is taken back whole for `update` to make; nothing is written.
TEST(JournalUpdate, TryUnchangedAnswersOnlyWhatChangesNothing) {
  State initial;
  initial.entries.push_back(finished_entry(1));
  StoredJournal stored(initial);
  const FileStamp before = stamp_before_operation(stored.state_path());

  struct Case {
    const char* name;
    std::function<Result<int>(StateEdit&)> op;
    std::optional<Result<int>> expected;  // none: left to `update`
  };
  const std::vector<Case> cases = {
      {"a look", [](StateEdit& e) -> Result<int> { return static_cast<int>(e.entries().size()); }, Result<int>(1)},
      {"a record handed out and left as it was",
       [](StateEdit& e) -> Result<int> {
         e.entry(0);
         return 2;
       },
       Result<int>(2)},
      {"an error that changed nothing", [](StateEdit&) -> Result<int> { return Err("acp_x: no"); },
       Result<int>(Err("acp_x: no"))},
      {"a change", [](StateEdit& e) -> Result<int> {
         e.entry(0).released = "acknowledged";
         e.append_entry(finished_entry(2));
         return 3;
       }, std::nullopt},
      {"a change then an error",
       [](StateEdit& e) -> Result<int> {
         e.set_admission_floor_ms(9);
         return Err("acp_x: no");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = stored.journal->try_update_unchanged(c.op);
    ASSERT_EQ(answer.has_value(), c.expected.has_value()) << c.name;
    if (answer) {
      ASSERT_EQ(answer->has_value(), c.expected->has_value()) << c.name;
      if (answer->has_value()) EXPECT_EQ(**answer, **c.expected) << c.name;
      else EXPECT_EQ(answer->error(), c.expected->error()) << c.name;
    }
    EXPECT_EQ(stored.journal->change_memory_only([](State& s) { return s; }), initial) << c.name;
  }
  EXPECT_EQ(stamp(stored.state_path()), before);

  // A busy mutex: no answer, and the operation never ran.
  bool ran = false;
  std::optional<Result<int>> busy;
  stored.journal->change_memory_only([&](State&) {
    std::thread other([&] {
      busy = stored.journal->try_update_unchanged([&](StateEdit&) -> Result<int> {
        ran = true;
        return 1;
      });
    });
    other.join();
  });
  EXPECT_FALSE(busy);
  EXPECT_FALSE(ran);

  // A latched journal answers its latched text.
  block_writes(stored.dir.path());
  ASSERT_FALSE(stored.journal->update([](StateEdit& e) { e.set_admission_floor_ms(7); }));
  auto latched = stored.journal->try_update_unchanged([](StateEdit&) -> Result<int> { return 1; });
  ASSERT_TRUE(latched && !latched->has_value());
  EXPECT_TRUE(latched->error().starts_with("acp_journal_failed: ")) << latched->error();
}

// The journal writes the records' kept encodings as they are and encodes only what changed:
// after every kind of change the file holds exactly the full encoding of the state. A record
// that cannot be encoded fails the write with the encoder's text.
TEST(JournalUpdate, EveryWriteHoldsTheWholeEncodingOfTheState) {
  State initial;
  for (std::uint64_t i = 1; i <= 5; ++i) initial.entries.push_back(finished_entry(i));
  for (std::uint64_t i = 1; i <= 4; ++i) initial.contexts.push_back(context_of(i));
  StoredJournal stored(initial);
  ASSERT_TRUE(stored.journal->update([](StateEdit& e) { e.entry(0).prompt = "first write keeps all"; }));
  const std::function<void(StateEdit&)> changes[] = {
      [](StateEdit& e) { e.entry(2).prompt = "changed"; },
      [](StateEdit& e) { e.context(1).touched_ms = 99; },
      [](StateEdit& e) { e.append_entry(finished_entry(9)); e.append_context(context_of(9)); },
      [](StateEdit& e) { e.erase_entries([](const Entry& x) { return x.turn == "t1" || x.turn == "t4"; }); },
      [](StateEdit& e) { e.erase_contexts([](const Context& c) { return c.conversation == "c2"; }); },
      [](StateEdit& e) { e.set_admission_floor_ms(1234); },
      [](StateEdit& e) { e.entry(0).ended.reset(); e.entry(0).terminal.reset(); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(stored.journal->update(changes[i]));
    const State now = stored.journal->change_memory_only([](State& s) { return s; });
    EXPECT_EQ(slurp(stored.state_path()), *encode_journal_snapshot(now));
  }
  // A running turn counts its frames in place; the next write carries the count.
  stored.journal->change_memory_only([](State& s) { return s.entries[0].last_sequence = 41; });
  ASSERT_TRUE(stored.journal->update([](StateEdit& e) { e.context(0).touched_ms = 5; }));
  EXPECT_EQ(decode_journal_snapshot(slurp(stored.state_path()))->entries[0].last_sequence, 41u);

  const std::string bytes = slurp(stored.state_path());
  auto refused = stored.journal->update([](StateEdit& e) { e.entry(1).prompt = std::string("bad \xff byte"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), journal_failed_text("acp_journal_encode: a string is not valid UTF-8"));
  EXPECT_EQ(slurp(stored.state_path()), bytes);
}

TEST(JournalUpdate, JournalWithoutStorageNeverLatches) {
  TempDir dir;
  Journal memory{State{}};
  EXPECT_FALSE(memory.has_storage());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(memory.update([i](StateEdit& e) { e.append_entry(finished_entry(static_cast<std::uint64_t>(i))); }));
  EXPECT_EQ(*memory.read([](const State& s) { return s.entries.size(); }), 3u);
  // Even an oversized state is only memory.
  State big = state_of_encoded_size(kMaxSnapshotBytes + 1);
  EXPECT_TRUE(memory.update([&](StateEdit& e) {
    for (auto& c : big.contexts) e.append_context(c);
  }));
}

TEST(JournalUpdate, ThrowingOperationLeavesStateAndMutexUsable) {
  Journal memory{State{}};
  EXPECT_THROW((void)memory.update([](StateEdit& e) {
                 e.set_admission_floor_ms(9);
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_EQ(*memory.read([](const State& s) { return s.admission_floor_ms; }), 0u);
  EXPECT_TRUE(memory.update([](StateEdit& e) { e.set_admission_floor_ms(1); }));
}

}  // namespace
}  // namespace dorv::edge::journal
