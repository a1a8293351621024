// acp_request's handler run to its end with a real journal and a real outbox as the current
// link: the host's notices, the closing frame and its edge-log record, and a resent turn that
// the journal already holds, answered from its record (the agent is registered but has no
// process: it is never asked).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/agent_tables.hpp"
#include "dorv/edge/journal/admission.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/retention.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/ws/agents/prompt_dispatch.hpp"
#include "dorv/edge/ws/agents/prompt_request.hpp"
#include "dorv/edge/ws/link_slot.hpp"
#include "router_test_helpers.hpp"

namespace dorv::edge::ws::agents {
namespace {

using router_testing::CollectedOutbox;

// Counts the two notices of a prompt request and keeps the records handed over.
class TurnNoticeHost final : public testing::QuietLinkHost {
 public:
  // Both notices can be counted and stored from the handler's own tasks, so the counter is atomic
  // and every append to records takes the mutex; the tests read records only after run() has
  // returned.
  void agent_turn_started() override { ++started; }
  void log_agent_activity(const Json& record) override {
    std::lock_guard lock(mutex);
    records.push_back(record);
  }
  std::atomic<int> started{0};
  std::mutex mutex;
  std::vector<Json> records;
};

// Registers the runtime in the process-wide agent table under the table's async mutex, keyed by
// its id, so an earlier entry with the same id is replaced.
rt::Task<void> put_runtime(std::shared_ptr<acp::AgentRuntime> runtime) {
  auto& table = acp::agent_runtime_table();
  auto guard = co_await table.mutex.lock();
  table.entries[runtime->id] = std::move(runtime);
}
// Removes the entry by id under the same mutex, so a later test starts without a registered
// "coder".
rt::Task<void> forget_runtime(std::string id) {
  auto& table = acp::agent_runtime_table();
  auto guard = co_await table.mutex.lock();
  table.entries.erase(id);
}

class PromptDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler sends through the link slot's outbox, so pointing it at outbox_ is what lets
    // run() collect the frames. The runtime gets generation 3 to match admit() and the frames'
    // expected "generation"; it has no process, so any turn that really needed the agent could not
    // run.
    link_slot_lock()->outbox = outbox_.sender();
    auto runtime = std::make_shared<acp::AgentRuntime>("coder");
    runtime->generation = 3;
    rt::block_on(put_runtime(runtime));
  }
  // Undoes both global settings from SetUp, the table entry and the slot's outbox, so they cannot
  // leak into other tests.
  void TearDown() override {
    rt::block_on(forget_runtime("coder"));
    link_slot_lock()->outbox.reset();
  }

  // Runs the handler to its end; gives the frames it sent.
  std::vector<Json> run(const Json& request) {
    // Cleared first so the result holds only this call's frames; the conflict loop calls run()
    // twice on one fixture.
    outbox_.clear();
    LinkContext context;
    // With data_dir set, the handler opens the same acp-turns journal that journal() and admit()
    // use, so turns admitted beforehand are visible to it.
    context.data_dir = data_.path();
    context.host = host_;
    rt::block_on(acp_prompt_dispatch(context, request));
    // A failed drain is reported, but the frames collected so far are still parsed and returned.
    EXPECT_TRUE(outbox_.drain());
    std::vector<Json> out;
    for (const auto& text : outbox_.frames()) out.push_back(Json::parse(text));
    return out;
  }

  journal::JournalHandle journal() {
    // Opens a fresh handle on every call; a failure is reported but still dereferenced, so callers
    // rely on the folder being usable.
    auto opened = journal::journal_open(data_.path() / "acp-turns");
    EXPECT_TRUE(opened) << opened.error();
    return *opened;
  }

  // Admits the turn of `request` as the handler would, by generation 3 of "coder".
  journal::AdmissionOutcome admit(const Json& request) {
    // Goes through the same request reading and digest steps as the handler, so the retained
    // admission matches a resend of the identical request. For the default text-only prompt the
    // digest is nullopt and content_hash stays unset.
    auto read = read_prompt_request(request, request["request_id"]);
    EXPECT_TRUE(read);
    const std::string checkpoint = prompt_checkpoint_text(read->blocks);
    const auto digest = prompt_content_digest(read->blocks, prompt_blocks_json(read->blocks));
    journal::TurnRequest turn;
    turn.issued_at_ms = read->issued_at_ms;
    turn.agent = read->agent;
    turn.conversation = read->conversation;
    turn.turn = read->request_id;
    turn.prompt = checkpoint;
    turn.generation = 3;
    if (digest) turn.content_hash = *digest;
    if (read->continuation) turn.continuation = &*read->continuation;
    return journal::admit_turn(journal(), turn);
  }

  dorv::testing::TempDir data_{"dorv-prompt-dispatch"};
  std::shared_ptr<TurnNoticeHost> host_ = std::make_shared<TurnNoticeHost>();
  CollectedOutbox outbox_;
};

// Gives a named conversation, "c-1", and a plain string prompt, which the reader turns into one
// text block.
Json request_of(std::string id, Json prompt = "fix the build") {
  return {{"type", "acp_request"}, {"request_id", std::move(id)}, {"agent", "coder"}, {"conversation_id", "c-1"},
          {"prompt", std::move(prompt)}};
}

TEST_F(PromptDispatch, AResentFinishedTurnIsAnsweredFromItsRecord) {
  Json request = request_of("r-1");
  // Admitted before the handler runs, so the handler finds this turn already retained and does not
  // admit it anew.
  auto admitted = admit(request);
  ASSERT_TRUE(admitted.admitted()) << admitted.error();
  auto& recorder = std::get<journal::AdmissionOutcome::Admitted>(admitted.value).recorder;
  // Text plus a success terminal make the turn finished; the replayed frame must carry exactly
  // this text, session id and stop reason.
  journal::append_turn_text(*journal(), recorder.result_id, "all fixed");
  journal::journal_record_terminal(recorder, journal::TurnOutcome::success("sess-1", "end_turn"));

  auto frames = run(request);
  ASSERT_EQ(frames.size(), 1u);
  const Json& frame = frames[0];
  EXPECT_EQ(frame["action"], "acp_result");
  EXPECT_EQ(frame["request_id"], "r-1");
  EXPECT_EQ(frame["stop_reason"], "end_turn");
  EXPECT_EQ(frame["done"], true);
  EXPECT_EQ(frame["session_id"], "sess-1");
  EXPECT_EQ(frame["replayed"], true);
  EXPECT_EQ(frame["text"], "all fixed");
  EXPECT_EQ(frame["result_id"], recorder.result_id);
  EXPECT_EQ(frame["generation"], 3);
  EXPECT_FALSE(frame.contains("error"));

  // Even a replayed turn sends the started notice once and produces one activity record, and the
  // same record is also written to the edge log under "acp".
  EXPECT_EQ(host_->started, 1);
  ASSERT_EQ(host_->records.size(), 1u);
  EXPECT_EQ(host_->records[0]["status"], "ok");
  EXPECT_EQ(host_->records[0]["stopReason"], "end_turn");
  auto logged = read_edge_logs(data_.path(), std::string("acp"), 1u << 30);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["entry"], host_->records[0]);
}

TEST_F(PromptDispatch, AResentRunningTurnAnswersItsProjectionAndIsLoggedInFlight) {
  Json request = request_of("r-2");
  // Admitted with no terminal record, so the turn is still open and the handler answers with its
  // projected state, "queued", rather than a result.
  auto admitted = admit(request);
  ASSERT_TRUE(admitted.admitted()) << admitted.error();

  auto frames = run(request);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["state"], "queued") << frames[0];
  EXPECT_EQ(frames[0]["replayed"], true);
  EXPECT_EQ(frames[0]["action"], "acp_result");
  EXPECT_FALSE(frames[0].contains("error"));
  ASSERT_EQ(host_->records.size(), 1u);
  EXPECT_EQ(host_->records[0]["status"], "in_flight");
  EXPECT_EQ(host_->records[0]["conversationId"], "c-1");

  // The same turn with another prompt, or another timestamp, is a conflict.
  Json changed = request_of("r-2", "fix the tests");
  // The original was admitted without a timestamp, so adding admission_protocol and the journal's
  // current time makes the retained admission differ only in timestamp.
  Json stamped = request;
  stamped["admission_protocol"] = 1;
  stamped["issued_at_ms"] = journal()->now_ms();
  // Both changes give the same compact frame, with an error and error_code but no "replayed"
  // member.
  for (const Json& conflicting : {changed, stamped}) {
    frames = run(conflicting);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(to_compact(frames[0]),
              R"({"action":"acp_result","request_id":"r-2","error":"acp_turn_conflict: retained admission has different content or timestamp","error_code":"acp_turn_conflict"})");
  }
}

TEST_F(PromptDispatch, AnAcknowledgedTurnIsNotRunAgain) {
  Json request = request_of("r-3");
  auto admitted = admit(request);
  ASSERT_TRUE(admitted.admitted());
  auto& recorder = std::get<journal::AdmissionOutcome::Admitted>(admitted.value).recorder;
  journal::journal_record_terminal(recorder, journal::TurnOutcome::success("", "end_turn"));
  // Only this turn is in the journal, so the last entry is the one just finished; releasing it as
  // acknowledged makes a resend refused instead of replayed.
  ASSERT_TRUE(journal()->update([](journal::StateEdit& edit) {
    journal::release_entry(edit.entry(edit.entries().size() - 1), journal::kReleasedAcknowledged);
  }));
  auto frames = run(request);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["error"], "acp_result_acknowledged: result is already held by the backend");
  EXPECT_EQ(frames[0]["error_code"], "acp_result_acknowledged");
}

TEST_F(PromptDispatch, ThePromptsJsonMayBeFourMebibytesAndNotOneByteMore) {
  // frame is the byte length of a one-block array with empty text. Padding with 'p', which needs
  // no escaping, makes the prompt's JSON exactly `bytes` long: for bytes = frame + 3 the text is
  // "ppp".
  const std::size_t frame = std::string_view(R"([{"type":"text","text":""}])").size();
  auto prompt_of = [&](std::size_t bytes) {
    return Json::array({{{"type", "text"}, {"text", std::string(bytes - frame, 'p')}}});
  };
  // At the limit only the size error is ruled out; the frame may still carry another error, since
  // this turn is not retained and the agent has no process.
  auto at_limit = run(request_of("r-4", prompt_of(kMaxPromptJsonBytes)));
  ASSERT_EQ(at_limit.size(), 1u);
  EXPECT_NE(at_limit[0].value("error", ""), "ACP prompt size limit exceeded");
  auto over = run(request_of("r-5", prompt_of(kMaxPromptJsonBytes + 1)));
  ASSERT_EQ(over.size(), 1u);
  // The size refusal carries no error_code, and it still reaches the host as a record.
  EXPECT_EQ(to_compact(over[0]), R"({"action":"acp_result","request_id":"r-5","error":"ACP prompt size limit exceeded"})");
  EXPECT_EQ(host_->records.back()["error"], "ACP prompt size limit exceeded");
}

TEST_F(PromptDispatch, ALinkWithoutADataFolderAnswersAtOnceWithoutARecord) {
  outbox_.clear();
  // With no data folder the journal cannot be opened, so the handler refuses before the started
  // notice and before writing any record.
  LinkContext context;  // no data folder
  context.host = host_;
  rt::block_on(acp_prompt_dispatch(context, request_of("r-6")));
  ASSERT_TRUE(outbox_.drain());
  EXPECT_EQ(outbox_.frames(), std::vector<std::string>{
                                  R"({"action":"acp_result","request_id":"r-6","error":"acp_journal_open: the link has no application data folder","error_code":"acp_journal_open"})"});
  EXPECT_EQ(host_->started, 0);
  EXPECT_TRUE(host_->records.empty());
}

}  // namespace
}  // namespace dorv::edge::ws::agents
