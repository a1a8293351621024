// Conversation dossiers: the record's exact JSON, its strict reader, version comparison, and
// the dossier store of a journal (eviction, protected contexts, the size limits, refusals,
// forgetting, the binding check on reading back).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/context_store.hpp"
#include "dorv/edge/journal/dossier.hpp"
#include "dorv/edge/journal/journal.hpp"
#include "dorv/edge/journal/snapshot.hpp"
#include "journal_test_helpers.hpp"

namespace dorv::edge::journal {
namespace {

using dorv::testing::TempDir;
using namespace journal::testing;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

// Builds a dossier with every member set, so that the writer has something to put in each field.
// It includes one stdio and one http MCP server, one root with a birth time and one without, and
// an option whose value is null.
Dossier full_dossier() {
  Dossier d;
  d.id = "sess-1";
  d.process_id = 4242;
  d.opened.cwd = "/work/project";
  d.opened.additional = {"/work/lib", "/work/docs"};
  acp::McpServer stdio;
  stdio.name = "files";
  stdio.command = "/usr/bin/files-mcp";
  stdio.args = {"--root", "/work"};
  // The third member of an env or header entry is left absent here. The expected text shows it
  // omitted, so each entry is written as only name and value.
  stdio.env = {{"TOKEN", "t0k3n", std::nullopt}};
  acp::McpServer http;
  http.kind = acp::McpServer::Kind::Http;
  http.name = "web";
  http.url = "http://127.0.0.1:9/mcp";
  http.headers = {{"Authorization", "Bearer x", std::nullopt}};
  d.opened.mcp_servers = {stdio, http};
  // The second root's device is the largest u64 (18446744073709551615), so the round trip covers
  // the top of the range. Its birth_ns is absent and is written as null.
  d.roots = {{"/work/project", "/srv/project", 2049, 77, 1'700'000'000'123'456'789ull},
             {"/work/lib", "/work/lib", 18446744073709551615ull, 0, std::nullopt}};
  d.applied.mode = "code";
  // The options are inserted model, then effort. The expected text lists effort before model, so
  // options are written in key order, not insertion order.
  d.applied.options = {{"model", Json{{"value", "large"}}}, {"effort", Json{{"value", nullptr}}}};
  d.briefing = "[Instructions from your owner]\nBe brief.";
  d.config.config_options = Json::array({Json{{"id", "model"}, {"currentValue", "large"}}});
  d.config.modes = Json{{"currentModeId", "code"}};
  d.instance = "inst-1";
  d.adapter_version = "1.4.0";
  d.system_prompt = "Be kind.";
  return d;
}

// Parses with repeated keys kept so that read_dossier can see a duplicate member and refuse it. A
// parse failure is prefixed "parse: " to tell it apart from the reader's own messages.
Result<Dossier> read_text(std::string_view text) {
  auto parsed = parse_json_keeping_repeats(text);
  if (!parsed) return Err("parse: " + parsed.error());
  return read_dossier(*parsed);
}

// Pins the exact byte layout of a complete dossier: member order, the stdio server written without
// a "type" member, the http server with "type":"http", and options sorted by key.
TEST(JournalDossier, EveryMemberIsWrittenInOrderAndReadBack) {
  const Dossier d = full_dossier();
  const std::string text = compact_text(dossier_value(d));
  EXPECT_EQ(text,
            R"({"id":"sess-1","process_id":4242,"opened":{"cwd":"/work/project","additional":["/work/lib","/work/docs"],)"
            R"("mcp_servers":[{"name":"files","command":"/usr/bin/files-mcp","args":["--root","/work"],)"
            R"("env":[{"name":"TOKEN","value":"t0k3n"}]},{"type":"http","name":"web","url":"http://127.0.0.1:9/mcp",)"
            R"("headers":[{"name":"Authorization","value":"Bearer x"}]}]},)"
            R"("roots":[{"path":"/work/project","canonical":"/srv/project","device":2049,"inode":77,)"
            R"("birth_ns":1700000000123456789},{"path":"/work/lib","canonical":"/work/lib",)"
            R"("device":18446744073709551615,"inode":0,"birth_ns":null}],)"
            R"("applied":{"mode":"code","options":{"effort":{"value":null},"model":{"value":"large"}}},)"
            R"("briefing":"[Instructions from your owner]\nBe brief.",)"
            R"("config":{"config_options":[{"id":"model","currentValue":"large"}],"modes":{"currentModeId":"code"}},)"
            R"("instance":"inst-1","adapter_version":"1.4.0","system_prompt":"Be kind."})");
  // Reading the written text must give back an equal dossier.
  auto back = read_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
  // Writing the read-back dossier again yields identical bytes, so the writer's output depends
  // only on the dossier's value.
  EXPECT_EQ(compact_text(dossier_value(*back)), text);
}

// A default dossier with only id and cwd shows how absence is spelled. Optional scalars and config
// are written as null, lists as [], options as {}, and process_id as 0.
TEST(JournalDossier, AbsentValuesAreWrittenAsNullAndReadBackAsAbsent) {
  Dossier d;
  d.id = "s";
  d.opened.cwd = "/";
  const std::string text = compact_text(dossier_value(d));
  EXPECT_EQ(text,
            R"({"id":"s","process_id":0,"opened":{"cwd":"/","additional":[],"mcp_servers":[]},"roots":[],)"
            R"("applied":{"mode":null,"options":{}},"briefing":null,"config":{"config_options":null,"modes":null},)"
            R"("instance":null,"adapter_version":null,"system_prompt":null})");
  auto back = read_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
}

TEST(JournalDossier, ReadingNormalisesWhatTheWriterWouldNotWrite) {
  // Options arrive b, a and with a repeated id (the last value wins); unknown members at every
  // level are dropped; optional members may be missing; config values of any kind are kept.
  const std::string base =
      R"({"id":"s","process_id":1,"extra":{"x":1},"opened":{"cwd":"/","additional":[],"mcp_servers":[],"more":2},)"
      R"("roots":[{"path":"/","canonical":"/","device":1,"inode":2,"later":true}],)"
      R"("applied":{"options":{"b":{"value":1},"a":{"value":2},"b":{"value":3}}},"config":{"config_options":CFG}})";
  // Each config_options value is a different JSON kind: array, object, string, integer, negative
  // float and boolean. The reader must keep every one verbatim.
  for (const std::string cfg : {R"([1,{"a":[]}])", R"({"k":"v"})", R"("text")", "12", "-1.5", "true"}) {
    std::string text = base;
    // Swaps the three-character placeholder "CFG" in the base text for the case's value.
    text.replace(text.find("CFG"), 3, cfg);
    auto read = read_text(text);
    ASSERT_TRUE(read) << cfg << ": " << read.error();
    const std::string again = compact_text(dossier_value(*read));
    // The expected normal form of the base text. The extra members are gone, the root gains
    // "birth_ns":null, mode becomes null, and options are sorted a, b. The repeated b keeps its
    // last value, 3.
    EXPECT_EQ(again, R"({"id":"s","process_id":1,"opened":{"cwd":"/","additional":[],"mcp_servers":[]},)"
                     R"("roots":[{"path":"/","canonical":"/","device":1,"inode":2,"birth_ns":null}],)"
                     R"("applied":{"mode":null,"options":{"a":{"value":2},"b":{"value":3}}},"briefing":null,)"
                     R"("config":{"config_options":)" +
                         cfg + R"(,"modes":null},"instance":null,"adapter_version":null,"system_prompt":null})");
  }
}

TEST(JournalDossier, MalformedDossiersAreRefusedWithTheReadersText) {
  const std::string ok_opened = R"("opened":{"cwd":"/","additional":[],"mcp_servers":[]})";
  const std::string ok_roots = R"("roots":[])";
  const std::string ok_applied = R"("applied":{"options":{}})";
  const std::string ok_config = R"("config":{})";
  // Joins the head and any non-empty parts with commas. Passing "" for a part leaves that member
  // out entirely, which is how the missing-field cases are built.
  auto dossier = [&](std::string id_and_pid, std::string opened, std::string roots, std::string applied,
                     std::string config) {
    std::string out = "{" + id_and_pid;
    for (const auto& part : {opened, roots, applied, config}) {
      if (!part.empty()) out += "," + part;
    }
    return out + "}";
  };
  // A head that is valid on its own; cases that need a bad id or process_id pass their own head
  // instead.
  const std::string ok_head = R"("id":"s","process_id":7)";
  struct Case {
    std::string text;
    std::string expected;  // a part of the message
  };
  // Each case pairs a text with a substring of the refusal. Missing and duplicate members, wrong
  // JSON kinds, and out-of-range numbers are each refused at the level where they occur.
  // process_id accepts only a plain integer token within 0..4294967295, so -1, 4294967296, 7.0,
  // 7e0 and "7" all fail.
  const std::vector<Case> cases = {
      {"[]", "expected struct Dossier"},
      {R"("just text")", "expected struct Dossier"},
      {dossier(ok_head, ok_opened, "", ok_applied, ok_config), "missing field `roots`"},
      {dossier(R"("process_id":7)", ok_opened, ok_roots, ok_applied, ok_config), "missing field `id`"},
      {dossier(ok_head, "", ok_roots, ok_applied, ok_config), "missing field `opened`"},
      {dossier(ok_head, ok_opened, ok_roots, "", ok_config), "missing field `applied`"},
      {dossier(ok_head, ok_opened, ok_roots, ok_applied, ""), "missing field `config`"},
      {dossier(ok_head, R"("opened":{"cwd":"/","additional":[]})", ok_roots, ok_applied, ok_config),
       "missing field `mcp_servers`"},
      {dossier(ok_head, ok_opened, ok_roots, R"("applied":{"mode":null})", ok_config), "missing field `options`"},
      {dossier(ok_head, ok_opened, R"("roots":[{"path":"/","canonical":"/","device":1}])", ok_applied, ok_config),
       "missing field `inode`"},
      {dossier(R"("id":"s","id":"t","process_id":7)", ok_opened, ok_roots, ok_applied, ok_config),
       "duplicate field `id`"},
      {dossier(ok_head, R"("opened":{"cwd":"/","cwd":"/x","additional":[],"mcp_servers":[]})", ok_roots, ok_applied,
               ok_config),
       "duplicate field `cwd`"},
      {dossier(ok_head, ok_opened, ok_roots, ok_applied, R"("config":{"modes":1,"modes":2})"),
       "duplicate field `modes`"},
      {dossier(R"("id":"s","process_id":-1)", ok_opened, ok_roots, ok_applied, ok_config), "expected u32"},
      {dossier(R"("id":"s","process_id":4294967296)", ok_opened, ok_roots, ok_applied, ok_config), "expected u32"},
      {dossier(R"("id":"s","process_id":7.0)", ok_opened, ok_roots, ok_applied, ok_config), "expected u32"},
      {dossier(R"("id":"s","process_id":7e0)", ok_opened, ok_roots, ok_applied, ok_config), "expected u32"},
      {dossier(R"("id":"s","process_id":"7")", ok_opened, ok_roots, ok_applied, ok_config), "expected u32"},
      {dossier(R"("id":7,"process_id":7)", ok_opened, ok_roots, ok_applied, ok_config), "expected a string"},
      {dossier(ok_head, ok_opened,
               R"("roots":[{"path":"/","canonical":"/","device":18446744073709551616,"inode":1}])", ok_applied,
               ok_config),
       "expected u64"},
      {dossier(ok_head, ok_opened, R"("roots":[{"path":"/","canonical":"/","device":1,"inode":-3}])", ok_applied,
               ok_config),
       "expected u64"},
      {dossier(ok_head, ok_opened, R"("roots":[["/","/",1,2]])", ok_applied, ok_config), "expected struct Identity"},
      {dossier(ok_head, ok_opened, R"("roots":{})", ok_applied, ok_config), "expected a sequence"},
      {dossier(ok_head, R"("opened":{"cwd":"/","additional":["/a",1],"mcp_servers":[]})", ok_roots, ok_applied,
               ok_config),
       "expected a string"},
      {dossier(ok_head, R"("opened":{"cwd":"/","additional":[],"mcp_servers":[{"name":1}]})", ok_roots, ok_applied,
               ok_config),
       "mcp server 0: "},
      {dossier(ok_head, R"("opened":["/",[],[]])", ok_roots, ok_applied, ok_config), "expected struct Opened"},
      {dossier(ok_head, ok_opened, ok_roots, R"("applied":{"options":[]})", ok_config), "expected a map"},
      {dossier(ok_head, ok_opened, ok_roots, R"("applied":{"mode":3,"options":{}})", ok_config), "expected a string"},
      {dossier(ok_head, ok_opened, ok_roots, ok_applied, R"("config":[])"), "expected struct SessionConfig"},
      {dossier(ok_head, ok_opened, ok_roots, ok_applied, ok_config) + "", ""},  // the valid one, as a control
  };
  // An empty expected text marks the control case, which must read successfully. Every other case
  // must fail with its substring.
  for (const auto& c : cases) {
    auto read = read_text(c.text);
    if (c.expected.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error(), HasSubstr(c.expected)) << c.text;
  }
}

// Each case states whether a is newer than b. Components compare as numbers (1.10.0 > 1.9.9), and
// a missing component counts as 0, so 1.2 equals 1.2.0. A "-beta" suffix and a fourth component
// are ignored, surrounding ASCII and Unicode spaces are trimmed, and a non-numeric or empty
// component counts as 0. A lowercase "v" prefix is skipped, but an uppercase "V" is not.
TEST(JournalDossier, VersionComparison) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.10.0", "1.9.9", true},   {"1.9.9", "1.10.0", false},       {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},     {"v2.0.0", "2.0", false},         {"2.0.0", "2.0.0-beta.1", false},
      {"2.0.0-beta.1", "2.0.0", false}, {"1.2.1", " \t1.2\n", true}, {"1.2.3.9", "1.2.3", false},
      {"1.2.4", "1.2.3.9", true},  {"x.y", "0.0.0", false},          {"0.0.1", "x.y", true},
      {"vv1.3", "1.2", true},      {"V1.3", "1.2", false},           {"1..3", "1.0.2", true},
      {"\u00a01.3\u3000", "1.2", true}, {"99999999999999999999.1", "0.0.9", true},  // too large: 0, then minor 1
      {"2", "1.99.99", true},      {"1.2.3", "1.2.3", false},
  };
  // "newer" is strict: equal versions in either order compare false, as in the 1.2.3 case and both
  // pre-release cases.
  for (const auto& c : cases) EXPECT_EQ(version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  // Spaces are trimmed, the "v" is skipped and "-rc1" is dropped, leaving 1, 22, 333.
  EXPECT_EQ(parse_version_triple(" v1.22.333-rc1 "), (VersionTriple{1, 22, 333}));
  EXPECT_EQ(parse_version_triple("1..3"), (VersionTriple{1, 0, 3}));
  // 18446744073709551615 fits in a u64 and is kept. The next value, 18446744073709551616,
  // overflows and becomes 0, the same as the 99999999999999999999 case above, which reads as 0.1.0
  // and so beats 0.0.9.
  EXPECT_EQ(parse_version_triple("18446744073709551615.18446744073709551616"),
            (VersionTriple{18446744073709551615ull, 0, 0}));
  // An empty string parses as all zeros rather than failing.
  EXPECT_EQ(parse_version_triple(""), (VersionTriple{0, 0, 0}));
}

// ---------------------------------------------------------------- the store

const std::string kBinding = hex_of(1, 64);
// A second binding that differs from kBinding, used to check that a conversation stored under one
// binding is not silently taken over by another.
const std::string kOtherBinding = hex_of(2, 64);

// Sets up a journal in a fresh temporary directory. It holds the journal lock, writes `state` as
// the initial snapshot and builds the Journal over both, using a clock that the test controls.
struct StoredJournal {
  TempDir dir{"journal-dossier"};
  TestClock clock;
  std::unique_ptr<Journal> journal;
  explicit StoredJournal(State state = {}) {
    // The Journal takes ownership of the lock, so the lock must be acquired before the journal is
    // built.
    auto outcome = journal_lock_acquire(dir.path() / "journal.lock");
    auto* locked = std::get_if<Locked>(&outcome);
    EXPECT_NE(locked, nullptr);
    // The snapshot is written first so that the file on disk starts equal to the in-memory state.
    // Later checks of the file then show only what the operation under test wrote.
    EXPECT_TRUE(write_journal_snapshot(state_path(), state));
    journal = std::make_unique<Journal>(state_path(), std::move(locked->lock), std::move(state), clock.clock());
  }
  stdfs::path state_path() const { return dir.path() / "state.json"; }
  // Copies the journal's current in-memory state through its read accessor.
  State state() const {
    auto s = journal->read([](const State& s) { return s; });
    EXPECT_TRUE(s);
    return *s;
  }
};

// A context of "agent" for conversation "c{n}" of `binding`, touched at `touched`, whose dossier
// is exactly `bytes` long as compact JSON (at least 8).
Context sized_context(std::uint64_t n, std::uint64_t touched, std::size_t bytes = 64) {
  // Overrides the helper's binding and touch time so that eviction order in these tests depends
  // only on `touched`.
  Context c = context_of(n);
  c.binding = kBinding;
  c.touched_ms = touched;
  // The 8 bytes of {"p":""} plus bytes-8 fill characters give exactly `bytes`. For example, 64
  // gives 56 x's.
  c.dossier = Json{{"p", std::string(bytes - 8, 'x')}};  // {"p":""} is 8 bytes
  return c;
}
// Uses the same arithmetic as sized_context, so dossier_of_size(kMaxDossierBytes) is exactly at
// the per-dossier limit.
Json dossier_of_size(std::size_t bytes) { return Json{{"p", std::string(bytes - 8, 'y')}}; }

std::vector<std::string> conversations(const State& s) {
  std::vector<std::string> out;
  for (const auto& c : s.contexts) out.push_back(c.conversation);
  return out;
}

// The info line logged for each eviction, with the conversation filled in. It names both store
// limits, a count and a total byte size.
const std::string kDropLine = "acp: dropped the dossier of 'agent' in conversation {} (the least recently active) to "
                              "keep the store within 1024 dossiers and 16777216 bytes";

// Starts from a store already holding kMaxContexts contexts, touched at 5000+n, so that c0 would
// be the oldest unless overridden.
TEST(JournalDossierStore, The1025thDossierEvictsTheLeastRecentlyTouchedFirstOnATie) {
  State s;
  for (std::uint64_t n = 0; n < kMaxContexts; ++n) s.contexts.push_back(sized_context(n, 5'000 + n));
  s.contexts[700].touched_ms = 10;  // the oldest, tied with 900; 700 comes first
  s.contexts[900].touched_ms = 10;
  StoredJournal stored(std::move(s));
  dorv::testing::LogCapture logs({"dorv_edge_core::acp::record::context::retention"});

  // Storing a new conversation into the full store must evict exactly one context. The new one is
  // appended at the end.
  ASSERT_TRUE(store_context_dossier(*stored.journal, "agent", "new", kBinding, Json{{"id", "n"}}));
  State after = stored.state();
  ASSERT_EQ(after.contexts.size(), kMaxContexts);
  EXPECT_EQ(after.contexts.back().conversation, "new");
  // The new context's touch time comes from the journal's clock.
  EXPECT_EQ(after.contexts.back().touched_ms, stored.clock.now());
  EXPECT_EQ(after.contexts[699].conversation, "c699");
  // c700 lost the tie with c900 because it comes earlier in the list, so index 700 now holds c701.
  // The survivors keep their relative order.
  EXPECT_EQ(after.contexts[700].conversation, "c701");  // order of the others kept
  EXPECT_EQ(after.contexts[899].conversation, "c900");
  EXPECT_EQ(logs.texts(), std::vector<std::string>{fmt::format(fmt::runtime(kDropLine), "c700")});
  EXPECT_EQ(logs.lines().at(0).level, spdlog::level::info);
  // What was written is what is current.
  auto loaded = decode_journal_snapshot(slurp(stored.state_path()));
  ASSERT_TRUE(loaded) << loaded.error();
  // The snapshot on disk lists the same conversations, in the same order, as the in-memory state.
  EXPECT_EQ(conversations(*loaded), conversations(after));
}

TEST(JournalDossierStore, ProtectedContextsAreNeverEvictedAndAFullProtectedStoreRefuses) {
  State s;
  // Touch times 100+n make c0 the oldest, c1 the next, and so on. Eviction must therefore skip
  // past whichever early contexts are protected.
  for (std::uint64_t n = 0; n < kMaxContexts; ++n) s.contexts.push_back(sized_context(n, 100 + n));
  // The three oldest are protected in three ways; a queued turn protects c3, and the turn of
  // another agent in "c4" protects nothing.
  s.contexts[0].interruption = Json{{"reason", "x"}};
  s.contexts[1].continuation_turn = "t1";
  s.entries.push_back(open_entry(3));
  s.entries.back().agent = "agent";
  s.entries.back().conversation = "c2";
  // A finished entry gives c3 no protection, as the drop of c3 below shows.
  s.entries.push_back(finished_entry(4));
  s.entries.back().agent = "agent";
  s.entries.back().conversation = "c3";
  // An open entry of another agent covers only that agent's context. The test never reaches c4,
  // because c3 is older and evictable.
  s.entries.push_back(open_entry(5));
  s.entries.back().agent = "other";
  s.entries.back().conversation = "c4";
  StoredJournal stored(s);
  dorv::testing::LogCapture logs({"dorv_edge_core::acp::record::context::retention"});
  ASSERT_TRUE(store_context_dossier(*stored.journal, "agent", "new", kBinding, Json{{"id", "n"}}));
  // c0 has an interruption, c1 has a continuation turn and c2 has an open entry of this agent, so
  // c3 is the least recently touched evictable context.
  EXPECT_EQ(logs.texts(), std::vector<std::string>{fmt::format(fmt::runtime(kDropLine), "c3")});

  // Every context protected: refused, nothing written, nothing changed.
  State full;
  // Every context is protected, alternating between an interruption and a continuation turn, so no
  // eviction can make room.
  for (std::uint64_t n = 0; n < kMaxContexts; ++n) {
    full.contexts.push_back(sized_context(n, 100 + n));
    if (n % 2 == 0) full.contexts.back().interruption = Json::object();
    else full.contexts.back().continuation_turn = "t";
  }
  StoredJournal refused(full);
  // Records the file's stamp before the call. Comparing it afterwards shows the refusal wrote
  // nothing.
  const FileStamp before = stamp_before_operation(refused.state_path());
  auto answer = store_context_dossier(*refused.journal, "agent", "new", kBinding, Json{{"id", "n"}});
  ASSERT_FALSE(answer);
  // A full store with nothing evictable refuses with the same capacity error as an oversized
  // dossier.
  EXPECT_EQ(answer.error(), kContextCapacityError);
  EXPECT_EQ(refused.state(), full);
  EXPECT_EQ(stamp(refused.state_path()), before);
  // Replacing a dossier in a full store needs no room.
  EXPECT_TRUE(store_context_dossier(*refused.journal, "agent", "c5", kBinding, Json{{"id", "again"}}));
}

// A dossier of exactly kMaxDossierBytes is accepted. One byte more is refused with the capacity
// error and leaves "fits" as the only context.
TEST(JournalDossierStore, SizeLimitsOfOneDossierAndOfTheWholeStore) {
  {
    StoredJournal stored;
    EXPECT_TRUE(store_context_dossier(*stored.journal, "agent", "fits", kBinding, dossier_of_size(kMaxDossierBytes)));
    auto answer = store_context_dossier(*stored.journal, "agent", "over", kBinding,
                                        dossier_of_size(kMaxDossierBytes + 1));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kContextCapacityError);
    EXPECT_EQ(conversations(stored.state()), std::vector<std::string>{"fits"});
  }
  // 127 full dossiers and the stored one make exactly 16 MiB: nothing goes.
  State s;
  // These 127 contexts at kMaxDossierBytes, plus the new one, make 128 maximal dossiers, which is
  // exactly the store limit.
  for (std::uint64_t n = 0; n < 127; ++n) s.contexts.push_back(sized_context(n, 100 + n, kMaxDossierBytes));
  {
    StoredJournal stored(s);
    dorv::testing::LogCapture logs({"dorv_edge_core::acp::record::context::retention"});
    ASSERT_TRUE(store_context_dossier(*stored.journal, "agent", "new", kBinding, dossier_of_size(kMaxDossierBytes)));
    EXPECT_EQ(stored.state().contexts.size(), 128u);
    // No log line means nothing was evicted, so a total equal to the limit still fits.
    EXPECT_TRUE(logs.texts().empty());
  }
  // One interruption of two bytes ("{}") tips it over: the oldest evictable one goes.
  s.contexts[0].interruption = Json::object();
  {
    // Interruption bytes count toward the store total. c0's two extra bytes push it over the
    // limit, and c0 itself is protected by that interruption, so c1 is evicted instead.
    StoredJournal stored(s);
    dorv::testing::LogCapture logs({"dorv_edge_core::acp::record::context::retention"});
    ASSERT_TRUE(store_context_dossier(*stored.journal, "agent", "new", kBinding, dossier_of_size(kMaxDossierBytes)));
    State after = stored.state();
    EXPECT_EQ(after.contexts.size(), 127u);
    EXPECT_EQ(after.contexts[0].conversation, "c0");
    EXPECT_EQ(after.contexts[1].conversation, "c2");
    EXPECT_EQ(logs.texts(), std::vector<std::string>{fmt::format(fmt::runtime(kDropLine), "c1")});
  }
}

// Replacing an existing context must not move it, reset its interruption, continuation turn or
// session, or bypass the binding check.
TEST(JournalDossierStore, ReplacingKeepsThePlaceAndTheCompanionsAndRefusesAnotherBinding) {
  State s;
  s.contexts.push_back(sized_context(1, 100));
  s.contexts.push_back(sized_context(2, 200));
  s.contexts[0].interruption = Json{{"why", 1}};
  s.contexts[0].continuation_turn = "turn-9";
  s.contexts[0].session = hex_of(9, 64);
  StoredJournal stored(s);
  // Sets the clock so that the replaced context's new touch time can be recognised.
  stored.clock.set(777'000);
  // c1 stays first. Only its dossier and touch time change, and the companions set above survive
  // the replacement.
  ASSERT_TRUE(store_context_dossier(*stored.journal, "agent", "c1", kBinding, Json{{"id", "replaced"}}));
  State after = stored.state();
  ASSERT_EQ(conversations(after), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(after.contexts[0].dossier, (Json{{"id", "replaced"}}));
  EXPECT_EQ(after.contexts[0].touched_ms, 777'000u);
  EXPECT_EQ(after.contexts[0].interruption, (Json{{"why", 1}}));
  EXPECT_EQ(after.contexts[0].continuation_turn, "turn-9");
  EXPECT_EQ(after.contexts[0].session, hex_of(9, 64));

  const FileStamp before = stamp_before_operation(stored.state_path());
  // c2 is stored under kBinding, so writing it under another binding is refused and neither state
  // nor file changes.
  auto foreign = store_context_dossier(*stored.journal, "agent", "c2", kOtherBinding, Json{{"id", "other"}});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), kForeignBindingError);
  EXPECT_EQ(stored.state(), after);
  EXPECT_EQ(stamp(stored.state_path()), before);
  // Another agent's conversation of the same name is its own context.
  ASSERT_TRUE(store_context_dossier(*stored.journal, "agent-b", "c2", kOtherBinding, Json{{"id", "b"}}));
  // A context is keyed by agent and conversation together, so agent-b's "c2" is added beside
  // agent's.
  EXPECT_EQ(stored.state().contexts.size(), 3u);
}

TEST(JournalDossierStore, ForgettingAndTakingBack) {
  State s;
  s.contexts.push_back(sized_context(1, 100));
  s.contexts.push_back(sized_context(2, 200));
  s.contexts.push_back(sized_context(3, 300));
  StoredJournal stored(s);
  const FileStamp before = stamp_before_operation(stored.state_path());

  // Unknown: false, nothing written; a lookup of a stored one with its binding writes nothing.
  auto unknown = journal_forget_context(*stored.journal, "agent", "c9");
  // Forgetting an unknown context succeeds with false rather than failing.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // Looking up an unknown context yields no dossier, even with the drop flag set.
  auto none = take_context_dossier(*stored.journal, "agent", "c9", kBinding, true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A matching binding returns the stored dossier unchanged.
  auto found = take_context_dossier(*stored.journal, "agent", "c1", kBinding, false);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, s.contexts[0].dossier);
  // Another binding without the flag: refused, nothing changed.
  auto changed = take_context_dossier(*stored.journal, "agent", "c1", kOtherBinding, false);
  // With another binding and the flag unset, the lookup fails with kBindingChangedError instead of
  // returning the dossier.
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), kBindingChangedError);
  // None of the four calls above wrote the file.
  EXPECT_EQ(stamp(stored.state_path()), before);

  // Forgetting a known one writes the file without it.
  auto forgot = journal_forget_context(*stored.journal, "agent", "c2");
  ASSERT_TRUE(forgot);
  EXPECT_TRUE(*forgot);
  // With the flag the other binding's context is removed, and stays gone.
  auto dropped = take_context_dossier(*stored.journal, "agent", "c1", kOtherBinding, true);
  // With the flag set, a binding mismatch drops the context and yields no dossier. The next
  // lookup, even under the original binding, finds nothing.
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);
  auto again = take_context_dossier(*stored.journal, "agent", "c1", kBinding, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Of the three contexts, only c3 remains on disk: c2 was forgotten and c1 was dropped.
  auto on_disk = decode_journal_snapshot(slurp(stored.state_path()));
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(conversations(*on_disk), std::vector<std::string>{"c3"});
}

TEST(JournalDossierStore, ALatchedJournalAnswersItsTextFirst) {
  StoredJournal stored;
  // A non-empty directory at state.tmp makes the store's write fail, which latches the journal.
  stdfs::create_directory(stored.dir.path() / "state.tmp");
  put_file(stored.dir.path() / "state.tmp" / "keep", "x");
  auto failed = store_context_dossier(*stored.journal, "agent", "c1", kBinding, Json{{"id", "x"}});
  ASSERT_FALSE(failed);
  // The latched error is reported with the "acp_journal_failed: " prefix.
  EXPECT_THAT(failed.error(), HasSubstr("acp_journal_failed: "));
  auto forget = journal_forget_context(*stored.journal, "agent", "c1");
  ASSERT_FALSE(forget);
  // Forgetting the unknown c1 gets the same error text, not a plain false, so the latch is
  // answered before any lookup.
  EXPECT_EQ(forget.error(), failed.error());
  auto take = take_context_dossier(*stored.journal, "agent", "c1", kBinding, false);
  ASSERT_FALSE(take);
  // Even a lookup that would write nothing returns the latched error.
  EXPECT_EQ(take.error(), failed.error());
}

TEST(JournalDossierStore, ValidContextLists) {
  // Two contexts of different conversations, both with kBinding; each case below breaks exactly
  // one rule of this baseline.
  auto valid = [] {
    std::vector<Context> list;
    list.push_back(sized_context(1, 1));
    list.push_back(sized_context(2, 1));
    return list;
  };
  // An empty list is valid.
  EXPECT_TRUE(valid_journal_contexts({}));
  EXPECT_TRUE(valid_journal_contexts(valid()));
  struct Case {
    const char* name;
    void (*spoil)(std::vector<Context>&);
  };
  // The rules checked: a non-empty agent, a conversation of at most 256 characters (257 fails), a
  // 64-digit hex binding and session, object-valued dossier and interruption within their byte
  // limits, and one context per agent and conversation.
  const Case cases[] = {
      {"empty agent", [](std::vector<Context>& l) { l[0].agent = ""; }},
      {"long conversation", [](std::vector<Context>& l) { l[0].conversation = std::string(257, 'c'); }},
      {"short binding", [](std::vector<Context>& l) { l[0].binding.pop_back(); }},
      {"binding not hex", [](std::vector<Context>& l) { l[0].binding[3] = 'g'; }},
      {"session not hex", [](std::vector<Context>& l) { l[1].session = std::string(64, 'z'); }},
      {"dossier not an object", [](std::vector<Context>& l) { l[0].dossier = Json::array(); }},
      {"dossier too large", [](std::vector<Context>& l) { l[0].dossier = dossier_of_size(kMaxDossierBytes + 1); }},
      {"interruption not an object", [](std::vector<Context>& l) { l[0].interruption = Json("x"); }},
      {"interruption too large",
       [](std::vector<Context>& l) { l[0].interruption = dossier_of_size(kMaxInterruptionBytes + 1); }},
      {"two contexts of one conversation", [](std::vector<Context>& l) { l[1].conversation = l[0].conversation; }},
  };
  for (const auto& c : cases) {
    auto list = valid();
    c.spoil(list);
    EXPECT_FALSE(valid_journal_contexts(list)) << c.name;
  }
  // Uppercase hex is accepted as a binding. A dossier and an interruption of exactly their limits
  // are accepted, so both size limits are inclusive.
  auto upper = valid();
  upper[0].binding = std::string(64, 'A');
  upper[0].session = std::string(64, 'f');
  upper[1].interruption = dossier_of_size(kMaxInterruptionBytes);
  upper[1].dossier = dossier_of_size(kMaxDossierBytes);
  EXPECT_TRUE(valid_journal_contexts(upper));
  std::vector<Context> many;
  // kMaxContexts+1 contexts are rejected. After one is removed, exactly kMaxContexts is valid.
  for (std::uint64_t n = 0; n <= kMaxContexts; ++n) many.push_back(sized_context(n, 1));
  EXPECT_FALSE(valid_journal_contexts(many));
  many.pop_back();
  EXPECT_TRUE(valid_journal_contexts(many));
}

}  // namespace
}  // namespace dorv::edge::journal
