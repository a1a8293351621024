// Per-turn usage from the agents' own session logs, built by the tests: the three happy paths,
// one row per fail-closed rule, and the walk's bounds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/usage/files.hpp"

namespace dorv::edge::acp {
namespace {

namespace fs = std::filesystem;

// Session id every fixture log carries and every request asks for by default; the Kimi folder and
// the Codex file name embed it too.
constexpr std::string_view kSession = "sess-1";
// The window: (T0, T1].
constexpr std::uint64_t kT0 = 1767323045000;  // 2026-01-02T03:04:05Z
// One minute after kT0; offsets passed to at() and kimi_line are relative to kT0, so 60'000 is the
// last millisecond still inside the window and 90'000 or 120'000 lie past it.
constexpr std::uint64_t kT1 = kT0 + 60'000;

// Formats kT0 plus an offset as a UTC timestamp with milliseconds and a Z suffix; the unsigned
// addition wraps, so a negative offset such as -5000 still lands five seconds before kT0.
std::string at(std::int64_t offset_ms) {
  const std::uint64_t ms = kT0 + offset_ms;
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  // Adding 1000 and dropping the first digit zero-pads the milliseconds to three places: 5 ms
  // gives "1005", then "005".
  return std::string(text) + "." + std::to_string(1000 + ms % 1000).substr(1) + "Z";
}

// Creates missing parent folders first and writes the bytes unchanged in binary mode; the stream
// is a temporary, so the file is flushed and closed before the call returns.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Produces JSON Lines with a line feed after every value, the last one included, which the reader
// requires (see the row that drops the final line feed).
std::string lines(const std::vector<Json>& values) {
  std::string out;
  for (const auto& v : values) out += to_compact(v) + "\n";
  return out;
}

// Each instance owns a fresh temporary tree: root is the agent state folder the reader searches,
// cwd the working folder the logs must name; the fail-closed loops build one per row so no file
// leaks between rows.
struct Fixture {
  testing::TempDir dir{"acp-usage"};
  fs::path root = dir.path() / "state";
  fs::path cwd = dir.path() / "work";
  Fixture() {
    fs::create_directories(root);
    fs::create_directories(cwd);
  }
  // Requests the window (kT0, kT1] under root; rows pass another id to exercise the id checks.
  NativeUsageRequest request(NativeAgentKind kind, std::string id = std::string(kSession)) const {
    return NativeUsageRequest{.source = {root, kind}, .session_id = std::move(id), .cwd = cwd,
                              .window_start_ms = kT0, .window_end_ms = kT1};
  }
};

// Reads once, without pauses, so a failing row costs no 50 ms.
std::optional<Json> read(const NativeUsageRequest& request, NativeUsageLimits limits = {}) {
  limits.attempts = 1;
  // Takes a place from the process-wide pool; the read consumes the permit and hands it back, so
  // rows run one after another can each get one.
  auto permit = native_usage_readers().try_acquire();
  EXPECT_TRUE(permit);
  return read_native_session_usage(request, std::move(*permit), limits);
}

// Expected result shape: totalTokens is the sum of all four counts, so usage(13, 9, 100, 7)
// carries a total of 129.
Json usage(std::uint64_t in, std::uint64_t out, std::uint64_t read, std::uint64_t write) {
  return Json{{"inputTokens", in}, {"outputTokens", out}, {"totalTokens", in + out + read + write},
              {"cachedReadTokens", read}, {"cachedWriteTokens", write}};
}

// ---- Claude ----

Json claude_line(const Fixture& f, std::string type, std::int64_t offset, Json extra = Json::object()) {
  // Every Claude line names the session, the fixture's working folder and a timestamp; extra
  // fields are merged on top, letting callers add a message or a subtype.
  Json line = {{"type", type}, {"sessionId", kSession}, {"cwd", f.cwd.string()}, {"timestamp", at(offset)}};
  for (auto& [k, v] : extra.items()) line[k] = v;
  return line;
}
Json claude_assistant(const Fixture& f, std::int64_t offset, std::string id, int in, int out, int read = 0,
                      int write = 0) {
  // Uses Claude's own field names; the happy path shows cache_read_input_tokens becoming
  // cachedReadTokens and cache_creation_input_tokens becoming cachedWriteTokens.
  return claude_line(f, "assistant", offset,
                     {{"message",
                       {{"id", id},
                        {"usage",
                         {{"input_tokens", in},
                          {"output_tokens", out},
                          {"cache_read_input_tokens", read},
                          {"cache_creation_input_tokens", write}}}}}});
}
// A system turn_duration line ends the turn; the rows show the window must hold exactly one, and
// it must carry durationMs.
Json claude_marker(const Fixture& f, std::int64_t offset) {
  return claude_line(f, "system", offset, {{"subtype", "turn_duration"}, {"durationMs", 1200}});
}

// Rows edit this list by index: 2 is the first m1, 4 is m2, 5 the marker.
std::vector<Json> claude_turn(const Fixture& f) {
  return {claude_assistant(f, -5000, "m0", 1000, 1000),      // before the window: not counted
          claude_line(f, "user", 100),                      // other lines skipped
          claude_assistant(f, 1000, "m1", 10, 5, 100, 7),
          claude_assistant(f, 1500, "m1", 10, 5, 100, 7),    // one message per content block: once
          claude_assistant(f, 2000, "m2", 3, 4),
          claude_marker(f, 3000),
          claude_assistant(f, 120'000, "m3", 50, 50)};       // a later turn: skipped
}

TEST(AcpUsageFiles, ClaudeTurnUsage) {
  Fixture f;
  write_file(f.root / "projects" / "-work" / "sess-1.jsonl", lines(claude_turn(f)));
  write_file(f.root / "projects" / "-other" / "sess-2.jsonl", "not even JSON\n");
  // Only m1, counted once, and m2 are inside the window before the marker: input 10+3=13, output
  // 5+4=9, cache read 100 and write 7 from m1; the unparsable log under -other is for another
  // session and does not fail the read.
  EXPECT_EQ(read(f.request(NativeAgentKind::Claude)), usage(13, 9, 100, 7));
}

TEST(AcpUsageFiles, ClaudeFailsClosed) {
  struct Case {
    const char* name;
    std::function<std::vector<Json>(const Fixture&)> make;
  };
  // Each row builds a whole log that must yield no result at all rather than a partial count.
  const std::vector<Case> cases = {
      {"two markers in the window", [](const Fixture& f) {
         auto l = claude_turn(f);
         l.push_back(claude_marker(f, 4000));
         return l;
       }},
      {"marker outside the window only", [](const Fixture& f) {
         // The answer at 1000 has no marker in the window; the only one, at 90 s, is past kT1.
         return std::vector<Json>{claude_assistant(f, 1000, "m1", 1, 1), claude_marker(f, 90'000)};
       }},
      {"same id, other usage", [](const Fixture& f) {
         // An identical repeat is counted once (m1 in claude_turn), but the same id with different
         // figures fails the read.
         return std::vector<Json>{claude_assistant(f, 1000, "m1", 1, 1), claude_assistant(f, 1100, "m1", 2, 1),
                                  claude_marker(f, 3000)};
       }},
      {"first seen at the window start", [](const Fixture& f) {
         // Offset 0 is kT0 itself, outside the half-open window, while the copy at 1000 is inside;
         // the read fails rather than count or drop m1.
         return std::vector<Json>{claude_assistant(f, 0, "m1", 1, 1), claude_assistant(f, 1000, "m1", 1, 1),
                                  claude_marker(f, 3000)};
       }},
      {"answer after the marker", [](const Fixture& f) {
         // An assistant line after the marker but still inside the window fails the read.
         return std::vector<Json>{claude_assistant(f, 1000, "m1", 1, 1), claude_marker(f, 3000),
                                  claude_assistant(f, 4000, "m2", 1, 1)};
       }},
      {"other session id", [](const Fixture& f) {
         auto l = claude_turn(f);
         l[2]["sessionId"] = "sess-9";
         return l;
       }},
      {"other cwd", [](const Fixture& f) {
         auto l = claude_turn(f);
         l[4]["cwd"] = "/elsewhere";
         return l;
       }},
      {"timestamp without offset", [](const Fixture& f) {
         auto l = claude_turn(f);
         // A timestamp with neither Z nor an offset fails the read.
         l[4]["timestamp"] = "2026-01-02T03:04:06";
         return l;
       }},
      {"negative count", [](const Fixture& f) {
         auto l = claude_turn(f);
         l[4]["message"]["usage"]["output_tokens"] = -1;
         return l;
       }},
      {"marker without duration", [](const Fixture& f) {
         auto l = claude_turn(f);
         l[5].erase("durationMs");
         return l;
       }},
      {"message without id", [](const Fixture& f) {
         auto l = claude_turn(f);
         // Without an id a repeat of the message could not be recognised, and the read fails.
         l[4]["message"].erase("id");
         return l;
       }},
  };
  // A new Fixture per row, so each starts from an empty state tree.
  for (const auto& c : cases) {
    Fixture f;
    write_file(f.root / "projects" / "-work" / "sess-1.jsonl", lines(c.make(f)));
    EXPECT_EQ(read(f.request(NativeAgentKind::Claude)), std::nullopt) << c.name;
  }
}

// ---- Codex ----

Json codex_event(std::int64_t offset, Json payload) {
  // Codex wraps each event in an event_msg line with a typed payload.
  return Json{{"timestamp", at(offset)}, {"type", "event_msg"}, {"payload", std::move(payload)}};
}
// token_count events carry running totals; the happy path's expected figures are differences
// between two of them.
Json codex_count(std::int64_t offset, int input, int cached, int write, int output) {
  return codex_event(offset, {{"type", "token_count"},
                              {"info",
                               {{"total_token_usage",
                                 {{"input_tokens", input},
                                  {"cached_input_tokens", cached},
                                  {"cache_write_input_tokens", write},
                                  {"output_tokens", output}}}}}});
}
// Rows edit by index: 0 is session_meta, 6 the count inside the turn, 7 task_complete; the
// null-info count and the response_item are in the passing log, so such lines are tolerated.
std::vector<Json> codex_turn(const Fixture& f) {
  return {Json{{"timestamp", at(-60'000)}, {"type", "session_meta"}, {"payload", {{"id", kSession}, {"cwd", f.cwd.string()}}}},
          codex_count(-30'000, 1000, 400, 0, 50),
          codex_event(-20'000, {{"type", "token_count"}, {"info", nullptr}}),
          Json{{"timestamp", at(500)}, {"type", "response_item"}, {"payload", {{"type", "message"}}}},
          codex_event(1000, {{"type", "task_started"}, {"turn_id", "t1"}}),
          codex_event(1500, {{"type", "agent_message"}}),
          codex_count(2000, 1600, 900, 0, 80),
          codex_event(3000, {{"type", "task_complete"}, {"turn_id", "t1"}}),
          codex_event(120'000, {{"type", "task_started"}, {"turn_id", "t2"}})};
}
// Codex logs sit three folders below sessions in a rollout file whose name ends in the session id;
// the four-levels-down row shows a deeper file is not found.
fs::path codex_log(const Fixture& f) { return f.root / "sessions" / "2026" / "01" / "02" / "rollout-2026-01-02T03-03-sess-1.jsonl"; }

TEST(AcpUsageFiles, CodexTurnUsage) {
  Fixture f;
  write_file(codex_log(f), lines(codex_turn(f)));
  // Against the last count before the window: input 1600−1000=600, of which cached 900−400=500,
  // leaving 100 uncached; output 80−50=30; cached read 500; write 0.
  EXPECT_EQ(read(f.request(NativeAgentKind::Codex)), usage(100, 30, 500, 0));
}

TEST(AcpUsageFiles, CodexFailsClosed) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Json>&)> change;
  };
  // "totals unchanged" repeats the earlier totals inside the turn, "cached above input" reports
  // 900 cached against 100 input, and "two starts" adds a second task_started before the agent
  // message.
  const std::vector<Case> cases = {
      {"first line not session_meta", [](auto& l) { std::swap(l[0], l[1]); }},
      {"second session_meta", [](auto& l) { l.insert(l.begin() + 3, l[0]); }},
      {"count at the window start", [](auto& l) { l[6]["timestamp"] = at(0); }},
      {"times going back", [](auto& l) { l[7]["timestamp"] = at(1800); }},
      {"totals unchanged", [](auto& l) { l[6] = codex_count(2000, 1000, 400, 0, 50); }},
      {"totals shrinking", [](auto& l) { l[6] = codex_count(2000, 1600, 900, 0, 40); }},
      {"cached above input", [](auto& l) { l[6] = codex_count(2000, 100, 900, 0, 80); }},
      {"never completed", [](auto& l) { l.erase(l.begin() + 7); }},
      {"completed another turn", [](auto& l) { l[7]["payload"]["turn_id"] = "t9"; }},
      {"count after completion", [](auto& l) { l.insert(l.begin() + 8, codex_count(4000, 1700, 900, 0, 90)); }},
      {"two starts", [](auto& l) { l.insert(l.begin() + 5, codex_event(1200, {{"type", "task_started"}, {"turn_id", "t2"}})); }},
      {"event type not text", [](auto& l) { l[5]["payload"]["type"] = 3; }},
      {"session meta after the window", [](auto& l) { l[0]["timestamp"] = at(70'000); }},
      {"other session", [](auto& l) { l[0]["payload"]["id"] = "sess-2"; }},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto l = codex_turn(f);
    // Each row changes a fresh copy of the passing log in one place.
    c.change(l);
    write_file(codex_log(f), lines(l));
    EXPECT_EQ(read(f.request(NativeAgentKind::Codex)), std::nullopt) << c.name;
  }
}

// ---- Kimi ----

Json kimi_line(std::string type, std::int64_t offset, Json extra = Json::object()) {
  // Kimi lines name their agent and carry time as integer epoch milliseconds; only the main
  // agent's wire log is read.
  Json line = {{"agentId", "main"}, {"type", type}, {"time", kT0 + offset}};
  for (auto& [k, v] : extra.items()) line[k] = v;
  return line;
}
// Maps inputOther to inputTokens, output to outputTokens, inputCacheRead to cachedReadTokens and
// inputCacheCreation to cachedWriteTokens; only the turn scope counts.
Json kimi_usage_line(std::int64_t offset, int other, int out, int read, int write, std::string scope = "turn") {
  return kimi_line("usage.record", offset,
                   {{"usageScope", scope},
                    {"usage", {{"inputOther", other}, {"output", out}, {"inputCacheRead", read}, {"inputCacheCreation", write}}}});
}
// Index 3 and 5 are the turn records, 6 is turn.ended; the sub-1 line with a numeric type is
// skipped, while the same fault on a main line fails the read.
std::vector<Json> kimi_turn() {
  return {kimi_usage_line(-1000, 500, 500, 0, 0),
          kimi_line("turn.prompt", 1000),
          Json{{"agentId", "sub-1"}, {"type", 7}},
          kimi_usage_line(1500, 10, 20, 30, 40),
          kimi_usage_line(1600, 99, 99, 99, 99, "session"),
          kimi_usage_line(1700, 1, 2, 3, 4),
          kimi_line("turn.ended", 2000),
          kimi_usage_line(2500, 7, 7, 7, 7)};
}
// Writes state.json and the main agent's wire log into a folder named by the session id; an empty
// cwd means the fixture's own folder, any other value points state.json elsewhere.
void write_kimi(const Fixture& f, const std::vector<Json>& wire, std::string cwd = "") {
  const fs::path session = f.root / "sessions" / "abc123" / std::string(kSession);
  write_file(session / "state.json", to_compact(Json{{"id", kSession}, {"cwd", cwd.empty() ? f.cwd.string() : cwd}}));
  write_file(session / "agents" / "main" / "wire.jsonl", lines(wire));
}

TEST(AcpUsageFiles, KimiTurnUsage) {
  Fixture f;
  write_kimi(f, kimi_turn());
  // The two turn-scoped records between turn.prompt at 1000 and turn.ended at 2000 are summed,
  // 10+1, 20+2, 30+3, 40+4; the session-scope record and those at −1000 and 2500 are left out.
  EXPECT_EQ(read(f.request(NativeAgentKind::Kimi)), usage(11, 22, 33, 44));
}

TEST(AcpUsageFiles, KimiFailsClosed) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Json>&)> change;
    std::string cwd;
  };
  // "no turn usage" erases index 5 before index 3, so the second erase still hits the first turn
  // record.
  const std::vector<Case> cases = {
      {"second prompt", [](auto& l) { l.insert(l.begin() + 3, kimi_line("turn.prompt", 1200)); }, ""},
      {"never ended", [](auto& l) { l.erase(l.begin() + 6); }, ""},
      {"no turn usage", [](auto& l) { l.erase(l.begin() + 5); l.erase(l.begin() + 3); }, ""},
      {"type not text", [](auto& l) { l[3]["type"] = 1; }, ""},
      {"time not an integer", [](auto& l) { l[3]["time"] = "soon"; }, ""},
      {"state for another folder", [](auto&) {}, "/elsewhere"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto l = kimi_turn();
    c.change(l);
    write_kimi(f, l, c.cwd);
    EXPECT_EQ(read(f.request(NativeAgentKind::Kimi)), std::nullopt) << c.name;
  }
}

// ---- rules shared by all agents ----

TEST(AcpUsageFiles, FailsClosedOnAnythingInDoubt) {
  struct Case {
    const char* name;
    std::function<NativeUsageRequest(Fixture&)> prepare;
  };
  // Each row prepares the tree and the request; every one must read nothing.
  const std::vector<Case> cases = {
      {"two candidates", [](Fixture& f) {
         write_file(f.root / "projects" / "-work" / "sess-1.jsonl", lines(claude_turn(f)));
         // The same session id under two project folders: the reader refuses to choose.
         write_file(f.root / "projects" / "-copy" / "sess-1.jsonl", lines(claude_turn(f)));
         return f.request(NativeAgentKind::Claude);
       }},
      {"a symlinked file", [](Fixture& f) {
         write_file(f.dir.path() / "outside.jsonl", lines(claude_turn(f)));
         fs::create_directories(f.root / "projects" / "-work");
         // The log itself is a symlink to a file outside root.
         fs::create_symlink(f.dir.path() / "outside.jsonl", f.root / "projects" / "-work" / "sess-1.jsonl");
         return f.request(NativeAgentKind::Claude);
       }},
      {"a symlinked session folder", [](Fixture& f) {
         write_file(f.dir.path() / "outside" / "sess-1.jsonl", lines(claude_turn(f)));
         fs::create_directories(f.root / "projects");
         // The project folder is a symlink, though the log inside it is a plain file.
         fs::create_directory_symlink(f.dir.path() / "outside", f.root / "projects" / "-work");
         return f.request(NativeAgentKind::Claude);
       }},
      {"a symlinked wire file", [](Fixture& f) {
         write_kimi(f, kimi_turn());
         const fs::path main = f.root / "sessions" / "abc123" / "sess-1" / "agents" / "main";
         fs::rename(main, f.dir.path() / "main");
         // The main agent folder is moved out and replaced by a link to it, so the wire file is
         // reached only through a symlink.
         fs::create_directory_symlink(f.dir.path() / "main", main);
         return f.request(NativeAgentKind::Kimi);
       }},
      {"a file without its final line feed", [](Fixture& f) {
         auto text = lines(claude_turn(f));
         // Drops only the last line feed, so every line still parses.
         text.pop_back();
         write_file(f.root / "projects" / "-work" / "sess-1.jsonl", text);
         return f.request(NativeAgentKind::Claude);
       }},
      {"32 MiB and one byte", [](Fixture& f) {
         const fs::path path = f.root / "projects" / "-work" / "sess-1.jsonl";
         write_file(path, lines(claude_turn(f)));
         // Extends the file with zero bytes to one byte over the limit; the size alone must fail
         // the read.
         fs::resize_file(path, 33'554'433);
         return f.request(NativeAgentKind::Claude);
       }},
      {"a session id with a slash", [](Fixture& f) {
         write_file(f.root / "projects" / "-work" / "sess-1.jsonl", lines(claude_turn(f)));
         // With the slash the id still names a real path to the log, so only the slash rule
         // rejects it.
         return f.request(NativeAgentKind::Claude, "-work/sess-1");
       }},
      {"an empty session id", [](Fixture& f) { return f.request(NativeAgentKind::Claude, ""); }},
      {"a window ending before it starts", [](Fixture& f) {
         write_file(f.root / "projects" / "-work" / "sess-1.jsonl", lines(claude_turn(f)));
         auto r = f.request(NativeAgentKind::Claude);
         std::swap(r.window_start_ms, r.window_end_ms);
         return r;
       }},
      {"a line that is not JSON", [](Fixture& f) {
         // One broken line appended after a valid turn fails the whole file.
         write_file(f.root / "projects" / "-work" / "sess-1.jsonl", lines(claude_turn(f)) + "{ half\n");
         return f.request(NativeAgentKind::Claude);
       }},
      {"a symlinked start folder", [](Fixture& f) {
         write_file(f.dir.path() / "elsewhere" / "-work" / "sess-1.jsonl", lines(claude_turn(f)));
         // The projects folder itself is a link, below root.
         fs::create_directory_symlink(f.dir.path() / "elsewhere", f.root / "projects");
         return f.request(NativeAgentKind::Claude);
       }},
      {"no log at all", [](Fixture& f) {
         fs::create_directories(f.root / "sessions");
         return f.request(NativeAgentKind::Codex);
       }},
      {"a Codex log four levels down", [](Fixture& f) {
         // One folder deeper than the layout codex_log uses.
         write_file(f.root / "sessions" / "2026" / "01" / "02" / "x" / "rollout-a-sess-1.jsonl", lines(codex_turn(f)));
         return f.request(NativeAgentKind::Codex);
       }},
      {"a FIFO in the log's place", [](Fixture& f) {
         fs::create_directories(f.root / "projects" / "-work");
         // A FIFO, not a regular file, in the log's place.
         EXPECT_EQ(::mkfifo((f.root / "projects" / "-work" / "sess-1.jsonl").c_str(), 0600), 0);
         return f.request(NativeAgentKind::Claude);
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto request = c.prepare(f);
    EXPECT_EQ(read(request), std::nullopt) << c.name;
  }
  // The "no log at all" row with a log: the fixture is right and only the rule fails the rows.
  Fixture f;
  write_file(f.root / "projects" / "-work" / "sess-1.jsonl", lines(claude_turn(f)));
  const fs::path link = f.dir.path() / "state-link";
  fs::create_directory_symlink(f.root, link);
  auto request = f.request(NativeAgentKind::Claude);
  // A link at root is followed, while a link below it (the start-folder row above) is refused.
  request.source.directory = link;
  EXPECT_EQ(read(request), usage(13, 9, 100, 7)) << "the state root itself is resolved first";
}

TEST(AcpUsageFiles, TheWalkStopsAtItsEntryBudget) {
  Fixture f;
  write_file(f.root / "projects" / "-work" / "sess-1.jsonl", lines(claude_turn(f)));
  // Twenty empty folders beside -work make 21 folders under projects.
  for (int i = 0; i < 20; ++i) fs::create_directories(f.root / "projects" / ("p" + std::to_string(i)));
  NativeUsageLimits limits;
  limits.walk_entries = 22;  // 21 folders and the log
  EXPECT_EQ(read(f.request(NativeAgentKind::Claude), limits), usage(13, 9, 100, 7));
  // One entry fewer than the tree holds fails the read instead of answering from part of it.
  limits.walk_entries = 21;
  EXPECT_EQ(read(f.request(NativeAgentKind::Claude), limits), std::nullopt);
  limits.walk_entries = 8192;
  // A negative walk time puts the deadline before the walk starts.
  limits.walk_time = std::chrono::milliseconds(-1);
  EXPECT_EQ(read(f.request(NativeAgentKind::Claude), limits), std::nullopt) << "a walk past its deadline fails";
}

TEST(AcpUsageFiles, ALogStillBeingWrittenSettlesOnALaterAttempt) {
  Fixture f;
  const fs::path path = f.root / "projects" / "-work" / "sess-1.jsonl";
  auto text = lines(claude_turn(f));
  // Leaves off the last 10 bytes, so the final line is cut and lacks its line feed.
  write_file(path, text.substr(0, text.size() - 10));
  auto permit = native_usage_readers().try_acquire();
  ASSERT_TRUE(permit);
  NativeUsageLimits limits;
  std::vector<std::chrono::milliseconds> pauses;
  // The agent finishes its line while the reader pauses after its first attempt.
  limits.wait_pause = [&](std::chrono::milliseconds pause) {
    // wait_pause stands in for the real sleep; the first pause completes the file, so the next
    // attempt reads it whole.
    if (pauses.empty()) write_file(path, text);
    pauses.push_back(pause);
  };
  // Default limits allow more than the single attempt read() forces.
  auto result = read_native_session_usage(f.request(NativeAgentKind::Claude), std::move(*permit), limits);
  EXPECT_EQ(result, usage(13, 9, 100, 7));
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(25)})
      << "settled on the second attempt, one pause of 25 ms later";
}

TEST(AcpUsageFiles, ReaderPlacesAreBoundedAndGivenBack) {
  // A private pool of two, separate from the process-wide one read() draws from.
  NativeUsageReaders readers(2);
  auto a = readers.try_acquire();
  auto b = readers.try_acquire();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(readers.try_acquire());
  Fixture f;
  // The result of reading an empty tree is not checked; only that a's permit comes back.
  read_native_session_usage(f.request(NativeAgentKind::Claude), std::move(*a), {.attempts = 1});
  // b is still held, so one of the two places is free.
  EXPECT_EQ(readers.available(), 1u) << "the read gave its permit back";
  EXPECT_TRUE(readers.try_acquire());
}

TEST(AcpUsageFiles, WorkingFoldersMatchByComponentsOrCanonically) {
  Fixture f;
  fs::create_directory_symlink(f.cwd, f.dir.path() / "alias");
  // A trailing slash still has the same components as cwd.
  const Json same = (f.cwd.string() + "/");
  // The alias is a symlink that resolves to cwd.
  const Json alias = (f.dir.path() / "alias").string();
  // A relative path is refused even though it names the same folder's last component.
  const Json relative = "work";
  EXPECT_TRUE(cwd_matches(&same, f.cwd));
  EXPECT_TRUE(cwd_matches(&alias, f.cwd));
  EXPECT_FALSE(cwd_matches(&relative, f.cwd));
  const Json number = 3;
  EXPECT_FALSE(cwd_matches(&number, f.cwd));
  EXPECT_FALSE(cwd_matches(nullptr, f.cwd));
  // A path that does not exist cannot be resolved and does not match.
  const Json missing = (f.dir.path() / "gone").string();
  EXPECT_FALSE(cwd_matches(&missing, f.cwd));
}

}  // namespace
}  // namespace dorv::edge::acp
