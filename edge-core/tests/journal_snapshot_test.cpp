// The journal's stored form: exact bytes written, every loader rule with its text, and the
// size limits built to the byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/snapshot.hpp"
#include "journal_test_helpers.hpp"

namespace dorv::edge::journal {
namespace {

using dorv::testing::TempDir;
using namespace journal::testing;
namespace stdfs = std::filesystem;

// A root with an empty lock file, as a fresh profile has.
struct Root {
  // Declared before lock_fd, so the directory already exists when the constructor body opens the
  // lock file inside it.
  TempDir dir{"journal-snapshot"};
  // Stays -1 if the open fails; the destructor then calls close(-1), which only returns an error.
  int lock_fd = -1;
  // O_CREAT without O_TRUNC leaves an empty file of mode 0600. The loader reads that empty lock as
  // a fresh profile: a missing snapshot then loads as an empty State, while the same lock holding
  // four bytes turns the same missing snapshot into corruption.
  Root() { lock_fd = ::open((dir.path() / "journal.lock").c_str(), O_RDWR | O_CREAT, 0600); }
  // The body runs before the members are destroyed, so the descriptor is closed before the
  // temporary directory goes away.
  ~Root() { ::close(lock_fd); }
  // Only a path; nothing is created here. Tests write it with put_file or write_journal_snapshot,
  // or leave it absent on purpose.
  stdfs::path state() const { return dir.path() / "state.json"; }
};

// Goes through the file loader rather than decode_journal_snapshot, so every corrupt row is
// refused by the same path a real profile takes. A new Root per call keeps rows from seeing each
// other's files.
Result<State> load_text(const std::string& text) {
  Root root;
  put_file(root.state(), text);
  return load_journal_snapshot(root.state(), root.lock_fd);
}

// Replaces the first occurrence only. A pattern that isn't found is a nonfatal failure naming the
// pattern, and the text comes back unchanged. A fixture edit that stops matching therefore fails
// loudly instead of quietly testing the valid fixture.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Round trip of the fixture: decoded, spot-checked across its three entries and one context,
// written through the file writer, and compared byte for byte with the original.
TEST(JournalSnapshot, FixtureWithEveryRecordKindWritesBackItsOwnBytes) {
  const std::string fixture = slurp(fixture_path("every_record.json"));
  // An unreadable fixture would make every later comparison meaningless, so the test stops here.
  ASSERT_FALSE(fixture.empty());
  auto state = decode_journal_snapshot(fixture);
  ASSERT_TRUE(state) << state.error();
  // The indexes below depend on this layout. Entry 0 is released as "acknowledged", and entry 1
  // carries a session whose usage report holds used 12.
  ASSERT_EQ(state->entries.size(), 3u);
  EXPECT_EQ(state->entries[0].released, "acknowledged");
  ASSERT_TRUE(state->entries[1].session);
  ASSERT_TRUE(state->entries[1].session->usage_report);
  EXPECT_EQ(state->entries[1].session->usage_report->update["used"], 12);
  EXPECT_FALSE(state->entries[1].frames_available);
  EXPECT_TRUE(state->contexts[0].interruption);

  // The bytes written to disk must equal the fixture exactly. This pins key order and number
  // spelling, and it means the writer adds no trailing newline.
  Root root;
  ASSERT_TRUE(write_journal_snapshot(root.state(), *state));
  EXPECT_EQ(slurp(root.state()), fixture);

  // The second spelling of `conversation_claimed` reads, and is written under the first.
  auto legacy = decode_journal_snapshot(
      replace_once(fixture, "\"conversation_claimed\":true", "\"legacy_claimed\":true"));
  // The state read from the old key re-encodes to the untouched fixture, so the writer always
  // emits `conversation_claimed`.
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(*encode_journal_snapshot(*legacy), fixture);

  // Whitespace and unknown keys at every level are read past and not written back.
  std::string loose = replace_once(fixture, "{\"version\":3,", "{ \"future\" : {\"x\":[1]},\n \"version\" : 3 ,");
  // Unknown keys inside an entry, one holding null and one a string, are skipped like the
  // top-level one.
  loose = replace_once(loose, "\"turn\":\"t2\",", "\"turn\":\"t2\",\"later\":null,");
  loose = replace_once(loose, "\"touched_ms\":0,", "\"touched_ms\":0,\"note\":\"n\",");
  // A trailing line break is accepted on decode, though the encoder never writes one.
  auto relaxed = decode_journal_snapshot(loose + "\n");
  ASSERT_TRUE(relaxed) << relaxed.error();
  EXPECT_EQ(*encode_journal_snapshot(*relaxed), fixture);
}

// An empty State still writes all four top-level keys in this fixed order, with empty arrays and a
// zero floor.
TEST(JournalSnapshot, NewStateAndOptionalKeys) {
  EXPECT_EQ(*encode_journal_snapshot(State{}),
            R"({"version":3,"entries":[],"admission_floor_ms":0,"contexts":[]})");
  State state;
  Entry e = open_entry(1);
  // A reset prompt is written as an explicit null, whereas the session left empty by open_entry is
  // left out altogether. These are two different rules for optional fields.
  e.prompt.reset();
  state.entries.push_back(e);
  const std::string text = *encode_journal_snapshot(state);
  EXPECT_NE(text.find("\"prompt\":null"), std::string::npos);
  EXPECT_EQ(text.find("\"session\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // Versions 1 and 2 read and come back as 3; `contexts` may be missing.
  for (int version : {1, 2}) {
    auto loaded = decode_journal_snapshot(
        fmt::format(R"({{"version":{},"entries":[],"admission_floor_ms":5}})", version));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*encode_journal_snapshot(*loaded),
              R"({"version":3,"entries":[],"admission_floor_ms":5,"contexts":[]})");
  }
}

// One row per rule: a change of the valid fixture and the exact text of the refusal.
struct CorruptCase {
  // Shown by SCOPED_TRACE, so a failure names its row.
  const char* name;
  // Receives the valid fixture text and returns the broken text for this row.
  std::function<std::string(const std::string& fixture)> make;
  std::string error;  // exact, or a prefix when it ends in "…"
};

// Edits go through a parsed value and the library's dump. Rows that need a repeated key or a
// particular number spelling such as 1.0, +1 or 1e3 use text substitution instead.
std::string with(const std::string& fixture, const std::function<void(Json&)>& change) {
  Json doc = Json::parse(fixture);
  change(doc);
  return doc.dump();
}
// These helpers name fixed places in the fixture. Entry 1 is the entry that carries a session.
Json& entry0(Json& d) { return d["entries"][0]; }
Json& entry1(Json& d) { return d["entries"][1]; }
// The object under `session` holds session_id, session_epoch, model and usage_report, so the usage
// rules below edit it here.
Json& usage(Json& d) { return d["entries"][1]["session"]; }
Json& report(Json& d) { return d["entries"][1]["session"]["usage_report"]; }
Json& update(Json& d) { return d["entries"][1]["session"]["usage_report"]["update"]; }
Json& context0(Json& d) { return d["contexts"][0]; }

// Refusal text for breaking any rule inside an entry or its session usage.
const std::string kBadRecord = "acp_journal_corrupt: invalid retained record";
// Refusal text shared by unknown versions, every rule on contexts, and the record-count limits.
const std::string kCapacity = "acp_journal_corrupt: unsupported version or record capacity";

std::vector<CorruptCase> corrupt_cases() {
  // Copies the mutation into the returned function, so it outlives this call when the rows run
  // later.
  auto edit = [](std::function<void(Json&)> change) {
    return [change](const std::string& f) { return with(f, change); };
  };
  // Literal substitution on the raw fixture, for defects that a parsed value can't express.
  auto text = [](std::string from, std::string to) {
    return [from, to](const std::string& f) { return replace_once(f, from, to); };
  };
  // Rows are grouped by the check that refuses them. The decoding rows carry the decoder's own
  // wording; the later groups share the two constants above.
  return {
      // Decoding.
      {"empty file", [](const std::string&) { return std::string(); }, "acp_journal_corrupt: …"},
      {"trailing text", [](const std::string& f) { return f + "x"; }, "acp_journal_corrupt: …"},
      {"two documents", [](const std::string& f) { return f + "{}"; }, "acp_journal_corrupt: …"},
      {"not an object", [](const std::string&) { return std::string("[]"); },
       "acp_journal_corrupt: invalid type: sequence, expected struct State"},
      {"missing admission_floor_ms", edit([](Json& d) { d.erase("admission_floor_ms"); }),
       "acp_journal_corrupt: missing field `admission_floor_ms`"},
      {"missing version", edit([](Json& d) { d.erase("version"); }),
       "acp_journal_corrupt: missing field `version`"},
      {"missing entries", edit([](Json& d) { d.erase("entries"); }),
       "acp_journal_corrupt: missing field `entries`"},
      {"repeated version", text("{\"version\":3,", "{\"version\":3,\"version\":3,"),
       "acp_journal_corrupt: duplicate field `version`"},
      {"repeated turn", text("\"turn\":\"t2\",", "\"turn\":\"t2\",\"turn\":\"t2\","),
       "acp_journal_corrupt: duplicate field `turn`"},
      {"both spellings of conversation_claimed",
       text("\"conversation_claimed\":true", "\"conversation_claimed\":true,\"legacy_claimed\":true"),
       "acp_journal_corrupt: duplicate field `conversation_claimed`"},
      {"repeated session_id in usage",
       text("\"session_id\":\"sess-1\",", "\"session_id\":\"sess-1\",\"session_id\":\"sess-1\","),
       "acp_journal_corrupt: duplicate field `session_id`"},
      {"entry without result_id", edit([](Json& d) { entry0(d).erase("result_id"); }),
       "acp_journal_corrupt: missing field `result_id`"},
      {"entry without conversation_claimed", edit([](Json& d) { entry0(d).erase("conversation_claimed"); }),
       "acp_journal_corrupt: missing field `conversation_claimed`"},
      {"context without dossier", edit([](Json& d) { context0(d).erase("dossier"); }),
       "acp_journal_corrupt: missing field `dossier`"},
      {"checkpoint without calls", edit([](Json& d) { entry0(d)["tools"].erase("calls"); }),
       "acp_journal_corrupt: missing field `calls`"},
      {"usage without session_epoch", edit([](Json& d) { usage(d).erase("session_epoch"); }),
       "acp_journal_corrupt: missing field `session_epoch`"},
      {"report without update", edit([](Json& d) { report(d).erase("update"); }),
       "acp_journal_corrupt: missing field `update`"},
      {"fraction", text("\"generation\":1,", "\"generation\":1.5,"),
       "acp_journal_corrupt: invalid type: floating point `1.5`, expected u64"},
      {"whole number with fraction", text("\"generation\":1,", "\"generation\":1.0,"),
       "acp_journal_corrupt: invalid type: floating point `1.0`, expected u64"},
      {"exponent", text("\"generation\":1,", "\"generation\":1e3,"),
       "acp_journal_corrupt: invalid type: floating point `1000.0`, expected u64"},
      {"sign", text("\"generation\":1,", "\"generation\":-1,"),
       "acp_journal_corrupt: invalid value: integer `-1`, expected u64"},
      {"plus sign", text("\"generation\":1,", "\"generation\":+1,"), "acp_journal_corrupt: …"},
      {"past u64", text("\"generation\":1,", "\"generation\":18446744073709551616,"),
       "acp_journal_corrupt: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"version past u32", text("{\"version\":3,", "{\"version\":4294967296,"),
       "acp_journal_corrupt: invalid value: integer `4294967296`, expected u32"},
      {"string for a number", text("\"generation\":1,", "\"generation\":\"1\","),
       "acp_journal_corrupt: invalid type: string \"1\", expected u64"},
      {"usage of the wrong shape", edit([](Json& d) { entry1(d)["session"] = "x"; }),
       "acp_journal_corrupt: invalid type: string \"x\", expected struct SessionUsage"},
      {"null for a required key", edit([](Json& d) { entry0(d)["created"] = nullptr; }),
       "acp_journal_corrupt: invalid type: null, expected u64"},
      // Version and capacity.
      {"version 0", edit([](Json& d) { d["version"] = 0; }), kCapacity},
      {"version 4", edit([](Json& d) { d["version"] = 4; }), kCapacity},
      // Contexts.
      {"context agent empty", edit([](Json& d) { context0(d)["agent"] = ""; }), kCapacity},
      {"context conversation 257 bytes", edit([](Json& d) { context0(d)["conversation"] = std::string(257, 'c'); }), kCapacity},
      {"binding of 63 digits", edit([](Json& d) { context0(d)["binding"] = std::string(63, 'b'); }), kCapacity},
      {"binding of 65 digits", edit([](Json& d) { context0(d)["binding"] = std::string(65, 'b'); }), kCapacity},
      {"binding not hex", edit([](Json& d) { context0(d)["binding"] = std::string(63, 'b') + "g"; }), kCapacity},
      {"context session of 63 digits", edit([](Json& d) { context0(d)["session"] = std::string(63, 'a'); }), kCapacity},
      {"dossier not an object", edit([](Json& d) { context0(d)["dossier"] = Json::array(); }), kCapacity},
      {"dossier over 131072 bytes",
       edit([](Json& d) { context0(d)["dossier"] = Json{{"p", std::string(131072 - 7, 'a')}}; }), kCapacity},
      {"interruption not an object", edit([](Json& d) { context0(d)["interruption"] = "x"; }), kCapacity},
      {"interruption over 196608 bytes",
       edit([](Json& d) { context0(d)["interruption"] = Json{{"p", std::string(196608 - 7, 'a')}}; }), kCapacity},
      {"two contexts of one conversation",
       edit([](Json& d) { d["contexts"][1]["agent"] = "claude"; d["contexts"][1]["conversation"] = "conv-1"; }),
       kCapacity},
      // Entries.
      {"agent empty", edit([](Json& d) { entry0(d)["agent"] = ""; }), kBadRecord},
      {"turn of 257 bytes", edit([](Json& d) { entry0(d)["turn"] = std::string(257, 't'); }), kBadRecord},
      {"same turn twice", edit([](Json& d) { entry1(d)["turn"] = "t1"; }), kBadRecord},
      {"same result_id twice", edit([](Json& d) { entry1(d)["result_id"] = entry0(d)["result_id"]; }), kBadRecord},
      {"result_id of 31 digits", edit([](Json& d) { entry0(d)["result_id"] = std::string(31, 'a'); }), kBadRecord},
      {"result_id not hex", edit([](Json& d) { entry0(d)["result_id"] = std::string(31, 'a') + "x"; }), kBadRecord},
      {"generation 0", edit([](Json& d) { entry0(d)["generation"] = 0; }), kBadRecord},
      {"payload_hash of 63 digits", edit([](Json& d) { entry0(d)["payload_hash"] = std::string(63, 'a'); }), kBadRecord},
      {"issued_at_ms 0", edit([](Json& d) { entry0(d)["issued_at_ms"] = 0; }), kBadRecord},
      {"released with a terminal", edit([](Json& d) { entry0(d)["terminal"] = entry1(d)["terminal"]; }), kBadRecord},
      {"released without ended", edit([](Json& d) { entry0(d)["ended"] = nullptr; }), kBadRecord},
      {"released for another reason", edit([](Json& d) { entry0(d)["released"] = "forgotten"; }), kBadRecord},
      {"ended without terminal", edit([](Json& d) { entry1(d)["terminal"] = nullptr; entry1(d).erase("session"); }), kBadRecord},
      {"terminal without ended", edit([](Json& d) { entry1(d)["ended"] = nullptr; }), kBadRecord},
      {"prompt of 131073 encoded bytes", edit([](Json& d) { entry1(d)["prompt"] = std::string(131071, 'p'); }), kBadRecord},
      {"33 tool calls", edit([](Json& d) {
         // The {:02} format gives 33 distinct keys, k00 through k32, which are added to whatever
         // calls the fixture already holds.
         for (int i = 0; i < 33; ++i) entry0(d)["tools"]["calls"][fmt::format("k{:02}", i)] = Json::object();
       }), kBadRecord},
      {"empty call key", edit([](Json& d) { entry0(d)["tools"]["calls"][""] = Json::object(); }), kBadRecord},
      {"call key of 290 bytes", edit([](Json& d) { entry0(d)["tools"]["calls"][std::string(290, 'k')] = Json::object(); }), kBadRecord},
      {"call value not an object", edit([](Json& d) { entry0(d)["tools"]["calls"]["k"] = 1; }), kBadRecord},
      {"checkpoint over 32768 bytes", edit([](Json& d) {
         // A single string of 32,768 bytes, plus its quotes and the key, puts the checkpoint over
         // 32,768 bytes on its own.
         entry0(d)["tools"]["calls"]["k"] = Json{{"p", std::string(32768, 'a')}};
       }), kBadRecord},
      {"continuation with three members", edit([](Json& d) { entry1(d)["continued_from"].erase("binding"); }), kBadRecord},
      {"continuation with a fifth member", edit([](Json& d) { entry1(d)["continued_from"]["x"] = 1; }), kBadRecord},
      {"continuation generation 0", edit([](Json& d) { entry1(d)["continued_from"]["generation"] = 0; }), kBadRecord},
      {"continuation generation 1.0", text("\"generation\":1,\"binding\"", "\"generation\":1.0,\"binding\""), kBadRecord},
      {"continuation turn empty", edit([](Json& d) { entry1(d)["continued_from"]["turn_id"] = ""; }), kBadRecord},
      {"session_binding of 65 digits", edit([](Json& d) { entry1(d)["session_binding"] = std::string(65, 'b'); }), kBadRecord},
      {"terminal with both reasons", edit([](Json& d) { entry1(d)["terminal"]["error_reason"] = "x"; }), kBadRecord},
      {"terminal with no reason", edit([](Json& d) { entry1(d)["terminal"].erase("stop_reason"); }), kBadRecord},
      {"terminal reason not a string", edit([](Json& d) { entry1(d)["terminal"]["stop_reason"] = nullptr; }), kBadRecord},
      {"terminal with a seventh member", edit([](Json& d) { entry1(d)["terminal"]["extra"] = 1; }), kBadRecord},
      {"terminal without text", edit([](Json& d) { entry1(d)["terminal"].erase("text"); }), kBadRecord},
      {"terminal without text_truncated", edit([](Json& d) { entry1(d)["terminal"].erase("text_truncated"); }), kBadRecord},
      {"terminal session_id of 257 bytes", edit([](Json& d) {
         // The session is removed first, so only the length of session_id is judged, not the rule
         // of the next row against a session_id beside a session.
         entry1(d).erase("session"); entry1(d)["terminal"]["session_id"] = std::string(257, 's');
       }), kBadRecord},
      {"terminal session_id beside a session", edit([](Json& d) { entry1(d)["terminal"]["session_id"] = "s"; }), kBadRecord},
      {"terminal session_id in version 1", edit([](Json& d) {
         // The session is removed as well, so that the version 1 refusal comes from
         // terminal.session_id alone; the row after it covers a session in version 1.
         d["version"] = 1; entry1(d).erase("session"); entry1(d)["terminal"]["session_id"] = "s";
       }), kBadRecord},
      {"session in version 1", edit([](Json& d) { d["version"] = 1; }), kBadRecord},
      {"session on a released entry", edit([](Json& d) { entry0(d)["session"] = usage(d); }), kBadRecord},
      {"session and terminal over 131072 bytes", edit([](Json& d) {
         // The text "done é" is 7 bytes; the weight of both records becomes 131,073.
         const std::size_t rest = compact_length(usage(d)) + compact_length(entry1(d)["terminal"]) - 7;
         // 'x' needs no escaping, so its encoded length equals its count and the combined weight
         // lands exactly one byte over the limit.
         entry1(d)["terminal"]["text"] = std::string(131073 - rest, 'x');
       }), kBadRecord},
      // Usage attribution rules.
      {"session_id empty", edit([](Json& d) { usage(d)["session_id"] = ""; }), kBadRecord},
      {"epoch of 31 digits", edit([](Json& d) { usage(d)["session_epoch"] = std::string(31, 'a'); }), kBadRecord},
      {"epoch of 33 digits", edit([](Json& d) { usage(d)["session_epoch"] = std::string(33, 'a'); }), kBadRecord},
      {"epoch not hex", edit([](Json& d) { usage(d)["session_epoch"] = std::string(31, 'a') + "z"; }), kBadRecord},
      {"model empty", edit([](Json& d) { usage(d)["model"] = ""; }), kBadRecord},
      {"adapter_info of 1025 bytes", edit([](Json& d) { usage(d)["adapter_info"] = std::string(1025, 'a'); }), kBadRecord},
      {"report_id of 31 digits", edit([](Json& d) { report(d)["report_id"] = std::string(31, 'a'); }), kBadRecord},
      {"observed_at_ms 0", edit([](Json& d) { report(d)["observed_at_ms"] = 0; }), kBadRecord},
      {"source with a trailing blank", edit([](Json& d) { report(d)["source"] = "session/update "; }), kBadRecord},
      {"scope in another case", edit([](Json& d) { report(d)["scope"] = "Session"; }), kBadRecord},
      {"source_result_id of 33 digits", edit([](Json& d) { report(d)["source_result_id"] = std::string(33, 'a'); }), kBadRecord},
      {"update of another kind", edit([](Json& d) { update(d)["sessionUpdate"] = "agent_message_chunk"; }), kBadRecord},
      {"used negative", edit([](Json& d) { update(d)["used"] = -1; }), kBadRecord},
      {"used fractional", edit([](Json& d) { update(d)["used"] = 1.5; }), kBadRecord},
      {"size as a string", edit([](Json& d) { update(d)["size"] = "200000"; }), kBadRecord},
      {"currency of 33 bytes", edit([](Json& d) { update(d)["cost"]["currency"] = std::string(33, 'U'); }), kBadRecord},
      {"currency empty", edit([](Json& d) { update(d)["cost"]["currency"] = ""; }), kBadRecord},
      {"amount as a string", edit([](Json& d) { update(d)["cost"]["amount"] = "0.25"; }), kBadRecord},
      {"usage over 16384 bytes", edit([](Json& d) { update(d)["note"] = std::string(16384, 'n'); }), kBadRecord},
  };
}

// Every row goes through load_text. The fixture is checked valid first, so each refusal can only
// come from that row's change.
TEST(JournalSnapshot, EveryBrokenRuleHasItsText) {
  const std::string fixture = slurp(fixture_path("every_record.json"));
  ASSERT_TRUE(decode_journal_snapshot(fixture));
  for (const auto& c : corrupt_cases()) {
    SCOPED_TRACE(c.name);
    auto loaded = load_text(c.make(fixture));
    ASSERT_FALSE(loaded);
    // "…" is three bytes in UTF-8, so its length is taken from a string. For "acp_journal_corrupt:
    // …" the prefix left is "acp_journal_corrupt: ".
    if (c.error.ends_with("…")) {
      const std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(loaded.error().starts_with(prefix)) << loaded.error();
    } else {
      // Rows without the ellipsis must match the whole message, not just its start.
      EXPECT_EQ(loaded.error(), c.error);
    }
  }
}

TEST(JournalSnapshot, FileProblemsAndTheMissingSnapshot) {
  Root fresh;
  // With an empty lock file and no snapshot, the load succeeds and gives a default State.
  auto empty = load_journal_snapshot(fresh.state(), fresh.lock_fd);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, State{});

  // The same missing snapshot is now refused once the lock file holds these four bytes.
  ASSERT_EQ(::write(fresh.lock_fd, "ACP1", 4), 4);
  auto missing = load_journal_snapshot(fresh.state(), fresh.lock_fd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "acp_journal_corrupt: initialized profile is missing its snapshot");

  // A link is never followed, even to a valid snapshot.
  Root linked;
  put_file(linked.dir.path() / "real.json", slurp(fixture_path("every_record.json")));
  // A relative target, so the link points to the valid fixture in the same directory.
  stdfs::create_symlink("real.json", linked.state());
  auto link = load_journal_snapshot(linked.state(), linked.lock_fd);
  ASSERT_FALSE(link);
  // The expected text is the system message for ELOOP, and the valid target behind the link is
  // never read.
  EXPECT_EQ(link.error(), "acp_journal_read: Too many levels of symbolic links");

  Root folder;
  // A directory at the snapshot path.
  stdfs::create_directory(folder.state());
  auto dir = load_journal_snapshot(folder.state(), folder.lock_fd);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "acp_journal_read: expected a regular snapshot file");

  Root fifo;
  // A FIFO gets the same refusal text as the directory.
  ASSERT_EQ(::mkfifo(fifo.state().c_str(), 0600), 0);
  auto pipe = load_journal_snapshot(fifo.state(), fifo.lock_fd);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), "acp_journal_read: expected a regular snapshot file");
}

// A large snapshot is read a window ahead of its parse: a defect or a value left to the JSON
// library anywhere in it, also far past the first window, gets the same answer as the whole text.
TEST(JournalSnapshot, ALargeSnapshotIsReadAsTheWholeTextWouldBe) {
  // One root for all cases; put_file replaces the snapshot before each load.
  Root root;
  // The snapshot is 20 × 1024 × 1024 = 20,971,520 bytes.
  const std::string text = *encode_journal_snapshot(state_of_encoded_size(20 * 1024 * 1024));
  // The last context object begins with "agent", so inserting after its opening brace places a key
  // near the very end of the text.
  const std::size_t last_context = text.rfind("{\"agent\"");
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"whole", text},
      {"a broken byte early", std::string(text).replace(10, 1, "#")},
      {"a broken byte past the first window", std::string(text).replace(text.size() / 2, 1, "\x01")},
      {"the last byte missing", text.substr(0, text.size() - 1)},
      {"trailing text", text + "x"},
      {"a repeated key at the end", std::string(text).insert(last_context + 1, "\"agent\":\"x\",")},
      {"a number the library reads itself, at the end",
       std::string(text).insert(last_context + 1, "\"unknown\":[1e-400,18446744073709551616],")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(root.state(), c.text);
    auto loaded = load_journal_snapshot(root.state(), root.lock_fd);
    auto whole = decode_journal_snapshot(c.text);
    // On a mismatch, prints the error of whichever side failed.
    ASSERT_EQ(loaded.has_value(), whole.has_value()) << (loaded ? whole.error() : loaded.error());
    if (loaded) {
      // Both succeeded, so the windowed read must give the same State as decoding the whole text.
      EXPECT_EQ(*loaded, *whole);
    } else {
      // Both refused, so the messages must match exactly, including any position.
      EXPECT_EQ(loaded.error(), whole.error());
    }
  }
}

// What may follow the closing brace: white space, as JSON allows around a value, and nothing
// else. A NUL byte is refused like any other byte, whatever follows it (a padded or torn file,
// a block of zeros after a crash), also after a snapshot larger than the first read window.
TEST(JournalSnapshot, OnlyWhiteSpaceMayFollowTheClosingBrace) {
  // The small fixture fits in one read; the 6 MiB snapshot spans several windows.
  const std::string small = slurp(fixture_path("every_record.json"));
  const std::string large = *encode_journal_snapshot(state_of_encoded_size(6 * 1024 * 1024));
  enum class Outcome { Loads, NulRefused, Refused };
  struct Case {
    const char* name;
    std::string after;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"a space", " ", Outcome::Loads},
      {"a line break", "\n", Outcome::Loads},
      {"a NUL byte", std::string(1, '\0'), Outcome::NulRefused},
      {"4096 zero bytes", std::string(4096, '\0'), Outcome::NulRefused},
      {"a NUL byte and garbage", std::string("\0garbage", 8), Outcome::NulRefused},
      {"a space and a NUL byte", std::string(" \0", 2), Outcome::NulRefused},
      {"a second object", "{}", Outcome::Refused},
      {"a letter", "x", Outcome::Refused},
  };
  // Each case runs after both snapshots, so trailing bytes are checked both inside the first
  // window and past it.
  for (const std::string* snapshot : {&small, &large}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} after {} bytes", c.name, snapshot->size()));
      // A fresh root for each case.
      Root root;
      put_file(root.state(), *snapshot + c.after);
      auto loaded = load_journal_snapshot(root.state(), root.lock_fd);
      if (c.outcome == Outcome::Loads) {
        ASSERT_TRUE(loaded) << loaded.error();
        // Trailing white space changes nothing: the result equals the snapshot decoded without it.
        EXPECT_EQ(*loaded, *decode_journal_snapshot(*snapshot));
        continue;
      }
      ASSERT_FALSE(loaded);
      if (c.outcome == Outcome::NulRefused) {
        // Placed at the NUL byte: the compact snapshot is one line.
        const std::size_t column = snapshot->size() + c.after.find('\0') + 1;
        EXPECT_EQ(loaded.error(), fmt::format("acp_journal_corrupt: parse error at line 1, column {}: a NUL byte "
                                              "after the value; expected end of input",
                                              column));
      } else {
        // For other trailing text, only the error family is fixed here.
        EXPECT_TRUE(loaded.error().starts_with("acp_journal_corrupt: ")) << loaded.error();
      }
      // For every refused case, the loader and the whole-text decoder must give the same message.
      EXPECT_EQ(loaded.error(), error_of(decode_journal_snapshot(*snapshot + c.after)));
    }
  }
}

TEST(JournalSnapshot, FortyMebibytesExactlyIsWrittenAndReadOneByteMoreIsNot) {
  Root root;
  // 40 MiB is 41,943,040 bytes, which is the limit named in the error text below.
  State exact = state_of_encoded_size(kMaxSnapshotBytes);
  auto bytes = encode_journal_snapshot(exact);
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_EQ(bytes->size(), kMaxSnapshotBytes);
  // A snapshot of exactly the limit is written and read back equal.
  ASSERT_TRUE(write_journal_snapshot(root.state(), exact));
  auto loaded = load_journal_snapshot(root.state(), root.lock_fd);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, exact);

  // One byte over the limit.
  State over = state_of_encoded_size(kMaxSnapshotBytes + 1);
  auto refused = write_journal_snapshot(root.state(), over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "acp_journal_capacity: snapshot exceeds 40 MiB");
  // The writer refuses before replacing anything, so the file still has its earlier size.
  EXPECT_EQ(stdfs::file_size(root.state()), kMaxSnapshotBytes);  // untouched

  // The same valid document with one byte of trailing blank: the read stops at the limit.
  put_file(root.state(), *bytes + " ");
  auto too_long = load_journal_snapshot(root.state(), root.lock_fd);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "acp_journal_read: snapshot exceeds 40 MiB");
}

TEST(JournalSnapshot, RecordCountsAndPromptSizeAtTheirBoundaries) {
  // Encode then decode, with no file involved.
  auto load_state = [](const State& s) { return decode_journal_snapshot(*encode_journal_snapshot(s)); };
  // Builds `released` released entries followed by `unreleased` finished ones. The released ones
  // lose their terminal and prompt, as the released-entry rules require.
  auto entries = [](std::size_t released, std::size_t unreleased) {
    State s;
    for (std::size_t i = 0; i < released + unreleased; ++i) {
      Entry e = finished_entry(i);
      if (i < released) {
        e.terminal.reset();
        e.prompt.reset();
        e.released = "expired";
      }
      s.entries.push_back(std::move(e));
    }
    return s;
  };
  // 768 released and 256 unreleased, 1,024 in all, load. One more of either kind is refused.
  EXPECT_TRUE(load_state(entries(768, 256)));
  EXPECT_EQ(error_of(load_state(entries(769, 256))), kCapacity);
  EXPECT_EQ(error_of(load_state(entries(0, 257))), kCapacity);

  State contexts;
  // 1,024 contexts load; the 1,025th is refused.
  for (std::size_t i = 0; i < 1024; ++i) contexts.contexts.push_back(context_of(i));
  EXPECT_TRUE(load_state(contexts));
  contexts.contexts.push_back(context_of(1024));
  EXPECT_EQ(load_state(contexts).error(), kCapacity);

  // 131,072 bytes as an encoded string: quotes and escapes count.
  State prompt;
  prompt.entries.push_back(finished_entry(1));
  // 131,070 bytes plus two quotes is exactly 131,072 encoded.
  prompt.entries[0].prompt = std::string(131070, 'p');
  EXPECT_TRUE(load_state(prompt));
  // Plus two quotes, this is 131,073.
  prompt.entries[0].prompt = std::string(131071, 'p');
  EXPECT_EQ(load_state(prompt).error(), kBadRecord);
  prompt.entries[0].prompt = std::string(65534, 'p') + "\n";  // 65,535 raw bytes, 65,538 encoded
  EXPECT_TRUE(load_state(prompt));
  prompt.entries[0].prompt = std::string(131068, 'p') + "\n";  // 131,069 raw, 131,072 encoded
  EXPECT_TRUE(load_state(prompt));
  prompt.entries[0].prompt = std::string(131068, 'p') + "\x01";  // 131,069 raw, 131,076 encoded
  EXPECT_EQ(load_state(prompt).error(), kBadRecord);
}

TEST(JournalSnapshot, ContinuationValues) {
  // 32 and 64 characters. An upper-case 'B' binding is accepted, as the first expectation shows.
  const std::string result_id(32, 'a'), binding(64, 'B');
  auto continuation = [&](Json generation) {
    return Json{{"turn_id", "t"}, {"result_id", result_id}, {"generation", generation}, {"binding", binding}};
  };
  EXPECT_TRUE(valid_continuation_value(continuation(1)));  // built by the program: a signed 1
  // The same kind of value after a compact write and parse is also accepted, so both number forms
  // pass.
  EXPECT_TRUE(valid_continuation_value(Json::parse(compact_text(continuation(7)))));
  // Zero, a negative, 1.0 and a string for generation are all refused.
  EXPECT_FALSE(valid_continuation_value(continuation(0)));
  EXPECT_FALSE(valid_continuation_value(continuation(-1)));
  EXPECT_FALSE(valid_continuation_value(continuation(1.0)));
  EXPECT_FALSE(valid_continuation_value(continuation("1")));
  Json five = continuation(1);
  five["extra"] = 1;
  // A fifth member makes the value invalid.
  EXPECT_FALSE(valid_continuation_value(five));
  // A value that isn't an object is refused.
  EXPECT_FALSE(valid_continuation_value(Json::array()));
}

TEST(JournalSnapshot, EncodingRefusesBrokenUtf8) {
  State s;
  s.entries.push_back(finished_entry(1));
  // 0xff never occurs in valid UTF-8.
  s.entries[0].prompt = std::string("bad \xff byte");
  auto encoded = encode_journal_snapshot(s);
  ASSERT_FALSE(encoded);
  // The encoder reports an error instead of producing text.
  EXPECT_TRUE(encoded.error().starts_with("acp_journal_encode: ")) << encoded.error();
}

TEST(JournalSnapshot, CompactLengthCountsWhatIsWritten) {
  // The inputs cover escapes, a control character, a slash, non-ASCII text, a negative, a
  // fraction, an empty object, a bare empty array and string, and an exponent.
  for (const char* text : {R"({"a":[1,-2,0.25,true,null,"x\ny\u0001\"\\/é"],"b":{}})", "[]", "\"\"", "1e300"}) {
    Json value = Json::parse(text);
    std::string out;
    ASSERT_TRUE(append_compact(out, value));
    // append_compact writes the same bytes as the library's dump.
    EXPECT_EQ(out, value.dump());
    // compact_length must equal the number of bytes actually appended, because the size limits are
    // computed with it.
    EXPECT_EQ(compact_length(value), out.size()) << text;
  }
}

}  // namespace
}  // namespace dorv::edge::journal
