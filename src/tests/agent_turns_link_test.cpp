// Turn state and acknowledgement as the service sees them from the desktop: the link started
// by the front end's ws_connect command (the desktop host, the application's data folder), the
// service stand-in (tests/peers/link_service.py) sending agent actions over a real websocket on
// loopback, and the agent journal's real files under "<data>/acp-turns". Journals the service
// asks about are written as files before the link starts (a finished turn, one that was still
// running when the node stopped, one past its retention, one acknowledged); turns of this
// process (a running one, one with retained frames) are put into the open journal the way the
// prompt path records them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "dorv/common/child_process.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/wall_clock.hpp"
#include "desktop_link_helpers.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One hour in milliseconds. The fixture times are set back from now by multiples of it: t-old
// ended 25 hours ago, which is beyond the 86400-second (24-hour) retention shown in the idle
// reply.
constexpr std::uint64_t kHour = 3'600'000;
// The exact error_reason expected for a stored turn that has a start time but no end time and no
// terminal result. Tests compare against it verbatim, so it must match the desktop's text
// character for character.
constexpr const char* kUncertain = "acp_turn_uncertain: node restarted before recording a terminal result; work was not rerun";

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string rather
// than an error, so snapshot comparisons of a missing file compare against "".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Fixture journals ---------------------------------------------------------------------

// A stored entry as the journal writes it, with the given outcome.
struct FixtureEntry {
  // The brace lists in four_turns fill these members in declaration order, so reordering or
  // inserting a member silently changes what every fixture entry means.
  std::string conversation;
  std::string turn;
  std::string result_id;  // 32 hex digits
  std::uint64_t generation = 1;
  std::uint64_t created = 0;
  // An empty optional is written as JSON null. An entry with started set but no ended and no
  // terminal is the shape of a turn cut off by a node stop.
  std::optional<std::uint64_t> started, ended;
  std::optional<Json> terminal;
  // Any value here marks the entry as released. The stored prompt is then written as null,
  // matching a released result keeping no content.
  std::optional<std::string> released;
  bool claimed = false;
};

// Builds the stored form member by member. The constants here are what the tests later read back:
// last_sequence 4 appears as done's last_sequence and as through_sequence of the unavailable
// replay, and the agent is always coder, the agent every request names.
Json stored_entry(const FixtureEntry& e) {
  Json entry = Json::object();
  entry["agent"] = "coder";
  entry["conversation"] = e.conversation;
  entry["turn"] = e.turn;
  entry["result_id"] = e.result_id;
  entry["generation"] = e.generation;
  entry["last_sequence"] = 4;
  entry["payload_hash"] = std::string(64, 'a');
  // A released entry keeps no prompt, so a fixture released as acknowledged carries no text the
  // way the desktop's own release leaves none.
  entry["prompt"] = e.released ? Json(nullptr) : Json("fix the build");
  entry["issued_at_ms"] = nullptr;
  entry["created"] = e.created;
  entry["started"] = e.started ? Json(*e.started) : Json(nullptr);
  entry["ended"] = e.ended ? Json(*e.ended) : Json(nullptr);
  entry["terminal"] = e.terminal ? *e.terminal : Json(nullptr);
  // Tool tracking with no observed calls and nothing truncated, so the entry carries an empty tool
  // record.
  entry["tools"] = {{"observed", false}, {"truncated", false}, {"calls", Json::object()}};
  entry["continued_from"] = nullptr;
  entry["session_binding"] = nullptr;
  entry["released"] = e.released ? Json(*e.released) : Json(nullptr);
  entry["conversation_claimed"] = e.claimed;
  return entry;
}

void write_fixture_journal(const fs::path& root, const std::vector<FixtureEntry>& entries) {
  fs::create_directories(root);
  // Same version and top-level layout as the empty snapshot the first test expects the desktop to
  // write, so the desktop reads these files as its own.
  Json state = {{"version", 3}, {"entries", Json::array()}, {"admission_floor_ms", 0}, {"contexts", Json::array()}};
  for (const auto& e : entries) state["entries"].push_back(stored_entry(e));
  // The temporary stream is closed at the end of this statement, so the snapshot is complete on
  // disk before any test calls connect.
  std::ofstream(root / "state.json", std::ios::binary) << to_compact(state);
}

// A terminal result as a turn that stopped normally records it, with untruncated text.
Json finished_terminal(const std::string& text) {
  return {{"text", text}, {"text_truncated", false}, {"stop_reason", "end_turn"}};
}

// The four stored turns of coder's conversations (times relative to now).
std::vector<FixtureEntry> four_turns() {
  // Read once so all four entries share one base time and their gaps are exact.
  const std::uint64_t now = edge::journal::unix_time_ms();
  // c-done ended one hour ago, so ended_ago_ms is at least kHour. c-cut started three hours ago
  // with no end, so it comes back as interrupted. c-old uses generation 2 and ended 25 hours ago,
  // past retention. c-acked is released as acknowledged with its conversation claimed.
  return {
      {"c-done", "t-done", "0123456789abcdef0123456789abcd01", 1, now - 2 * kHour, now - 2 * kHour + 10, now - kHour,
       finished_terminal("all done"), std::nullopt},
      {"c-cut", "t-cut", "0123456789abcdef0123456789abcd02", 1, now - 3 * kHour, now - 3 * kHour + 10, std::nullopt,
       std::nullopt, std::nullopt},
      {"c-old", "t-old", "0123456789abcdef0123456789abcd03", 2, now - 26 * kHour, now - 26 * kHour + 10,
       now - 25 * kHour, finished_terminal("long ago"), std::nullopt},
      {"c-acked", "t-acked", "0123456789abcdef0123456789abcd04", 1, now - 5 * kHour, now - 5 * kHour + 10,
       now - 4 * kHour, std::nullopt, "acknowledged", true},
  };
}

// ---- The desktop with its link ------------------------------------------------------------

class AgentTurnsOverTheLink : public dorv::testing::DesktopLinkTest {
 protected:
  AgentTurnsOverTheLink() : DesktopLinkTest("dorv-agent-turns") {}

  // The journal folder under the application's data folder that the desktop host was started with.
  fs::path root() const { return data_.path() / "acp-turns"; }

  // The minimal state request. Tests add turn_id, claim, result_protocol and the replay fields to
  // it as each case needs.
  static Json state_request(const std::string& conversation) {
    return {{"type", "acp_turn_state"}, {"agent", "coder"}, {"conversation_id", conversation}};
  }
  // The generation is taken as Json, not a number, so the refusal table can send a string, a
  // float, a negative value or null in its place.
  static Json ack_request(const std::string& conversation, const std::string& turn, const std::string& result_id,
                          Json generation) {
    return {{"type", "acp_turn_ack"}, {"agent", "coder"}, {"conversation_id", conversation}, {"turn_id", turn},
            {"result_id", result_id}, {"generation", std::move(generation)}};
  }
};

// Returns member names in iteration order. The expected lists in the tests are not sorted, so
// these comparisons check the reply's field order as sent.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST_F(AgentTurnsOverTheLink, WithoutRecordsTheDesktopAnswersIdleUnknownAndNotRetained) {
  connect();
  // The expected texts carry request ids q1 to q3 in the order of these three asks, and they
  // compare the whole reply text, field order included.
  EXPECT_EQ(ask_text(state_request("c1")),
            R"({"state":"idle","result_protocol":1,"retention_secs":86400,"action":"acp_turn_state","request_id":"q1","agent":"coder","conversation_id":"c1"})");
  Json with_turn = state_request("c1");
  with_turn["turn_id"] = "t1";
  EXPECT_EQ(ask_text(with_turn),
            R"({"action":"acp_turn_state","request_id":"q2","error":"acp_result_unavailable: unknown turn or retention window elapsed","error_code":"acp_result_unavailable"})");
  EXPECT_EQ(ask_text(ack_request("c1", "t1", "0123456789abcdef0123456789abcdef", 1)),
            R"({"action":"acp_turn_ack","request_id":"q3","error":"acp_result_unavailable: ACK identity is not retained","error_code":"acp_result_unavailable"})");

  // The first request created the journal: its folder (owner only), its lock and its snapshot.
  struct stat info{};
  // The folder mode is masked to its permission bits, so only owner read, write and search (0700)
  // pass.
  ASSERT_EQ(::stat(root().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(root() / "journal.lock"), "ACP1");
  EXPECT_EQ(read_file(root() / "state.json"), R"({"version":3,"entries":[],"admission_floor_ms":0,"contexts":[]})");
}

TEST_F(AgentTurnsOverTheLink, StoredTurnsAnswerTheirResults) {
  write_fixture_journal(root(), four_turns());
  connect();

  // Each fixture gets its own conversation, so a state request without turn_id reports that
  // conversation's latest turn.
  Json done = ask(state_request("c-done"));
  EXPECT_EQ(keys(done), (std::vector<std::string>{"agent", "conversation_id", "turn_id", "result_id", "generation",
                                                  "replay_protocol", "last_sequence", "result_protocol",
                                                  "retention_secs", "tool_checkpoint", "text", "text_truncated",
                                                  "stop_reason", "state", "ended_ago_ms", "action", "request_id"}))
      << done;
  EXPECT_EQ(done["state"], "finished");
  EXPECT_EQ(done["text"], "all done");
  EXPECT_EQ(done["turn_id"], "t-done");
  EXPECT_EQ(done["result_id"], "0123456789abcdef0123456789abcd01");
  EXPECT_EQ(done["last_sequence"], 4);
  // The entry ended at now minus kHour, so at least one hour has passed whenever the reply is
  // built.
  EXPECT_GE(done["ended_ago_ms"].get<std::uint64_t>(), kHour);
  EXPECT_EQ(done["action"], "acp_turn_state");

  // A turn still running when the node stopped comes back ended as uncertain and resumable.
  Json cut = ask(state_request("c-cut"));
  // The cut turn is reported finished with empty text and the uncertain reason, not as running,
  // since nothing of this process is running it.
  EXPECT_EQ(cut["state"], "finished") << cut;
  EXPECT_EQ(cut["error_reason"], kUncertain);
  EXPECT_EQ(cut["interrupted"], true);
  EXPECT_EQ(cut["text"], "");

  // Past its 24 hours the result is released as expired: the view says so, and it can no longer
  // be acknowledged.
  Json old = ask(state_request("c-old"));
  EXPECT_EQ(old["state"], "expired") << old;
  EXPECT_EQ(old["error_reason"], "acp_result_expired: retained result expired");
  EXPECT_FALSE(old.contains("text"));
  // The expired turn is named exactly (turn, result id and generation 2), so the refusal comes
  // from expiry and not from an identity mismatch.
  EXPECT_EQ(ask(ack_request("c-old", "t-old", "0123456789abcdef0123456789abcd03", 2))["error"],
            "acp_result_expired: cannot acknowledge an expired result");

  // An acknowledged conversation is claimed: idle without a turn id, its view with one.
  EXPECT_EQ(ask(state_request("c-acked"))["state"], "idle");
  Json named = state_request("c-acked");
  named["turn_id"] = "t-acked";
  EXPECT_EQ(ask(named)["state"], "acknowledged");
}

TEST_F(AgentTurnsOverTheLink, AcknowledgingReleasesOnceAndRepeatsWithoutWriting) {
  write_fixture_journal(root(), four_turns());
  connect();
  const std::string id = "0123456789abcdef0123456789abcd01";

  // Wrong identities first: nothing changes.
  const std::pair<Json, std::string> refusals[] = {
      {ack_request("c-done", "t-other", id, 1), "acp_result_unavailable: ACK identity is not retained"},
      {ack_request("c-done", "t-done", "0123456789abcdef0123456789abcd99", 1),
       "acp_result_identity_mismatch: ACK belongs to another result"},
      {ack_request("c-done", "t-done", id, 2), "acp_result_identity_mismatch: ACK belongs to another result"},
      {ack_request("c-done", "t-done", id, "1"), "acp_turn_identity_invalid: ACK needs generation"},
      {ack_request("c-done", "t-done", id, 1.0), "acp_turn_identity_invalid: ACK needs generation"},
      {ack_request("c-done", "t-done", id, -1), "acp_turn_identity_invalid: ACK needs generation"},
      {ack_request("c-done", "t-done", id, nullptr), "acp_turn_identity_invalid: ACK needs generation"},
      {ack_request("c-done", "t-done", "", 1), "acp_result_identity_mismatch: ACK belongs to another result"},
  };
  // Each error_code is the error text up to its first colon, e.g. "acp_result_unavailable" for the
  // first case. Each refusal is expected to leave the snapshot as it was.
  for (const auto& [request, error] : refusals) {
    Json reply = ask(request);
    EXPECT_EQ(reply["error"], error) << request;
    EXPECT_EQ(reply["error_code"], error.substr(0, error.find(':')));
  }
  // Both turn_id and result_id are wrong here, yet the answer names only turn_id: fields are
  // checked in order and the first failure is reported.
  Json no_turn = ack_request("c-done", "t-done", id, 1);
  no_turn.erase("turn_id");
  no_turn["result_id"] = 5;  // the first missing field is named
  EXPECT_EQ(ask(no_turn)["error"], "acp_turn_identity_invalid: ACK needs turn_id");
  Json no_result = ack_request("c-done", "t-done", id, 1);
  no_result["result_id"] = nullptr;
  EXPECT_EQ(ask(no_result)["error"], "acp_turn_identity_invalid: ACK needs result_id");

  // Kept to prove the successful acknowledgement changed the snapshot and the repeated one did
  // not.
  const std::string before = read_file(root() / "state.json");
  Json acked = ask(ack_request("c-done", "t-done", id, 1));
  EXPECT_EQ(acked["state"], "acknowledged") << acked;
  EXPECT_FALSE(acked.contains("text"));
  EXPECT_FALSE(acked.contains("tool_checkpoint"));
  EXPECT_EQ(keys(acked).back(), "request_id");
  const std::string after = read_file(root() / "state.json");
  EXPECT_NE(after, before);
  // The release is stored with both the released reason and the claim, in this member order in the
  // compact snapshot.
  EXPECT_NE(after.find(R"("released":"acknowledged","conversation_claimed":true)"), std::string::npos) << after;
  EXPECT_EQ(after.find("all done"), std::string::npos) << "the released result keeps no content";

  // The snapshot's inode before the repeat. A rewrite that replaces the file shows up as a new
  // inode, and equal bytes below cover a rewrite in place.
  struct stat first{};
  ASSERT_EQ(::stat((root() / "state.json").c_str(), &first), 0);
  Json again = ask(ack_request("c-done", "t-done", id, 1));
  // Request ids differ between replies, so they are removed before the two replies are compared.
  again.erase("request_id");
  acked.erase("request_id");
  EXPECT_EQ(again, acked);
  struct stat second{};
  ASSERT_EQ(::stat((root() / "state.json").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "a repeated acknowledgement wrote the snapshot";
  EXPECT_EQ(read_file(root() / "state.json"), after);
  // After the acknowledgement claimed the conversation, a request without turn_id sees idle.
  EXPECT_EQ(ask(state_request("c-done"))["state"], "idle");
}

TEST_F(AgentTurnsOverTheLink, AClaimTakesAFinishedLatestResultUnlessTheResultProtocolIsOne) {
  write_fixture_journal(root(), four_turns());
  connect();
  // The conversation_claimed flag of a stored turn, as state.json holds it now.
  auto stored_claim = [this](const std::string& turn) {
    Json state = Json::parse(read_file(root() / "state.json"));
    for (const auto& entry : state["entries"])
      if (entry["turn"] == turn) return entry["conversation_claimed"];
    return Json();
  };
  Json with_protocol = state_request("c-done");
  with_protocol["claim"] = true;
  with_protocol["result_protocol"] = 1;
  // A claim sent with result_protocol 1 is ignored: the later plain request still sees finished.
  EXPECT_EQ(ask(with_protocol)["state"], "finished");
  EXPECT_EQ(ask(state_request("c-done"))["state"], "finished") << "claimed nothing";

  Json not_quite = state_request("c-done");
  // The string "true" is not the boolean, so nothing is claimed and the stored flag stays false.
  not_quite["claim"] = "true";
  EXPECT_EQ(ask(not_quite)["state"], "finished");
  EXPECT_EQ(ask(state_request("c-done"))["state"], "finished") << "only the boolean true claims";
  EXPECT_EQ(stored_claim("t-done"), false);

  Json claim = state_request("c-done");
  claim["claim"] = true;
  // With protocol 2 the claim is taken. The claiming reply still shows finished, later plain
  // requests see idle, and naming the turn still finds it.
  claim["result_protocol"] = 2;
  EXPECT_EQ(ask(claim)["state"], "finished") << "the claiming request still sees the result";
  EXPECT_EQ(ask(state_request("c-done"))["state"], "idle");
  Json named = state_request("c-done");
  named["turn_id"] = "t-done";
  EXPECT_EQ(ask(named)["state"], "finished");
  EXPECT_EQ(stored_claim("t-done"), true);
}

// A turn this process admitted and is running, with its retained frames: what the prompt path
// records in the open journal.
void record_running_turn(edge::journal::Journal& journal, int frames) {
  // Adds the entry through the open journal's update, as the prompt path does. It has a start time
  // but no end, which is what makes it running.
  auto status = journal.update([&](edge::journal::StateEdit& edit) {
    edge::journal::Entry entry;
    entry.agent = "coder";
    entry.conversation = "c-live";
    entry.turn = "t-live";
    entry.result_id = "0123456789abcdef0123456789abcd05";
    entry.generation = 1;
    entry.payload_hash = std::string(64, 'b');
    entry.prompt = "keep going";
    // Times come from the journal's own clock, so running_for_ms is computed against the same
    // source.
    entry.created = journal.now_ms() - 1000;
    entry.started = journal.now_ms() - 900;
    entry.frames_available = true;
    // Frame i carries sequence i, and its size is the length of its compact text, summed into
    // retained_bytes. With 40 frames, last_sequence is 40, so a cursor of 41 lies beyond the turn.
    for (int i = 1; i <= frames; ++i) {
      Json frame = {{"action", "acp_result"}, {"request_id", "t-live"}, {"sequence", i}};
      const auto size = to_compact(frame).size();
      entry.frames.push_back({frame, static_cast<std::uint64_t>(i), size});
      entry.retained_bytes += size;
    }
    entry.last_sequence = static_cast<std::uint64_t>(frames);
    edit.append_entry(std::move(entry));
  });
  ASSERT_TRUE(status) << status.error();
}

TEST_F(AgentTurnsOverTheLink, ARunningTurnIsReportedReplayedAndNeitherClaimedNorAcknowledged) {
  write_fixture_journal(root(), four_turns());
  connect();
  // The journal is opened before this process opens the same folder itself, so the link's first
  // open reads the fixture.
  ask(state_request("c-done"));  // the link's first request opens the journal
  auto journal = edge::journal::journal_open(root());
  ASSERT_TRUE(journal) << journal.error();
  // Forty frames give two replay pages: 32 events, then the remaining 8.
  record_running_turn(**journal, 40);

  Json claim = state_request("c-live");
  claim["claim"] = true;
  // Even with claim true, a running turn stays the conversation's latest and is not claimed.
  Json running = ask(claim);
  EXPECT_EQ(running["state"], "running") << running;
  EXPECT_TRUE(running.contains("running_for_ms"));
  EXPECT_EQ(ask(state_request("c-live"))["state"], "running") << "a running turn is not claimed";
  EXPECT_EQ(ask(ack_request("c-live", "t-live", "0123456789abcdef0123456789abcd05", 1))["error"],
            "acp_result_not_finished: cannot acknowledge a running turn");

  // The replay form: its field errors in their order, then pages of retained frames.
  Json replay = state_request("c-live");
  replay["replay_protocol"] = 1;
  // after_sequence is already invalid here, but turn_id is checked first, so that is the error
  // reported.
  replay["after_sequence"] = "x";
  EXPECT_EQ(ask(replay)["error"], "acp_replay_invalid: turn_id required") << "before after_sequence is looked at";
  replay["turn_id"] = "t-live";
  // The cursor must be a non-negative integer: a negative number, a fraction, a numeric string and
  // null are all refused alike.
  for (Json bad : {Json(-1), Json(2.5), Json("3"), Json(nullptr)}) {
    replay["after_sequence"] = bad;
    Json reply = ask(replay);
    EXPECT_EQ(reply["error"], "acp_replay_invalid: after_sequence required") << bad;
    EXPECT_EQ(reply["error_code"], "acp_replay_invalid");
  }
  replay["after_sequence"] = 0;
  // A result_id without generation is refused; once both are given they must match the turn, so
  // generation 2 is a mismatch.
  replay["result_id"] = "0123456789abcdef0123456789abcd05";
  EXPECT_EQ(ask(replay)["error"], "acp_replay_invalid: result_id and generation required together");
  replay["generation"] = 2;
  EXPECT_EQ(ask(replay)["error"], "acp_result_identity_mismatch: replay belongs to another result");
  replay["generation"] = 1;
  Json first = ask(replay);
  ASSERT_TRUE(first.contains("replay")) << first;
  EXPECT_EQ(first["state"], "running");
  // After sequence 0, the page holds sequences 1 to 32, through_sequence is 32 and more is true;
  // there is no gap because frame 1 is retained.
  EXPECT_EQ(first["replay"]["events"].size(), 32u);
  EXPECT_EQ(first["replay"]["events"][0]["sequence"], 1);
  EXPECT_EQ(first["replay"]["through_sequence"], 32);
  EXPECT_EQ(first["replay"]["more"], true);
  EXPECT_EQ(first["replay"]["gap"], false);
  EXPECT_EQ(keys(first).back(), "request_id");
  EXPECT_EQ(keys(first)[0], "agent");
  // Continuing from 32 returns 33 to 40 and more false. A cursor of 41 is past last_sequence 40
  // and is refused.
  replay["after_sequence"] = 32;
  Json second = ask(replay);
  EXPECT_EQ(second["replay"]["events"].size(), 8u);
  EXPECT_EQ(second["replay"]["through_sequence"], 40);
  EXPECT_EQ(second["replay"]["more"], false);
  replay["after_sequence"] = 41;
  EXPECT_EQ(ask(replay)["error"], "acp_replay_cursor_invalid: cursor is beyond this turn");

  // "replay_protocol": 2 is the ordinary form; a stored turn has no frames of this process.
  Json ordinary = replay;
  // Protocol 2 is the ordinary state form, so no replay member comes back even though the replay
  // fields are present.
  ordinary["replay_protocol"] = 2;
  EXPECT_FALSE(ask(ordinary).contains("replay"));
  Json stored = state_request("c-done");
  stored["replay_protocol"] = 1;
  stored["turn_id"] = "t-done";
  // Cursor 99 is past the stored last_sequence of 4, yet the answer is an unavailable replay
  // ending at 4, not a cursor error, since the process holds no frames for this turn.
  stored["after_sequence"] = 99;
  Json unavailable = ask(stored);
  EXPECT_EQ(unavailable["replay"]["unavailable"], true) << unavailable;
  EXPECT_EQ(unavailable["replay"]["events"], Json::array());
  EXPECT_EQ(unavailable["replay"]["through_sequence"], 4);
}

TEST_F(AgentTurnsOverTheLink, AFailedSnapshotWriteLatchesEveryLaterRequest) {
  write_fixture_journal(root(), four_turns());
  connect();
  EXPECT_EQ(ask(state_request("c-done"))["state"], "finished");  // opens the journal

  // The writer's temporary file cannot be replaced: a non-empty folder stands in its place.
  fs::create_directories(root() / "state.tmp" / "keep");
  const std::string stored = read_file(root() / "state.json");
  Json failed = ask(ack_request("c-done", "t-done", "0123456789abcdef0123456789abcd01", 1));
  const std::string error = failed.value("error", "");
  EXPECT_TRUE(error.starts_with("acp_journal_failed: ")) << failed;
  EXPECT_TRUE(error.ends_with("; restart the node after restoring storage")) << error;
  EXPECT_EQ(failed["error_code"], "acp_journal_failed");
  // The failed acknowledgement left the snapshot byte for byte as it was.
  EXPECT_EQ(read_file(root() / "state.json"), stored);

  // Storage back: the journal stays failed, with the first failure's text, for both actions.
  fs::remove_all(root() / "state.tmp");
  Json later = ask(state_request("c-done"));
  EXPECT_EQ(later["error"], error);
  EXPECT_EQ(later["action"], "acp_turn_state");
  EXPECT_EQ(ask(ack_request("c-acked", "t-acked", "0123456789abcdef0123456789abcd04", 1))["error"], error);
  Json replay = state_request("c-done");
  replay["replay_protocol"] = 1;
  replay["turn_id"] = "t-done";
  replay["after_sequence"] = 0;
  EXPECT_EQ(ask(replay)["error"], error);
  EXPECT_EQ(read_file(root() / "state.json"), stored);
}

TEST_F(AgentTurnsOverTheLink, AJournalLockedByAnotherProcessIsBusyWhileTheLinkServesOtherFrames) {
  fs::create_directories(root());
  ChildCommand holder;
  // flock takes an exclusive lock on the journal's lock file, prints "locked", then runs cat,
  // which holds the lock until its input is closed or the child is killed.
  holder.program = "/usr/bin/flock";
  // The lock is held until the test lets it go (the holder's input ends): an answer that comes
  // while it is held is the journal giving up on its own, not a wait for the other process.
  holder.args = {"-x", (root() / "journal.lock").string(), "-c", "echo locked; exec cat >/dev/null"};
  holder.stdin_mode = Stdio::Pipe;
  holder.stdout_mode = Stdio::Pipe;
  auto child = spawn_child(holder);
  ASSERT_TRUE(child) << child.error();
  std::string line;
  char c = 0;
  while (line.size() < 16 && ::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line, "locked") << "the lock holder did not take the lock";
  connect();

  // Both frames go out together: the state request first, then an MCP ping that needs no journal.
  service_->send({Json{{"type", "acp_turn_state"}, {"request_id", "busy"}, {"agent", "coder"}, {"conversation_id", "c"}},
                  Json{{"type", "mcp"}, {"payload", {{"jsonrpc", "2.0"}, {"id", "m1"}, {"method", "ping"}}}}});
  std::string busy;
  // Up to 60 seconds for the answer carrying request_id "busy". The holder never lets go on its
  // own, so any answer means the journal stopped waiting for the lock.
  ASSERT_TRUE(service_->wait_for_text(
      [&](const std::string& text) {
        if (text.find(R"("request_id":"busy")") == std::string::npos) return false;
        busy = text;
        return true;
      },
      60s))
      << "no answer while the lock was held";
  Json reply = Json::parse(busy);
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with(
      "acp_journal_busy: another node owns this profile, or locking is unavailable: "))
      << reply;
  EXPECT_EQ(reply["error_code"], "acp_journal_busy");

  // The ping that followed was answered while the journal waited for its lock.
  auto texts = service_->received_texts();
  auto ping = std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.find(R"("id":"m1")") != std::string::npos; });
  auto turn = std::find(texts.begin(), texts.end(), busy);
  ASSERT_NE(ping, texts.end());
  // In receive order the ping's answer comes before the busy answer, showing the link kept serving
  // frames while the journal waited.
  EXPECT_LT(ping, turn) << "the link waited for the journal";
  // Killing the holder releases its lock on journal.lock.
  child->kill_and_reap();
}

TEST_F(AgentTurnsOverTheLink, NothingOfARequestBecomesAPath) {
  connect();
  // Each value is used as the agent, conversation, turn and result id at once, with claim set, so
  // any of them reaching a path would create or touch files.
  for (const char* id : {"../../escape", "/tmp/evil", "..", "a/../../b"}) {
    Json request = {{"type", "acp_turn_state"}, {"agent", id}, {"conversation_id", id}, {"turn_id", id}, {"claim", true}};
    EXPECT_EQ(ask(request)["error_code"], "acp_result_unavailable");
    EXPECT_EQ(ask(ack_request(id, id, id, 1))["error_code"], "acp_result_unavailable");
  }
  std::set<std::string> data, journal;
  // Listings of the data folder and the journal folder, compared after every traversal-shaped
  // request has been answered.
  for (const auto& e : fs::directory_iterator(data_.path())) data.insert(e.path().filename());
  for (const auto& e : fs::directory_iterator(root())) journal.insert(e.path().filename());
  data.erase("logs.jsonl");  // the edge log, should the host write one
  // Apart from the host's log, only the journal folder exists, and it holds only its lock and
  // snapshot.
  EXPECT_EQ(data, std::set<std::string>{"acp-turns"});
  EXPECT_EQ(journal, (std::set<std::string>{"journal.lock", "state.json"}));
}

}  // namespace
}  // namespace dorv::app
