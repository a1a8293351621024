// Turn admission against real journal files: every refusal at its boundary (and the file
// untouched by it), what an admitted entry looks like in state.json, idempotent repeats, the
// continuation rules, compaction, and a journal whose storage failed.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "dorv/common/sha256.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/journal/admission.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/retention.hpp"
#include "dorv/edge/journal/snapshot.hpp"
#include "journal_test_helpers.hpp"

namespace dorv::edge::journal {
namespace {

using dorv::testing::TempDir;
using namespace journal::testing;
namespace stdfs = std::filesystem;

// A fixed clock reading in milliseconds. Every admission time, floor, window bound and creation
// time in these tests is an offset from it.
constexpr std::uint64_t kNow = 1'900'000'000'000;
// The number of milliseconds in a day: 24 × 3,600,000 = 86,400,000.
constexpr std::uint64_t kDay = 86'400'000;

// Returns the lower-case hex SHA-256 of the raw bytes. The tests compare it with the payload hash
// that admission stores for a plain prompt.
std::string sha256_of(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex_digest();
}

// A request with owned data; `view()` is what admission borrows.
struct Request {
  // The defaults make a request that admission accepts: short identifiers, issued exactly at kNow,
  // generation 3, no content hash and no continuation. Each table row changes one of these.
  std::string agent = "agent";
  std::string conversation = "conv";
  std::string turn = "turn-new";
  std::string prompt = "fix the build";
  std::optional<std::uint64_t> issued_at_ms = kNow;
  std::uint64_t generation = 3;
  std::optional<std::string> content_hash;
  std::optional<Json> continuation;

  // The continuation is handed over as a pointer to this object's own member, so the Request must
  // outlive the view. An absent continuation becomes a null pointer, and an absent content hash
  // leaves the view's field as it was.
  TurnRequest view() const {
    TurnRequest r;
    r.issued_at_ms = issued_at_ms;
    r.agent = agent;
    r.conversation = conversation;
    r.turn = turn;
    r.prompt = prompt;
    r.generation = generation;
    if (content_hash) r.content_hash = *content_hash;
    r.continuation = continuation ? &*continuation : nullptr;
    return r;
  }
};

// A journal written to state.json in a temporary root, on a clock the test moves.
struct FileJournal {
  // Members initialise in declaration order. The temporary root comes first, so the path and the
  // handle built later can refer to it.
  TempDir dir{"journal-admission"};
  TestClock clock{kNow};
  stdfs::path path = dir.path() / "state.json";
  JournalHandle journal;

  // Takes the root's lock file, writes `state` as state.json, then builds the journal on that path
  // with the lock moved into it and the test clock. The EXPECTs report a setup that went wrong
  // without ending the test.
  explicit FileJournal(const State& state = {}) {
    auto outcome = journal_lock_acquire(dir.path() / "journal.lock");
    EXPECT_TRUE(std::holds_alternative<Locked>(outcome));
    EXPECT_TRUE(write_journal_snapshot(path, state));
    journal = std::make_shared<Journal>(path, std::move(std::get<Locked>(outcome).lock), state, clock.clock());
  }
  // Passes the shared handle itself, so the recorder in an admitted outcome refers to this very
  // journal.
  AdmissionOutcome admit(const Request& request) { return admit_turn(journal, request.view()); }
  std::string file() const { return slurp(path); }
  // Decodes state.json afresh on every call. It shows what a restart would read, not what the
  // journal holds in memory.
  State stored() const {
    auto state = decode_journal_snapshot(slurp(path));
    EXPECT_TRUE(state) << state.error();
    return state.value_or(State{});
  }
  // Reads the in-memory state through the memory-only change path. The lambda returns a copy and
  // alters nothing.
  State live() const {
    return journal->change_memory_only([](State& s) { return s; });
  }
};

// A finished, unreleased turn of conversation "c{n}", admitted shortly before now.
Entry recent_finished(std::uint64_t n) {
  // Uses the same time, kNow − 10,000, as both creation and admission time. This keeps these
  // entries inside the admission window and above the floors that the tests set lower.
  Entry e = finished_entry(n, kNow - 10'000);
  e.issued_at_ms = kNow - 10'000;
  return e;
}

// Like recent_finished, but with a caller-chosen admission time and released as acknowledged. Such
// an entry counts toward the entry total but not toward the unreleased total.
Entry recent_released(std::uint64_t n, std::uint64_t issued) {
  Entry e = recent_finished(n);
  e.issued_at_ms = issued;
  release_entry(e, kReleasedAcknowledged);
  return e;
}

// std::get throws std::bad_variant_access unless the outcome holds Admitted, so callers check
// admitted() first.
const std::string& admitted_result_id(const AdmissionOutcome& outcome) {
  return std::get<AdmissionOutcome::Admitted>(outcome.value).recorder.result_id;
}

// One row of a refusal table: the state to start from, the change to the default request,
// and the expected refusal text (empty: admitted).
struct Row {
  std::string name;
  // A null seed starts from an empty State, and a null edit keeps the default Request.
  std::function<void(State&)> seed;
  std::function<void(Request&)> edit;
  std::string expect;
};

// Runs each row on a fresh file-backed journal: an admission shows in state.json as the last
// entry; a refusal leaves the file byte for byte and the live state as they were.
void run_rows(const std::vector<Row>& rows) {
  // Each row gets its own temporary root and journal, so no row sees another row's entries or
  // lock.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    State seeded;
    if (row.seed) row.seed(seeded);
    FileJournal j(seeded);
    Request request;
    if (row.edit) row.edit(request);
    // The file's bytes before admission, kept to show that a refusal writes nothing.
    const std::string before = j.file();
    const AdmissionOutcome outcome = j.admit(request);
    if (row.expect.empty()) {
      ASSERT_TRUE(outcome.admitted()) << outcome.error();
      const State stored = j.stored();
      ASSERT_FALSE(stored.entries.empty());
      // The new entry is appended last, even when compaction dropped older entries first. It
      // carries the same result id as the returned recorder.
      EXPECT_EQ(stored.entries.back().result_id, admitted_result_id(outcome));
      EXPECT_EQ(stored.entries.back().turn, request.turn);
      // Checking the caps after every admission also covers the rows in which compaction ran.
      EXPECT_LE(stored.entries.size(), kMaxEntries);
      EXPECT_LE(count_unreleased_entries(stored.entries), kMaxUnreleasedEntries);
    } else {
      ASSERT_TRUE(outcome.refused());
      EXPECT_EQ(outcome.error(), row.expect);
      // A refusal must neither rewrite the file nor leave any change in memory.
      EXPECT_EQ(j.file(), before);
      EXPECT_EQ(j.live(), seeded);
    }
  }
}

// Copies a library error constant into a std::string, for Row::expect and for comparisons.
std::string text(std::string_view view) { return std::string(view); }

TEST(JournalAdmission, AdmittedEntryInTheFile) {
  State seeded;
  seeded.entries.push_back(recent_finished(1));
  seeded.entries[0].conversation = "conv";  // an older turn of the same conversation
  seeded.entries.push_back(recent_finished(2));  // another conversation
  FileJournal j(seeded);
  // Moving the clock 7 ms separates `created` (the clock at admission, kNow + 7) from the
  // request's issued time (kNow).
  j.clock.advance(7);

  Request request;
  auto outcome = j.admit(request);
  ASSERT_TRUE(outcome.admitted()) << outcome.error();
  const TurnRecorder& recorder = std::get<AdmissionOutcome::Admitted>(outcome.value).recorder;
  EXPECT_EQ(recorder.journal, j.journal);
  EXPECT_FALSE(recorder.recorded);
  EXPECT_EQ(recorder.result_id.size(), 32u);
  EXPECT_EQ(recorder.result_id.find_first_not_of("0123456789abcdef"), std::string::npos);

  const State stored = j.stored();
  ASSERT_EQ(stored.entries.size(), 3u);
  // Admitting a turn in conversation conv marks the older conv entry as claimed. The entry of
  // conversation c2 stays unclaimed.
  EXPECT_TRUE(stored.entries[0].conversation_claimed);
  EXPECT_FALSE(stored.entries[1].conversation_claimed);
  const Entry& e = stored.entries[2];
  EXPECT_EQ(e.agent, "agent");
  EXPECT_EQ(e.conversation, "conv");
  EXPECT_EQ(e.turn, "turn-new");
  EXPECT_EQ(e.result_id, recorder.result_id);
  EXPECT_EQ(e.generation, 3u);
  EXPECT_EQ(e.last_sequence, 0u);
  EXPECT_EQ(e.payload_hash, sha256_of("fix the build"));
  EXPECT_EQ(e.prompt, "fix the build");
  EXPECT_EQ(e.issued_at_ms, kNow);
  EXPECT_EQ(e.created, kNow + 7);
  EXPECT_FALSE(e.started || e.ended || e.terminal || e.session || e.released);
  // A new turn starts with a tool checkpoint that is observed, not truncated, and has no calls.
  EXPECT_EQ(e.tools, (Checkpoint{.observed = true, .truncated = false, .calls = {}}));
  EXPECT_FALSE(e.continued_from);
  EXPECT_FALSE(e.session_binding);  // no context for the conversation
  EXPECT_FALSE(e.conversation_claimed);

  // The live state is the file's, with a running turn's memory-only fields at their start.
  const State live = j.live();
  // frames_available and text are memory-only fields. Encoding the live state still yields exactly
  // the file's bytes.
  EXPECT_TRUE(live.entries[2].frames_available);
  EXPECT_TRUE(live.entries[2].text.empty());
  EXPECT_EQ(encode_journal_snapshot(live).value(), j.file());

  // The recorder ends the turn in the same file.
  TurnRecorder owned = recorder;
  const std::string admitted_file = j.file();
  append_turn_text(*j.journal, owned.result_id, "do");
  append_turn_text(*j.journal, owned.result_id, "ne");
  EXPECT_EQ(j.file(), admitted_file);  // the running text stays in memory
  // Only recording the terminal writes the file. The stored terminal text is the two appended
  // pieces joined: "do" + "ne" = "done".
  ASSERT_TRUE(journal_record_terminal(owned, TurnOutcome::success("s-1", "end_turn")));
  EXPECT_EQ((*j.stored().entries[2].terminal)["text"], "done");
}

TEST(JournalAdmission, RequestLimits) {
  // Builds an edit that sets all three identifiers to the given byte lengths, so each row probes
  // one bound.
  auto ids = [](std::size_t agent, std::size_t conversation, std::size_t turn) {
    return [=](Request& r) {
      r.agent = std::string(agent, 'a');
      r.conversation = std::string(conversation, 'c');
      r.turn = std::string(turn, 't');
    };
  };
  // Every length fault shares one text: an empty identifier, or one over 256 bytes. Lengths count
  // bytes, so 128 × "é" (2 bytes each) is 256 and is admitted, while 255 × 't' + "é" is 257 and is
  // refused.
  const std::string identity = text(kTurnIdentityInvalidError);
  // Worked budget, counted as JSON: 131,070 'p' plus two quotes is 131,072 and is admitted, and
  // one more is refused. 65,535 newlines escape to 2 bytes each, 131,070 + 2 = 131,072. 21,845
  // bytes of 0x01 escape to 6 bytes each, 131,070, and with "pp" and the quotes that makes
  // 131,074.
  const std::string budget = text(kPromptCapacityError);
  run_rows({
      {"identifiers of 1 byte", {}, ids(1, 1, 1), ""},
      {"identifiers of 256 bytes", {}, ids(256, 256, 256), ""},
      {"agent of 0 bytes", {}, ids(0, 1, 1), identity},
      {"conversation of 0 bytes", {}, ids(1, 0, 1), identity},
      {"turn of 0 bytes", {}, ids(1, 1, 0), identity},
      {"agent of 257 bytes", {}, ids(257, 1, 1), identity},
      {"conversation of 257 bytes", {}, ids(1, 257, 1), identity},
      {"turn of 257 bytes", {}, ids(1, 1, 257), identity},
      {"256 bytes of two-byte characters", {}, [](Request& r) { r.turn.clear(); for (int i = 0; i < 128; ++i) r.turn += "é"; }, ""},
      {"257 bytes with a two-byte character", {}, [](Request& r) { r.turn = std::string(255, 't') + "é"; }, identity},
      {"identifier not UTF-8", {}, [](Request& r) { r.conversation = "c\xFF"; }, text(kTurnIdentityNotUtf8Error)},
      {"generation 0", {}, [](Request& r) { r.generation = 0; }, text(kTurnGenerationInvalidError)},
      // The budget counts the prompt as a JSON string: quotes and escapes included.
      {"prompt of 131,072 bytes as JSON", {}, [](Request& r) { r.prompt = std::string(131'070, 'p'); }, ""},
      {"prompt of 131,073 bytes as JSON", {}, [](Request& r) { r.prompt = std::string(131'071, 'p'); }, budget},
      {"escaped prompt of 131,072 bytes as JSON", {}, [](Request& r) { r.prompt = std::string(65'535, '\n'); }, ""},
      {"escaped prompt of 131,074 bytes as JSON", {}, [](Request& r) { r.prompt = std::string(65'536, '\n'); }, budget},
      {"control bytes count 6 each", {}, [](Request& r) { r.prompt = std::string(21'845, '\x01') + "pp"; }, budget},
      {"prompt not UTF-8", {}, [](Request& r) { r.prompt = "caf\xE9"; }, text(kPromptNotUtf8Error)},
      // Identity is checked before the budget, and both before the journal.
      {"identity before budget", {}, [](Request& r) { r.turn.clear(); r.prompt = std::string(200'000, 'p'); }, identity},
  });
}

TEST(JournalAdmission, AdmissionWindowAndFloor) {
  const std::string expired = text(kAdmissionExpiredError);
  // Each helper returns a closure that captures its value, so each table row reads as plain data.
  auto issued = [](std::uint64_t at) { return [=](Request& r) { r.issued_at_ms = at; }; };
  auto floor_at = [](std::uint64_t floor) { return [=](State& s) { s.admission_floor_ms = floor; }; };
  // Window: issued times from kNow − 604,799,999 (just under 7 × 86,400,000) up to kNow + 300,000
  // are admitted, and one millisecond beyond either end is expired. The floor is exclusive: an
  // issued time equal to it is expired, so issued 0 is expired even with floor 0. A missing
  // timestamp is refused once a floor is set.
  run_rows({
      {"oldest accepted", {}, issued(kNow - 604'799'999), ""},
      {"1 ms older", {}, issued(kNow - 604'800'000), expired},
      {"furthest ahead accepted", {}, issued(kNow + 300'000), ""},
      {"1 ms further ahead", {}, issued(kNow + 300'001), expired},
      {"just above the floor", floor_at(kNow - 100), issued(kNow - 99), ""},
      {"at the floor", floor_at(kNow - 100), issued(kNow - 100), expired},
      {"below the floor", floor_at(kNow - 100), issued(kNow - 5'000), expired},
      {"floor ahead of the clock", floor_at(kNow + 1'000), issued(kNow + 1'000), expired},
      {"timestamp 0 is at floor 0", {}, issued(0), expired},
      {"no timestamp, floor set", floor_at(1), [](Request& r) { r.issued_at_ms.reset(); },
       text(kAdmissionRequiredError)},
  });
  // With the default floor of zero, a request without a timestamp is admitted.
  run_rows({{"no timestamp, floor 0", {}, [](Request& r) { r.issued_at_ms.reset(); }, ""}});
}

TEST(JournalAdmission, AJournalInMemoryNeedsNoTimestamp) {
  State state;
  state.admission_floor_ms = kNow - 1;
  TestClock clock(kNow);
  // A journal built from a State alone has no file behind it. It admits an untimed request even
  // with a floor set, unlike the file-backed case.
  auto journal = std::make_shared<Journal>(state, clock.clock());
  Request request;
  request.issued_at_ms.reset();
  EXPECT_TRUE(admit_turn(journal, request.view()).admitted());
}

TEST(JournalAdmission, UnreleasedLimit) {
  // Released entries come first, all issued kNow − 20,000. Unreleased ones number from 1,000, so
  // their conversations never share a name with the released ones.
  auto unreleased = [](std::size_t count, std::size_t released) {
    return [=](State& s) {
      for (std::size_t i = 0; i < released; ++i) s.entries.push_back(recent_released(i, kNow - 20'000));
      for (std::size_t i = 0; i < count; ++i) s.entries.push_back(recent_finished(1'000 + i));
    };
  };
  const std::string capacity = text(kRecordCapacityError);
  // 255 unreleased plus the new turn makes 256 and is admitted. Starting from 256 is refused,
  // however many released entries sit alongside.
  run_rows({
      {"255 unreleased admit one more", unreleased(255, 0), {}, ""},
      {"256 unreleased refuse", unreleased(256, 0), {}, capacity},
      {"released entries do not count", unreleased(255, 500), {}, ""},
      {"256 among released", unreleased(256, 500), {}, capacity},
  });
}

TEST(JournalAdmission, CompactionAt1024Entries) {
  // Released entries first (issued 1 ms apart from kNow - 50,000), then unreleased ones.
  auto full = [](std::size_t released, std::size_t unreleased, std::uint64_t floor) {
    return [=](State& s) {
      s.admission_floor_ms = floor;
      for (std::size_t i = 0; i < released; ++i) s.entries.push_back(recent_released(i, kNow - 50'000 + i));
      for (std::size_t i = 0; i < unreleased; ++i) s.entries.push_back(recent_finished(10'000 + i));
    };
  };
  const std::string capacity = text(kRecordCapacityError);
  // 768 + 255 = 1,023 entries admits without compaction. 769 + 255 = 1,024 admits by dropping a
  // released entry. 768 + 256 = 1,024 is refused on the unreleased limit.
  run_rows({
      {"1023 entries: no compaction", full(768, 255, 0), {}, ""},
      {"1024 entries, 255 unreleased", full(769, 255, 0), {}, ""},
      {"1024 entries, 256 unreleased", full(768, 256, 0), {}, capacity},
  });

  // What the admission did to the file: the oldest released entry gone, the floor raised to its
  // admission time, the new entry the 1,024th. (254 unreleased: room for two more turns.)
  State seeded;
  // 770 released + 254 unreleased = 1,024 entries, with floor kNow − 60,000. entries[0] was issued
  // kNow − 50,000 and entries[1] kNow − 49,999.
  full(770, 254, kNow - 60'000)(seeded);
  seeded.entries[1].issued_at_ms.reset();  // admission time is `created` then
  FileJournal j(seeded);
  // The admission drops entries[0] and raises the floor from kNow − 60,000 to that entry's issued
  // time, kNow − 50,000, before appending.
  ASSERT_TRUE(j.admit(Request{}).admitted());
  State stored = j.stored();
  ASSERT_EQ(stored.entries.size(), kMaxEntries);
  EXPECT_EQ(stored.entries[0].turn, seeded.entries[1].turn);
  EXPECT_EQ(stored.admission_floor_ms, kNow - 50'000);
  EXPECT_EQ(stored.entries.back().turn, "turn-new");

  // Full again: the next admission drops the next oldest, whose admission time is its
  // `created` (kNow - 10,000), above the floor.
  Request second;
  second.turn = "turn-second";
  // 255 unreleased plus this turn still fits. The entry dropped now is the one without a
  // timestamp, so the floor rises to its created time, kNow − 10,000.
  ASSERT_TRUE(j.admit(second).admitted());
  stored = j.stored();
  ASSERT_EQ(stored.entries.size(), kMaxEntries);
  EXPECT_EQ(stored.entries[0].turn, seeded.entries[2].turn);
  EXPECT_EQ(stored.admission_floor_ms, kNow - 10'000);

  // A floor above the dropped entry's time stays where it is.
  State high;
  // The floor kNow − 1,000 already lies above the dropped entry's kNow − 50,000, so compaction
  // leaves the floor unchanged.
  full(769, 255, kNow - 1'000)(high);
  FileJournal k(high);
  ASSERT_TRUE(k.admit(Request{}).admitted());
  EXPECT_EQ(k.stored().admission_floor_ms, kNow - 1'000);

  // After the first compaction of a file-backed journal a request needs its timestamp.
  Request untimed;
  untimed.turn = "turn-untimed";
  untimed.issued_at_ms.reset();
  State from_zero;
  full(769, 255, 0)(from_zero);
  FileJournal z(from_zero);
  // This first admission compacts and raises the floor from 0 to kNow − 50,000. With a floor now
  // set, the untimed request that follows is refused as needing a timestamp, and the file is
  // untouched.
  ASSERT_TRUE(z.admit(Request{}).admitted());
  const std::string before = z.file();
  EXPECT_EQ(z.admit(untimed).error(), kAdmissionRequiredError);
  EXPECT_EQ(z.file(), before);

  // In memory a state may hold more than the file could; compaction with nothing released left
  // refuses by itself.
  State crowded;
  // 1,024 unreleased entries leave nothing that compaction may drop, so admission answers the
  // capacity error.
  for (std::size_t i = 0; i < kMaxEntries; ++i) crowded.entries.push_back(recent_finished(i));
  auto memory = std::make_shared<Journal>(crowded, TestClock(kNow).clock());
  EXPECT_EQ(admit_turn(memory, Request{}.view()).error(), kRecordCapacityError);
}

TEST(JournalAdmission, RepeatsAreRetainedOrConflict) {
  FileJournal j;
  Request request;
  auto first = j.admit(request);
  ASSERT_TRUE(first.admitted());
  const std::string id = admitted_result_id(first);
  const std::string file = j.file();

  // The identical request finds its own entry and answers with a projection of it, reported as
  // queued, without writing.
  auto retained = j.admit(request);
  ASSERT_TRUE(retained.retained()) << retained.error();
  const Json& projection = std::get<AdmissionOutcome::Retained>(retained.value).projection;
  EXPECT_EQ(projection["result_id"], id);
  EXPECT_EQ(projection["state"], "queued");
  EXPECT_EQ(j.file(), file);  // nothing changed, nothing written

  // Different content or timestamp under the same turn id.
  std::vector<std::pair<std::string, std::function<void(Request&)>>> changes = {
      {"prompt", [](Request& r) { r.prompt += "!"; }},
      {"continuation", [](Request& r) { r.continuation = Json(nullptr); }},
      {"content hash", [](Request& r) { r.content_hash = std::string(64, 'a'); }},
      {"timestamp absent", [](Request& r) { r.issued_at_ms.reset(); }},
      {"timestamp moved", [](Request& r) { r.issued_at_ms = kNow - 1; }},
  };
  // Each change alters the payload or the timestamp under the same agent, conversation and turn.
  // Each is refused as a conflict, and the file is left alone.
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Request changed = request;
    change(changed);
    EXPECT_EQ(j.admit(changed).error(), kTurnConflictError);
    EXPECT_EQ(j.file(), file);
  }
  // Another conversation or agent is another turn.
  Request elsewhere = request;
  elsewhere.conversation = "conv-2";
  // The repeat key includes the conversation, so the same turn id in another conversation is a new
  // admission.
  EXPECT_TRUE(j.admit(elsewhere).admitted());

  // Retained even after the window moved past it and the floor rose above it.
  j.clock.advance(9 * kDay);
  ASSERT_TRUE(j.journal->update([](StateEdit& e) { e.set_admission_floor_ms(kNow + 1); }));
  auto late = j.admit(request);
  ASSERT_TRUE(late.retained()) << late.error();
  EXPECT_EQ(std::get<AdmissionOutcome::Retained>(late.value).projection["result_id"], id);
  EXPECT_EQ(std::get<AdmissionOutcome::Retained>(late.value).projection["waiting_for_ms"], 9 * kDay);
}

TEST(JournalAdmission, RetainedAnswerCommitsRetentionConflictDoesNot) {
  State seeded;
  // Created and issued three days ago and ended two days ago. The retention pass run by an
  // admission releases such an entry.
  Entry old = finished_entry(1, kNow - 3 * kDay);
  old.issued_at_ms = old.created;
  old.ended = kNow - 2 * kDay;  // due for release
  seeded.entries.push_back(old);
  FileJournal j(seeded);
  Request same;
  same.agent = old.agent;
  same.conversation = old.conversation;
  same.turn = old.turn;
  same.prompt = *old.prompt;
  same.issued_at_ms = old.issued_at_ms;
  // Its stored hash is not the prompt's: a conflict, which drops the retention pass too.
  const std::string before = j.file();
  // A conflict drops the whole admission, retention pass included, so the file keeps its bytes.
  EXPECT_EQ(j.admit(same).error(), kTurnConflictError);
  EXPECT_EQ(j.file(), before);

  // Aligns the stored hash with the request's, so the next admission is a retained repeat instead
  // of a conflict.
  ASSERT_TRUE(j.journal->update([&](StateEdit& e) { e.entry(0).payload_hash = turn_payload_hash(same.view()); }));
  // The update above wrote the file but released nothing (retention runs in admissions).
  EXPECT_FALSE(j.stored().entries[0].released);
  // This retained answer commits. The retention pass releases the entry as expired in the file,
  // and the projection reports expired together with the retained-expiry reason.
  auto answer = j.admit(same);
  ASSERT_TRUE(answer.retained()) << answer.error();
  const Json& projection = std::get<AdmissionOutcome::Retained>(answer.value).projection;
  EXPECT_EQ(projection["state"], "expired");
  EXPECT_EQ(projection["error_reason"], "acp_result_expired: retained result expired");
  EXPECT_EQ(j.stored().entries[0].released, "expired");
}

TEST(JournalAdmission, FindRetainedAdmission) {
  FileJournal j;
  Request request;
  // The result is an expected holding an optional projection. It is empty before any admission and
  // holds the projection after one. A changed prompt under the same turn yields the conflict
  // error.
  auto none = find_retained_admission(*j.journal, request.view());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto admitted = j.admit(request);
  ASSERT_TRUE(admitted.admitted());
  auto found = find_retained_admission(*j.journal, request.view());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)["result_id"], admitted_result_id(admitted));
  Request changed = request;
  changed.prompt = "other";
  EXPECT_EQ(error_of(find_retained_admission(*j.journal, changed.view())), kTurnConflictError);
}

TEST(JournalAdmission, ConcurrentRepeatsAdmitOnce) {
  FileJournal j;
  Request request;
  constexpr int kThreads = 8;
  // The barrier releases all eight threads together, so their admissions of the same key race.
  std::barrier start(kThreads);
  std::vector<AdmissionOutcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      outcomes[i] = j.admit(request);
    });
  }
  for (auto& t : threads) t.join();
  std::string id;
  int admitted = 0;
  for (const auto& o : outcomes) {
    if (o.admitted()) {
      ++admitted;
      id = admitted_result_id(o);
    }
  }
  // Exactly one thread admits. Every other answer is a retained projection carrying that one
  // result id, none is a refusal, and the file holds a single entry.
  ASSERT_EQ(admitted, 1);
  for (const auto& o : outcomes) {
    if (o.retained()) {
      EXPECT_EQ(std::get<AdmissionOutcome::Retained>(o.value).projection["result_id"], id);
    }
    EXPECT_FALSE(o.refused()) << o.error();
  }
  EXPECT_EQ(j.stored().entries.size(), 1u);
}

// A conversation "conv" whose last turn "t-old" was interrupted, with its context.
struct Interrupted {
  State state;
  std::string value;  // the context's continuation value
  Json continuation;  // naming the interruption

  // Builds a finished entry t-old in conv whose terminal records an interruption, and a context
  // for conv whose interruption names t-old, its result id and generation 1, with a one-call tool
  // checkpoint. The binding value is taken before the interruption is attached. `continuation`
  // names the same three values plus that binding, so it matches the state as built.
  Interrupted() {
    Entry old = recent_finished(1);
    old.conversation = "conv";
    old.turn = "t-old";
    old.result_id = hex_of(0xabcdef, 32);  // letters, so that its upper-case spelling differs
    old.terminal = Json{{"text", ""}, {"text_truncated", false}, {"error_reason", "acp_turn_interrupted: gone"}};
    state.entries.push_back(old);
    Context c = context_of(1);
    c.conversation = "conv";
    value = context_continuation_value(c);
    c.interruption = Json{{"original_prompt", "prompt 1"},
                          {"turn_id", "t-old"},
                          {"result_id", old.result_id},
                          {"generation", 1},
                          {"tool_checkpoint",
                           {{"observed", true}, {"truncated", false}, {"calls", {{"call-1", {{"title", "Edit"}}}}}}}};
    state.contexts.push_back(c);
    continuation = Json{{"turn_id", "t-old"}, {"result_id", old.result_id}, {"generation", 1}, {"binding", value}};
  }
  // Accessors for the single context and its interruption, which the table seeds edit in place.
  // interruption() dereferences without checking that one is set.
  Context& context() { return state.contexts[0]; }
  Json& interruption() { return *state.contexts[0].interruption; }
};

TEST(JournalAdmission, ContinuationTable) {
  const Interrupted base;
  // Each seed copies `base` before changing it, so no row sees another row's edits.
  auto seed = [&](std::function<void(Interrupted&)> change = {}) {
    return [=](State& s) {
      Interrupted i = base;
      if (change) change(i);
      s = i.state;
    };
  };
  // Starts from the matching continuation and applies one change to its JSON.
  auto with = [&](std::function<void(Json&)> change) {
    return [=](Request& r) {
      r.continuation = base.continuation;
      change(*r.continuation);
    };
  };
  auto named = with([](Json&) {});
  const std::string invalid = text(kContinuationInvalidError);
  const std::string mismatch = text(kContinuationMismatchError);
  // An upper-case copy of the binding value, for the row showing that a case change alone is a
  // mismatch.
  std::string upper = base.value;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Rows fall into groups. A continuation of the wrong shape answers invalid: not an object, an
  // extra or missing member, generation 0, a turn id over 256 bytes, or a result id that is not
  // hex. Then come a missing context, a context without an interruption, and mismatches of
  // binding, result id, turn id or stored generation. After those come a claim by another turn and
  // faults in the stored checkpoint.
  run_rows({
      {"names the interruption", seed(), named, ""},
      {"null", seed(), [](Request& r) { r.continuation = Json(nullptr); }, invalid},
      {"extra member", seed(), with([](Json& c) { c["extra"] = 1; }), invalid},
      {"missing member", seed(), with([](Json& c) { c.erase("binding"); }), invalid},
      {"generation 0", seed(), with([](Json& c) { c["generation"] = 0; }), invalid},
      {"turn id of 257 bytes", seed(), with([](Json& c) { c["turn_id"] = std::string(257, 't'); }), invalid},
      {"result id not hex", seed(), with([](Json& c) { c["result_id"] = std::string(32, 'g'); }), invalid},
      {"no context", seed([](Interrupted& i) { i.state.contexts.clear(); }), named,
       text(kSessionContextLostError)},
      {"context without interruption", seed([](Interrupted& i) { i.context().interruption.reset(); }), named,
       text(kContinuationStaleError)},
      {"plain prompt after an interruption", seed(), {}, text(kResumeRequiredError)},
      {"binding in upper case", seed(), with([&](Json& c) { c["binding"] = upper; }), mismatch},
      {"other binding", seed(), with([](Json& c) { c["binding"] = std::string(64, 'a'); }), mismatch},
      {"other result id", seed(), with([](Json& c) { c["result_id"] = std::string(32, 'a'); }), mismatch},
      {"result id in upper case", seed(),
       with([](Json& c) {
         // Upper-cases the result id's hex digits and writes them back. A case change alone must
         // mismatch.
         std::string id = c["result_id"];
         for (auto& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         c["result_id"] = id;
       }),
       mismatch},
      {"other turn id", seed(), with([](Json& c) { c["turn_id"] = "t-other"; }), mismatch},
      {"other generation", seed(), with([](Json& c) { c["generation"] = 2; }), mismatch},
      {"interruption without generation", seed([](Interrupted& i) { i.interruption().erase("generation"); }), named,
       mismatch},
      {"generation stored as text", seed([](Interrupted& i) { i.interruption()["generation"] = "1"; }), named,
       mismatch},
      {"claimed by another turn", seed([](Interrupted& i) { i.context().continuation_turn = "t-other"; }), named,
       text(kContinuationInProgressError)},
      {"claimed by this turn", seed([](Interrupted& i) { i.context().continuation_turn = "turn-new"; }), named, ""},
      {"checkpoint missing", seed([](Interrupted& i) { i.interruption().erase("tool_checkpoint"); }), named,
       text(kCheckpointMissingError)},
      {"checkpoint missing a member",
       seed([](Interrupted& i) { i.interruption()["tool_checkpoint"] = Json{{"observed", true}, {"calls", Json::object()}}; }),
       named, text(kCheckpointMalformedError)},
      {"checkpoint call not an object",
       seed([](Interrupted& i) { i.interruption()["tool_checkpoint"]["calls"]["x"] = 1; }), named,
       text(kCheckpointMalformedError)},
      {"checkpoint of 33 calls",
       seed([](Interrupted& i) {
         // Together with the seeded call-1 this makes 34 calls, which is refused as malformed.
         for (int n = 0; n < 33; ++n) i.interruption()["tool_checkpoint"]["calls"][fmt::format("c{}", n)] = Json::object();
       }),
       named, text(kCheckpointMalformedError)},
      {"checkpoint as an array",
       seed([](Interrupted& i) { i.interruption()["tool_checkpoint"] = Json::array({false, true, {{"k", Json::object()}}}); }),
       named, ""},
      {"checkpoint with unknown members",
       seed([](Interrupted& i) { i.interruption()["tool_checkpoint"]["note"] = "kept out"; }), named, ""},
      // The window is looked at before the continuation.
      {"expired continuation", seed(), [&](Request& r) { named(r); r.issued_at_ms = 1; }, text(kAdmissionExpiredError)},
  });
}

TEST(JournalAdmission, ContinuationClaimsAndCarriesTheCheckpoint) {
  Interrupted conv;
  FileJournal j(conv.state);
  // 5 ms later, so touched_ms records the admission's clock, kNow + 5.
  j.clock.advance(5);
  Request request;
  request.continuation = conv.continuation;
  auto outcome = j.admit(request);
  ASSERT_TRUE(outcome.admitted()) << outcome.error();
  const State stored = j.stored();
  ASSERT_EQ(stored.entries.size(), 2u);
  EXPECT_TRUE(stored.entries[0].conversation_claimed);
  const Entry& e = stored.entries[1];
  // The entry keeps the request's continuation verbatim, takes the context's binding and carries
  // the interruption's tool checkpoint.
  EXPECT_EQ(e.continued_from, conv.continuation);
  EXPECT_EQ(e.session_binding, conv.value);
  EXPECT_EQ(compact_text(checkpoint_value(e.tools)), R"({"observed":true,"truncated":false,"calls":{"call-1":{"title":"Edit"}}})");
  // With a continuation, the payload hash covers the compact JSON array [prompt, continuation].
  EXPECT_EQ(e.payload_hash, sha256_of(compact_text(Json::array({request.prompt, conv.continuation}))));
  const Context& c = stored.contexts[0];
  EXPECT_EQ(c.continuation_turn, "turn-new");
  EXPECT_EQ(c.touched_ms, kNow + 5);
  // The claim records the claiming turn and leaves the interruption in the context.
  EXPECT_EQ(c.interruption, conv.state.contexts[0].interruption);

  // A second continuation of the same interruption under another turn.
  Request other = request;
  other.turn = "turn-other";
  const std::string file = j.file();
  // The interruption is already claimed by turn-new, so another turn is refused and nothing is
  // written.
  EXPECT_EQ(j.admit(other).error(), kContinuationInProgressError);
  EXPECT_EQ(j.file(), file);

  // A plain prompt in a conversation with a context but no interruption takes its binding.
  Interrupted calm;
  calm.context().interruption.reset();
  FileJournal k(calm.state);
  // With no interruption, a plain prompt is admitted and inherits the binding. It touches the
  // context at kNow, since this clock never moved, and does not claim it.
  ASSERT_TRUE(k.admit(Request{}).admitted());
  EXPECT_EQ(k.stored().entries[1].session_binding, calm.value);
  EXPECT_EQ(k.stored().contexts[0].touched_ms, kNow);
  EXPECT_FALSE(k.stored().contexts[0].continuation_turn);
}

TEST(JournalAdmission, PayloadHashForms) {
  // The prompt's own bytes: no JSON quoting.
  EXPECT_EQ(turn_payload_hash("abc", std::nullopt, nullptr),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Continuation members keep their order, strings their standard escaping.
  const Json continuation = Json::parse(R"({"z":1,"a":"é\n"})");
  // Without a content hash the hashed form is [prompt, continuation]. With one it is [prompt,
  // hash, continuation], and an absent continuation is written as null.
  EXPECT_EQ(turn_payload_hash("a\"b", std::nullopt, &continuation),
            sha256_of(R"(["a\"b",{"z":1,"a":"é\n"}])"));
  const std::string digest(64, 'd');
  EXPECT_EQ(turn_payload_hash("a\"b", digest, &continuation),
            sha256_of(R"(["a\"b",")" + digest + R"(",{"z":1,"a":"é\n"}])"));
  EXPECT_EQ(turn_payload_hash("a\"b", digest, nullptr), sha256_of(R"(["a\"b",")" + digest + R"(",null])"));
  // A JSON null continuation is given, and differs from none.
  const Json null_value = nullptr;
  EXPECT_EQ(turn_payload_hash("x", std::nullopt, &null_value), sha256_of(R"(["x",null])"));
  // The forms can meet: a prompt spelled as the JSON form hashes as that form (kept as is,
  // since stored journals hold these hashes).
  EXPECT_EQ(turn_payload_hash(R"(["x",null])", std::nullopt, nullptr), turn_payload_hash("x", std::nullopt, &null_value));
  Request request;
  request.content_hash = digest;
  // The overload that takes a view hashes the same three fields as the three-argument form.
  EXPECT_EQ(turn_payload_hash(request.view()), turn_payload_hash(request.prompt, digest, nullptr));
}

TEST(JournalAdmission, ResultIdentityFailureRefuses) {
  FileJournal j;
  const std::string before = j.file();
  // The third argument fills the result id's random bytes. When it fails, admission refuses with
  // the prefixed text before anything is written.
  auto outcome = admit_turn(j.journal, Request{}.view(),
                            [](std::span<std::uint8_t>) -> Status { return Err("no entropy"); });
  EXPECT_EQ(outcome.error(), "ACP result identity: no entropy");
  EXPECT_EQ(j.file(), before);
}

TEST(JournalAdmission, LatchedJournalRefusesWithItsText) {
  State seeded;
  seeded.entries.push_back(recent_finished(1));
  FileJournal j(seeded);
  const std::string before = j.file();
  // The atomic writer cannot clear its temporary file: the commit fails and latches.
  stdfs::create_directory(j.dir.path() / "state.tmp");
  put_file(j.dir.path() / "state.tmp" / "x", "x");
  // The latched text wraps the writer's cause between the acp_journal_failed prefix and the
  // restart advice.
  const std::string latched =
      fmt::format("acp_journal_failed: remove {}: Is a directory; restart the node after restoring storage",
                  (j.dir.path() / "state.tmp").string());
  EXPECT_EQ(j.admit(Request{}).error(), latched);
  // The failure is kept in the live state. Apart from it, the state equals the seeded one, so the
  // failed commit changed nothing else in memory.
  State live = j.live();
  EXPECT_EQ(live.failure, latched);
  live.failure.reset();
  EXPECT_EQ(live, seeded);
  EXPECT_EQ(j.file(), before);

  // Storage back: the journal still refuses everything with the first failure's text, before
  // looking at the request (a repeat, a new turn, an invalid continuation).
  stdfs::remove_all(j.dir.path() / "state.tmp");
  Request other;
  other.turn = "turn-other";
  other.continuation = Json("junk");
  EXPECT_EQ(j.admit(Request{}).error(), latched);
  EXPECT_EQ(j.admit(other).error(), latched);
  EXPECT_EQ(error_of(find_retained_admission(*j.journal, other.view())), latched);
  EXPECT_EQ(j.file(), before);
  // The test removed the blocking directory itself, and the later refusals left no new temporary
  // file.
  EXPECT_FALSE(stdfs::exists(j.dir.path() / "state.tmp"));
  // Requests that are refused before the journal is asked keep their own texts.
  other.turn.clear();
  EXPECT_EQ(j.admit(other).error(), kTurnIdentityInvalidError);
}

TEST(JournalAdmission, ThroughJournalOpen) {
  TempDir dir("journal-admission-open");
  TestClock clock(kNow);
  // journal_open on a profile folder keeps its state file at profile/state.json and uses the given
  // clock. Admission goes through the handle it returns.
  auto journal = journal_open(dir.path() / "profile", JournalOpenOptions{.clock = clock.clock()});
  ASSERT_TRUE(journal) << journal.error();
  auto outcome = admit_turn(*journal, Request{}.view());
  ASSERT_TRUE(outcome.admitted()) << outcome.error();
  auto stored = decode_journal_snapshot(slurp(dir.path() / "profile" / "state.json"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->entries.size(), 1u);
  EXPECT_EQ(stored->entries[0].result_id, admitted_result_id(outcome));
}

}  // namespace
}  // namespace dorv::edge::journal
