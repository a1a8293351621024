// Terminal records, interruptions, the result projection and the running turn's text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dorv/common/sha256.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/retention.hpp"
#include "dorv/edge/journal/snapshot.hpp"
#include "journal_test_helpers.hpp"

namespace dorv::edge::journal {
namespace {

using namespace journal::testing;
namespace stdfs = std::filesystem;

// The marker is five bytes: two brackets around a three-byte ellipsis. A truncated text of at most
// 65,536 bytes in all therefore keeps a tail of at most 65,531 bytes behind it.
const std::string kMarker = "[…]";

// Keys come in the object's own iteration order. Comparing against a listed vector therefore
// checks the field order as well as which fields are present.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A valid attribution whose JSON form is `bytes` long (padding in its usage update).
SessionUsage usage_of_size(std::size_t bytes) {
  SessionUsage usage;
  usage.session_id = "s";
  usage.session_epoch = std::string(32, 'e');
  UsageReport report;
  report.report_id = std::string(32, 'a');
  report.observed_at_ms = 1;
  report.source = "session/update";
  report.scope = "session";
  report.update = Json{{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 2}, {"pad", ""}};
  usage.usage_report = report;
  // The length is measured with the pad empty. Each 'p' then adds exactly one byte, so the result
  // is base plus (bytes - base), which is `bytes`. `bytes` must be at least that unpadded length.
  const std::size_t base = compact_length(session_usage_value(usage));
  usage.usage_report->update["pad"] = std::string(bytes - base, 'p');
  return usage;
}

// A failed turn's record keeps its text the same way, behind the marker.
TEST(JournalTerminal, OverflowedTextKeepsItsTailBehindTheMarker) {
  Entry entry = open_entry(1);
  entry.text = std::string(65536, 'x');
  // The distinct first byte shows that the head is what goes. 65,536 bytes less the 65,531 kept
  // drops five bytes, 'A' among them.
  entry.text[0] = 'A';
  entry.text_truncated = true;
  build_terminal_record(entry, TurnOutcome::success("sess", "end_turn"), 5000);
  const Json& t = *entry.terminal;
  EXPECT_EQ(t["text"].get<std::string>(), kMarker + std::string(65531, 'x'));
  EXPECT_EQ(t["text_truncated"], true);
  EXPECT_EQ(entry.ended, 5000u);
  // Building the terminal record moves the running text out of the entry and clears its overflow
  // flag.
  EXPECT_TRUE(entry.text.empty());
  EXPECT_FALSE(entry.text_truncated);

  Entry whole = open_entry(2);
  whole.text = std::string(65536, 'y');
  build_terminal_record(whole, TurnOutcome::success("sess", "end_turn"), 1);
  // With no overflow flag, a text of exactly 65,536 bytes is written whole and without the marker.
  EXPECT_EQ((*whole.terminal)["text"].get<std::string>(), std::string(65536, 'y'));
  EXPECT_EQ((*whole.terminal)["text_truncated"], false);

  // Shorter than 65,532 bytes: all of it, still behind the marker.
  Entry short_one = open_entry(3);
  short_one.text = "tail only";
  short_one.text_truncated = true;
  build_terminal_record(short_one, TurnOutcome::failure("acp_turn_interrupted: x"), 1);
  EXPECT_EQ((*short_one.terminal)["text"].get<std::string>(), kMarker + "tail only");
}

TEST(JournalTerminal, CutsMoveForwardToTheNextCharacter) {
  // Two-, three- and four-byte characters at every alignment against the cut.
  for (std::string ch : {std::string("é"), std::string("✓"), std::string("😀")}) {
    for (std::size_t lead = 0; lead < ch.size(); ++lead) {
      std::string text(lead, 'a');
      while (text.size() + ch.size() <= 65536) text += ch;
      Entry entry = open_entry(1);
      entry.text = text;
      entry.text_truncated = true;
      build_terminal_record(entry, TurnOutcome::success("s", "end_turn"), 1);
      const std::string kept = (*entry.terminal)["text"].get<std::string>();
      ASSERT_TRUE(kept.starts_with(kMarker));
      const std::string tail = kept.substr(kMarker.size());
      // This is the expected cut: the last 65,531 bytes, moved forward past any continuation byte
      // (top bits 10). For example, "é" with lead 0 gives cut 5, the second byte of the third "é".
      // The cut moves to 6, keeping 65,530 bytes.
      std::size_t cut = text.size() - 65531;
      while ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
      EXPECT_EQ(tail, text.substr(cut)) << ch << " lead " << lead;
      EXPECT_TRUE(is_valid_utf8(tail));
      EXPECT_LE(tail.size(), 65531u);
    }
  }
}

TEST(JournalTerminal, BudgetOf128KiB) {
  // Usage that pushes the record over: the reasons and usage give way to the size error.
  Entry big = open_entry(1);
  big.text = "answer";
  big.started = 2;
  // The usage alone is larger than the 131,072-byte budget, whatever the text.
  Json usage = Json{{"pad", std::string(131072, 'u')}};
  build_terminal_record(big, TurnOutcome::success("sess-1", "end_turn", usage), 10);
  // The session id survives while stop_reason and usage are dropped. The text stays whole because,
  // once the usage is gone, it already fits.
  EXPECT_EQ(compact_text(*big.terminal),
            R"({"text":"answer","text_truncated":false,"error_reason":"acp_result_too_large: terminal metadata exceeded 128 KiB","session_id":"sess-1"})");

  // Exactly 131,072 bytes with the attribution's weight fits; one more does not (and the
  // longer error text then needs the text halved too).
  auto record_for = [](std::size_t usage_bytes) {
    Entry e = open_entry(2);
    // An attribution's JSON length counts against the budget, although its fields do not appear in
    // the terminal record.
    e.session = usage_of_size(usage_bytes);
    EXPECT_TRUE(session_usage_is_valid(*e.session));
    e.text = std::string(120000, 't');
    build_terminal_record(e, TurnOutcome::success("s", "end_turn"), 1);
    // The weight comes back with the record so the caller can add it to the record's own length.
    return std::pair(*e.terminal, usage_bytes);
  };
  // This is the record as the successful case writes it. With the attribution's weight added,
  // 131,072 minus this length puts the total exactly on the budget.
  const std::size_t record_bytes =
      compact_length(Json{{"text", std::string(120000, 't')}, {"text_truncated", false}, {"stop_reason", "end_turn"}});
  EXPECT_EQ(record_for(131072 - record_bytes).first["stop_reason"], "end_turn");
  const auto [over, weight] = record_for(131072 - record_bytes + 1);
  EXPECT_FALSE(over.contains("stop_reason"));
  EXPECT_EQ(over["error_reason"], kResultTooLargeError);
  // The halved text is 60,000 bytes, half of 120,000. It sits behind a marker that, unlike
  // kMarker, ends in a newline.
  EXPECT_EQ(over["text"].get<std::string>(), "[…]\n" + std::string(60000, 't'));
  EXPECT_LE(compact_length(over) + weight, 131072u);

  // Text that stays too large even then is halved behind "[…]\n" until it fits:
  // 65,536 control bytes (6 bytes each encoded) -> 32,768 -> 16,387 kept.
  Entry escaped = open_entry(3);
  escaped.text = std::string(65536, '\x01');
  build_terminal_record(escaped, TurnOutcome::success("s", "end_turn"), 1);
  const Json& t = *escaped.terminal;
  // 16,387 control bytes at six encoded bytes each come to 98,322 bytes, within the budget; 32,768
  // would be 196,608. The record counts as truncated even though the turn's text never overflowed.
  EXPECT_EQ(t["text"].get<std::string>(), "[…]\n" + std::string(16387, '\x01'));
  EXPECT_EQ(t["text_truncated"], true);
  EXPECT_EQ(t["error_reason"], kResultTooLargeError);
  EXPECT_LE(compact_length(t), 131072u);

  // Halving also cuts at a character start.
  Entry wide = open_entry(4);
  wide.text = "\x01" + std::string(65535, '\x02');
  wide.text.replace(32768 - 1, 3, "✓");  // a character straddling the first half
  // The three-byte replacement keeps the length at 65,536, so the resize leaves it unchanged. The
  // check mark spans bytes 32,767 to 32,769, across the midpoint.
  wide.text.resize(65536, '\x02');
  build_terminal_record(wide, TurnOutcome::success("s", "end_turn"), 1);
  EXPECT_TRUE(is_valid_utf8((*wide.terminal)["text"].get<std::string>()));
}

TEST(JournalTerminal, SessionIdOnlyWhenItBelongsInTheRecord) {
  Entry plain = open_entry(1);
  // 256 bytes is the longest session id that is written. The usage comes before it, and the
  // session id is the last field.
  build_terminal_record(plain, TurnOutcome::success(std::string(256, 's'), "end_turn", Json{{"t", 1}}), 1);
  EXPECT_EQ(keys_of(*plain.terminal),
            (std::vector<std::string>{"text", "text_truncated", "stop_reason", "usage", "session_id"}));
  Entry long_id = open_entry(2);
  build_terminal_record(long_id, TurnOutcome::success(std::string(257, 's'), "end_turn"), 1);
  EXPECT_FALSE(long_id.terminal->contains("session_id"));
  // An entry that carries an attribution has no session_id in its terminal record, even though the
  // outcome names one.
  Entry attributed = open_entry(3);
  attributed.session = usage_of_size(400);
  build_terminal_record(attributed, TurnOutcome::success("s", "end_turn"), 1);
  EXPECT_FALSE(attributed.terminal->contains("session_id"));
  Entry failed = open_entry(4);
  build_terminal_record(failed, TurnOutcome::failure("acp_turn_uncertain: x"), 1);
  // A failure carries no session, so its record has just these three fields.
  EXPECT_EQ(keys_of(*failed.terminal), (std::vector<std::string>{"text", "text_truncated", "error_reason"}));
}

TEST(JournalTerminal, ProjectionOfEveryState) {
  const std::vector<std::string> head = {"agent", "conversation_id", "turn_id", "result_id", "generation",
                                         "replay_protocol", "last_sequence", "result_protocol", "retention_secs"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  Entry queued = open_entry(1, 10'000);
  // Waiting time is measured from `created`: 15,000 - 10,000 = 5,000.
  Json q = project_result(queued, 15'000);
  EXPECT_EQ(keys_of(q), with({"tool_checkpoint", "state", "waiting_for_ms"}));
  EXPECT_EQ(q["state"], "queued");
  EXPECT_EQ(q["waiting_for_ms"], 5000);
  EXPECT_EQ(q["retention_secs"], 86400);
  EXPECT_EQ(project_result(queued, 9'000)["waiting_for_ms"], 0);  // clock behind: never negative

  Entry running = open_entry(2, 10'000);
  running.started = 11'000;
  running.session = usage_of_size(400);
  running.continued_from = Json{{"turn_id", "t0"}, {"result_id", std::string(32, 'a')}, {"generation", 1}, {"binding", std::string(64, 'b')}};
  // Running time is measured from `started`, not `created`: 14,000 - 11,000 = 3,000. The
  // attribution adds the usage fields in front of the checkpoint.
  Json r = project_result(running, 14'000);
  EXPECT_EQ(keys_of(r), with({"usage_protocol", "session_id", "session_epoch", "usage_report", "tool_checkpoint",
                              "continued_from", "state", "running_for_ms"}));
  EXPECT_EQ(r["running_for_ms"], 3000);

  Entry finished = open_entry(3, 10'000);
  finished.started = 11'000;
  finished.session_binding = std::string(64, 'c');
  build_terminal_record(finished, TurnOutcome::failure("acp_turn_interrupted: stopped"), 12'000);
  Json f = project_result(finished, 20'000);
  EXPECT_EQ(keys_of(f), with({"tool_checkpoint", "interrupted", "continuation", "text", "text_truncated",
                              "error_reason", "state", "ended_ago_ms"}));
  EXPECT_EQ(compact_text(f["continuation"]),
            fmt::format(R"({{"binding":"{}","turn_id":"t3","result_id":"{}","generation":1}})", std::string(64, 'c'),
                        finished.result_id));
  // Measured from `ended`: 20,000 - 12,000.
  EXPECT_EQ(f["ended_ago_ms"], 8000);
  EXPECT_EQ(project_result(finished, 11'000)["ended_ago_ms"], 0);

  // The copy still holds its terminal record, yet once released the projection shows none of it.
  Entry acknowledged = finished;
  release_entry(acknowledged, "acknowledged");
  Json a = project_result(acknowledged, 20'000);
  EXPECT_EQ(keys_of(a), with({"state"}));
  EXPECT_EQ(a["state"], "acknowledged");

  Entry expired = finished;
  release_entry(expired, "expired");
  Json e = project_result(expired, 20'000);
  EXPECT_EQ(keys_of(e), with({"state", "error_reason"}));
  // Expired adds an error reason where an acknowledged result adds nothing.
  EXPECT_EQ(e["error_reason"], "acp_result_expired: retained result expired");
}

// A conversation with a context whose continuation value the entries were bound to.
struct Conversation {
  State state;
  std::string value;
  // Entries added later carry `value` as their session binding, which makes them bound to this
  // context.
  Conversation() {
    state.contexts.push_back(context_of(1));
    value = context_continuation_value(state.contexts[0]);
  }
  // The reference is to the vector's last element, so it stays usable only until the next add.
  Entry& add(std::uint64_t n, bool started) {
    Entry e = open_entry(n);
    e.conversation = "c1";
    e.session_binding = value;
    if (started) e.started = e.created + 1;
    state.entries.push_back(std::move(e));
    return state.entries.back();
  }
  Context& context() { return state.contexts[0]; }
};

TEST(JournalTerminal, ContinuationValue) {
  Context c = context_of(1);
  Sha256 digest;
  // The value is the SHA-256 hex of a compact two-element JSON array: the binding and the
  // dossier's "id", here "d1".
  digest.update(R"([")" + c.binding + R"(","d1"])");
  EXPECT_EQ(context_continuation_value(c), digest.hex_digest());
  // An array dossier has no "id", so the second element becomes null.
  c.dossier = Json::array();
  Sha256 no_id;
  no_id.update(R"([")" + c.binding + R"(",null])");
  EXPECT_EQ(context_continuation_value(c), no_id.hex_digest());
  // A context with a session gets the session text itself as its value, unhashed.
  c.session = std::string(64, 'F');
  EXPECT_EQ(context_continuation_value(c), std::string(64, 'F'));
}

TEST(JournalTerminal, Interruptions) {
  {  // A started turn that ended interrupted is noted, and any claim cleared.
    Conversation conv;
    conv.context().continuation_turn = "t9";
    Entry& e = conv.add(2, true);
    e.tools.calls["b"] = Json{{"x", 1}};
    // Inserted as "b" then "a", the calls come out in key order in the note.
    e.tools.calls["a"] = Json::object();
    build_terminal_record(e, TurnOutcome::failure("acp_turn_interrupted: stop"), 1);
    record_interruption(conv.state, e.result_id);
    ASSERT_TRUE(conv.context().interruption);
    EXPECT_EQ(compact_text(*conv.context().interruption),
              fmt::format(R"({{"original_prompt":"prompt 2","turn_id":"t2","result_id":"{}","generation":1,)"
                          R"("tool_checkpoint":{{"observed":false,"truncated":false,"calls":{{"a":{{}},"b":{{"x":1}}}}}}}})",
                          e.result_id));
    // The claim is cleared even though another turn, "t9", held it.
    EXPECT_FALSE(conv.context().continuation_turn);
  }
  {  // A turn that never started does not replace an interruption another turn claimed.
    Conversation conv;
    conv.context().interruption = Json{{"original_prompt", "first"}};
    conv.context().continuation_turn = "t7";
    Entry& e = conv.add(2, false);
    build_terminal_record(e, TurnOutcome::failure("acp_turn_interrupted: stop"), 1);
    record_interruption(conv.state, e.result_id);
    EXPECT_EQ((*conv.context().interruption)["original_prompt"], "first");
    EXPECT_EQ(conv.context().continuation_turn, "t7");
  }
  {  // ... but replaces the one it claimed itself, and a continuation keeps the original prompt.
    Conversation conv;
    conv.context().interruption = Json{{"original_prompt", "first"}};
    conv.context().continuation_turn = "t2";
    Entry& e = conv.add(2, false);
    // An object in continued_from marks a continuation. The new note therefore keeps the earlier
    // note's original_prompt rather than "prompt 2", even for an uncertain outcome.
    e.continued_from = Json::object();
    build_terminal_record(e, TurnOutcome::failure("acp_turn_uncertain: lost"), 1);
    record_interruption(conv.state, e.result_id);
    EXPECT_EQ((*conv.context().interruption)["original_prompt"], "first");
    EXPECT_EQ((*conv.context().interruption)["turn_id"], "t2");
    EXPECT_FALSE(conv.context().continuation_turn);
  }
  {  // Bound to another session since, or a success: nothing noted.
    Conversation conv;
    Entry& e = conv.add(2, true);
    // This binding differs from the context's continuation value, so the entry no longer belongs
    // to that context.
    e.session_binding = std::string(64, '0');
    build_terminal_record(e, TurnOutcome::failure("acp_turn_interrupted: stop"), 1);
    record_interruption(conv.state, e.result_id);
    EXPECT_FALSE(conv.context().interruption);
    Entry& ok = conv.add(3, true);
    build_terminal_record(ok, TurnOutcome::success("s", "end_turn"), 1);
    record_interruption(conv.state, ok.result_id);
    EXPECT_FALSE(conv.context().interruption);
  }
}

struct RecordedTurn {
  TestClock clock{50'000};
  JournalHandle journal;
  // The journal has no storage and takes its time from the test clock, so every `ended` and
  // `touched_ms` here is 50,000.
  explicit RecordedTurn(State state) : journal(std::make_shared<Journal>(std::move(state), clock.clock())) {}
  std::optional<Json> record(std::string_view result_id, const TurnOutcome& outcome) {
    TurnRecorder recorder{std::string(result_id), journal};
    auto answer = journal_record_terminal(recorder, outcome);
    // The recorder is marked as recorded even when nothing is answered.
    EXPECT_TRUE(recorder.recorded);
    return answer;
  }
  // This returns a copy of the whole state taken under the journal's read.
  State state() { return *journal->read([](const State& s) { return s; }); }
};

TEST(JournalTerminal, RecordingATerminalOutcome) {
  Conversation conv;
  conv.context().interruption = Json{{"original_prompt", "p"}};
  conv.context().continuation_turn = "t2";
  conv.context().dossier["briefing"] = "brief";
  conv.add(2, true);
  conv.add(3, true);
  RecordedTurn turn(conv.state);
  const std::string id2 = conv.state.entries[0].result_id;

  // The two pieces are appended in order to the running turn's text, which the terminal record
  // then carries.
  append_turn_text(*turn.journal, id2, "partial ");
  append_turn_text(*turn.journal, id2, "answer");
  auto answer = turn.record(id2, TurnOutcome::success("sess", "max_tokens"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["state"], "finished");
  EXPECT_EQ((*answer)["text"], "partial answer");
  State after = turn.state();
  EXPECT_EQ(after.entries[0].ended, 50'000u);
  // "max_tokens" of the claiming turn: the claim goes, the interruption stays.
  EXPECT_TRUE(after.contexts[0].interruption);
  EXPECT_FALSE(after.contexts[0].continuation_turn);
  EXPECT_EQ(after.contexts[0].touched_ms, 50'000u);
  // Recording also leaves the dossier without a briefing.
  EXPECT_TRUE(after.contexts[0].dossier["briefing"].is_null());

  // Twice: the first terminal stays, nothing is answered.
  EXPECT_FALSE(turn.record(id2, TurnOutcome::failure("acp_turn_uncertain: again")));
  EXPECT_EQ((*turn.state().entries[0].terminal)["stop_reason"], "max_tokens");
  // An unknown result id is answered with nothing as well.
  EXPECT_FALSE(turn.record(std::string(32, 'f'), TurnOutcome::success("s", "end_turn")));

  // "end_turn" of a claiming turn clears the interruption as well.
  Conversation second;
  second.context().interruption = Json{{"original_prompt", "p"}};
  second.context().continuation_turn = "t2";
  second.add(2, true);
  RecordedTurn ends(second.state);
  ASSERT_TRUE(ends.record(second.state.entries[0].result_id, TurnOutcome::success("sess", "end_turn")));
  EXPECT_FALSE(ends.state().contexts[0].interruption);
  EXPECT_FALSE(ends.state().contexts[0].continuation_turn);
}

TEST(JournalTerminal, UnpersistedWhenTheWriteFails) {
  dorv::testing::TempDir dir("journal-terminal");
  auto outcome = journal_lock_acquire(dir.path() / "journal.lock");
  ASSERT_TRUE(std::holds_alternative<Locked>(outcome));
  State state;
  state.entries.push_back(open_entry(1));
  const stdfs::path path = dir.path() / "state.json";
  ASSERT_TRUE(write_journal_snapshot(path, state));
  auto journal = std::make_shared<Journal>(path, std::move(std::get<Locked>(outcome).lock), state);
  // A non-empty directory where the writer's temporary file goes makes every write fail. The
  // failure shows up as the "Is a directory" error from remove.
  stdfs::create_directory(dir.path() / "state.tmp");
  put_file(dir.path() / "state.tmp" / "x", "x");

  dorv::testing::LogCapture logs({"dorv_edge_core::acp::record"});
  TurnRecorder recorder{state.entries[0].result_id, journal};
  auto answer = journal_record_terminal(recorder, TurnOutcome::success("s", "end_turn"));
  ASSERT_TRUE(answer);
  const std::string text = fmt::format("acp_journal_failed: remove {}: Is a directory; restart the node after restoring storage",
                                       (dir.path() / "state.tmp").string());
  // The caller still gets an answer, a state of "unpersisted" with the journal's failure text,
  // instead of the finished result.
  EXPECT_EQ(compact_text(*answer), compact_text(Json{{"state", "unpersisted"}, {"error_reason", text}}));
  EXPECT_TRUE(recorder.recorded);
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"acp: " + text});
  // This reads memory even though the journal is now failed. The ended time was taken back along
  // with the failed write.
  EXPECT_FALSE(journal->change_memory_only([](State& s) { return s.entries[0].ended.has_value(); }));
}

TEST(JournalTerminal, TurnTextKeepsTheLast64KiB) {
  Journal journal{State{}};
  ASSERT_TRUE(journal.update([](StateEdit& e) {
    e.append_entry(open_entry(1));
    e.append_entry(finished_entry(2));
  }));
  const std::string id = open_entry(1).result_id;
  auto text_of = [&] {
    return journal.change_memory_only([](State& s) { return std::pair(s.entries[0].text, s.entries[0].text_truncated); });
  };
  append_turn_text(journal, id, std::string(65535, 'a'));
  append_turn_text(journal, id, "b");
  // Exactly 65,536 bytes fits without truncation.
  EXPECT_EQ(text_of(), std::pair(std::string(65535, 'a') + "b", false));
  append_turn_text(journal, id, "✓");  // drops 3 bytes from the front
  EXPECT_EQ(text_of(), std::pair(std::string(65532, 'a') + "b✓", true));

  // Cut inside a character at the front: the whole character goes.
  journal.change_memory_only([](State& s) { s.entries[0].text = "é" + std::string(65534, 'c'); s.entries[0].text_truncated = false; });
  append_turn_text(journal, id, "d");
  // One byte over forces a one-byte cut inside "é", so both of its bytes go. That leaves 65,535
  // bytes, one under the limit.
  EXPECT_EQ(text_of(), std::pair(std::string(65534, 'c') + "d", true));

  // One piece longer than the limit keeps only its own last part.
  append_turn_text(journal, id, "Z" + std::string(70000, 'e'));
  // The piece's first 4,465 bytes, 'Z' among them, go along with everything held before.
  EXPECT_EQ(text_of(), std::pair(std::string(65536, 'e'), true));

  // An ended turn or an unknown result takes nothing.
  append_turn_text(journal, finished_entry(2).result_id, "late");
  append_turn_text(journal, std::string(32, '9'), "stray");
  // Only the finished entry is checked; it still has no text.
  EXPECT_TRUE(journal.change_memory_only([](State& s) { return s.entries[1].text.empty(); }));
}

TEST(JournalTerminal, InterruptionNoteCarriesTheBinding) {
  Conversation conv;
  conv.context().interruption = Json{{"original_prompt", "p"}, {"binding", "old"}, {"turn_id", "t1"}};
  Journal journal{conv.state};
  // The answer is a result whose value is an optional note. The check needs both a success and a
  // note.
  auto note = context_interruption_note(journal, "agent", "c1");
  ASSERT_TRUE(note && *note);
  // The binding is replaced by the context's continuation value, and the key order is kept.
  EXPECT_EQ(compact_text(**note), fmt::format(R"({{"original_prompt":"p","binding":"{}","turn_id":"t1"}})", conv.value));
  // A conversation with no context is answered with success and no note.
  EXPECT_FALSE(*context_interruption_note(journal, "agent", "c2"));
}

}  // namespace
}  // namespace dorv::edge::journal
