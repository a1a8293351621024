// Prompt turns over a real link where an agent runs: the service stand-in
// (tests/peers/link_service.py) sends acp_request, acp_cancel, acp_turn_state and acp_turn_ack
// over a websocket on loopback; the test host starts the SDK conformance agent as a child and
// registers its runtime, so the link's real handlers, the node's real journal under
// "<data>/acp-turns" and a real ACP peer run the whole road: request → turn → numbered frames
// → closing frame, and after a dropped link → replay → acknowledgement.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <thread>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/testing/agent_host.hpp"
#include "dorv/edge/acp/turn/session_updates.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/testing/service_stand_in.hpp"
#include "acp_turn_helpers.hpp"
#include "link_test_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::ws::agents {
namespace {

using namespace std::chrono_literals;
using acp::testing::AgentTestHost;

using ::dorv::testing::eventually;

bool is_closing(const Json& frame) {
  return frame.value("action", "") == "acp_result" && !frame.contains("session_update") &&
         !frame.contains("permission_request");
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class PromptTurnsOverTheLink : public ::testing::Test {
 protected:
  void TearDown() override {
    ws_disconnect();
    if (host_) host_->stop_agent("coder");
  }

  // Starts the agent with `script` and connects the link.
  void start(Json script) {
    host_ = AgentTestHost::create(::dorv::build_tree::source_dir(), data_.path());
    auto updates = std::make_shared<acp::SessionUpdateCallbacks>();
    agent_ = host_->start_agent({.id = "coder", .script = std::move(script), .callbacks = updates});
    updates->attach(agent_);
    // Limits a host sets for its agents: long enough never to end a turn of these tests.
    agent_->turn_limits = acp::TurnLimits{.idle_secs = 600, .hard_secs = 3600, .cancel_grace_secs = 30};
    // A named conversation is opened by the service before its first prompt.
    auto opened = acp::testing::open_conversation(agent_, "c-1");
    ASSERT_TRUE(opened) << opened.error();
    service_.emplace(::dorv::build_tree::source_dir());
    auto options = testing::steady_link_options(60s);
    options.router = router_factory(testing::counting_cancel_ends(default_link_handlers(), cancels_ended_));
    ws_connect(host_->link_context(), service_->url(), "token", std::move(options));
    ASSERT_TRUE(service_->wait_open());
  }

  static Json prompt_request(const std::string& id, Json fields = Json::object()) {
    Json request = {{"type", "acp_request"}, {"request_id", id}, {"agent", "coder"}, {"prompt", "fix the build"}};
    for (auto& [key, value] : fields.items()) request[key] = value;
    return request;
  }

  // The frames of the request `id` received so far, in arrival order.
  std::vector<Json> frames_of(const std::string& id) const {
    std::vector<Json> out;
    for (auto& frame : service_->received()) {
      if (frame.value("request_id", Json()) == Json(id)) out.push_back(std::move(frame));
    }
    return out;
  }

  // Waits for the closing frame of `id`.
  Json closing_of(const std::string& id, std::chrono::milliseconds limit = 60s) {
    Json closing;
    bool found = service_->wait_for_text(
        [&](const std::string& text) {
          auto frame = parse_json(text);
          if (!frame || frame->value("request_id", Json()) != Json(id) || !is_closing(*frame)) return false;
          closing = std::move(*frame);
          return true;
        },
        limit);
    EXPECT_TRUE(found) << "no closing frame for " << id;
    return closing;
  }

  // Sends a request with a fresh id and waits for the reply to it.
  Json ask(const Json& request) {
    auto reply = service_->ask(request);
    return reply ? Json::parse(*reply) : Json();
  }

  std::size_t count_of(const std::string& method) const {
    auto methods = host_->methods("coder");
    return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
  }

  std::vector<Json> acp_records() const {
    std::vector<Json> out;
    for (auto& record : read_edge_logs(data_.path(), std::string("acp"), 1u << 30)) out.push_back(record["entry"]);
    return out;
  }

  dorv::testing::TempDir data_{"dorv-prompt-turns"};
  std::shared_ptr<AgentTestHost> host_;
  std::shared_ptr<acp::AgentRuntime> agent_;
  std::optional<ws::testing::StandInService> service_;
  // How many acp_cancel frames the link's handler has served.
  std::shared_ptr<std::atomic<int>> cancels_ended_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(PromptTurnsOverTheLink, ATurnStreamsNumberedFramesInOrderAndEndsWithTheSuccessFrame) {
  start({{"prompt",
          {{"texts", {"Hello", ", ", "world"}},
           {"usage_updates", Json::array({{{"used", 120}, {"size", 1000}}})},
           {"usage", {{"totalTokens", 30}, {"inputTokens", 20}, {"outputTokens", 10}}}}}});
  service_->send({prompt_request("r-1", {{"conversation_id", "c-1"}})});
  Json closing = closing_of("r-1");

  auto frames = frames_of("r-1");
  ASSERT_EQ(frames.size(), 5u) << "four numbered frames and the closing one";
  const std::string result_id = closing.value("result_id", "");
  EXPECT_EQ(result_id.size(), 32u) << closing;
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& frame = frames[i];
    EXPECT_EQ(frame["sequence"], i + 1) << frame;
    EXPECT_EQ(frame["replay_protocol"], 1);
    EXPECT_EQ(frame["result_id"], result_id);
    EXPECT_EQ(frame["generation"], 1);
    EXPECT_EQ(frame["turn_id"], "r-1");
    EXPECT_EQ(frame["session_id"], closing["session_id"]) << "frames carry the session's usage attribution";
    kinds.push_back(frame["session_update"]["sessionUpdate"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"agent_message_chunk", "agent_message_chunk", "agent_message_chunk",
                                             "usage_update"}));
  EXPECT_EQ(frames[1]["session_update"]["content"]["text"], ", ");

  EXPECT_EQ(closing["stop_reason"], "end_turn");
  EXPECT_EQ(closing["done"], true);
  EXPECT_EQ(closing["usage_protocol"], 1);
  EXPECT_TRUE(closing.contains("session_epoch"));
  EXPECT_EQ(closing["usage"], Json({{"totalTokens", 30}, {"inputTokens", 20}, {"outputTokens", 10}}));
  EXPECT_EQ(closing["text"], "Hello, world");
  EXPECT_EQ(closing["last_sequence"], 4);
  EXPECT_EQ(closing["conversation_id"], "c-1");
  EXPECT_FALSE(closing.contains("error"));

  ASSERT_TRUE(eventually([&] { return acp_records().size() == 1; }));
  Json record = acp_records()[0];
  EXPECT_EQ(record["status"], "ok");
  EXPECT_EQ(record["stopReason"], "end_turn");
  EXPECT_EQ(record["conversationId"], "c-1");
  EXPECT_EQ(record["usage"], closing["usage"]);
  EXPECT_EQ(record["toolCalls"], 0);
}

// An agent that writes a long burst of updates at once outruns the link's writer: the turn's
// frames wait for room instead of overflowing the outbox, so the connection stays up and the
// service sees every frame live, in order, before the closing frame.
TEST_F(PromptTurnsOverTheLink, ABurstOfUpdatesArrivesWholeOnTheSameConnection) {
  constexpr int kBurst = 2000;
  start({{"prompt", {{"flood", kBurst}, {"texts", Json::array()}}}});
  service_->send({prompt_request("r-1", {{"conversation_id", "c-1"}})});
  Json closing = closing_of("r-1");
  EXPECT_EQ(closing["last_sequence"], kBurst) << closing;
  EXPECT_FALSE(closing.contains("error")) << closing;

  auto frames = frames_of("r-1");
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kBurst + 1));
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(frames[i]["sequence"], i + 1);
  EXPECT_TRUE(is_closing(frames.back()));
  EXPECT_EQ(service_->connections_opened(), 1u);
}

TEST_F(PromptTurnsOverTheLink, FramesOfADroppedLinkAreRetainedReplayedAndAcknowledged) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(fmt::format("part {} ", i));
  start({{"prompt", {{"texts", texts}, {"chunk_delay_ms", 50}}}});
  service_->send({prompt_request("r-1", {{"conversation_id", "c-1"}})});
  ASSERT_TRUE(service_->wait_for_text([](const std::string& t) { return t.find(R"("sequence":3,)") != std::string::npos; }, ::dorv::testing::kEventuallyLimit));
  service_->drop_connections();
  ASSERT_TRUE(eventually([&] { return service_->connections_opened() == 2; }));

  // The turn went on meanwhile. The service pages through what it missed, from the last
  // sequence it saw without a gap, until the turn has finished and every frame is in hand. (The
  // frames sent while no socket was open are lost, and later ones may already have come over
  // the new connection: the newest sequence seen can lie past a hole.)
  std::map<std::uint64_t, Json> seen;
  for (auto& frame : frames_of("r-1"))
    if (frame.contains("sequence")) seen[frame["sequence"].get<std::uint64_t>()] = frame;
  Json replay = {{"type", "acp_turn_state"}, {"agent", "coder"}, {"conversation_id", "c-1"}, {"turn_id", "r-1"},
                 {"replay_protocol", 1}};
  Json page;
  std::uint64_t cursor = 0;
  while (seen.contains(cursor + 1)) ++cursor;
  ASSERT_TRUE(eventually([&] {
    replay["after_sequence"] = cursor;
    page = ask(replay);
    if (!page.contains("replay")) return true;  // an error: stop and show it
    for (const auto& frame : page["replay"]["events"]) seen[frame["sequence"].get<std::uint64_t>()] = frame;
    cursor = page["replay"]["through_sequence"];
    return page["state"] == "finished" && !page["replay"]["more"].get<bool>();
  }));
  ASSERT_TRUE(page.contains("replay")) << page;
  EXPECT_EQ(page["replay"]["gap"], false);
  EXPECT_EQ(page["last_sequence"], 40);
  std::string all;
  for (const auto& text : texts) all += text;
  EXPECT_EQ(page["text"], all);
  ASSERT_EQ(seen.size(), 40u);
  std::uint64_t expected = 1;
  for (const auto& [sequence, frame] : seen) {
    EXPECT_EQ(sequence, expected);
    EXPECT_EQ(frame["session_update"]["content"]["text"], texts[expected - 1]);
    ++expected;
  }

  Json ack = {{"type", "acp_turn_ack"}, {"agent", "coder"}, {"conversation_id", "c-1"}, {"turn_id", "r-1"},
              {"result_id", page["result_id"]}, {"generation", page["generation"]}};
  EXPECT_EQ(ask(ack)["state"], "acknowledged");
  replay["after_sequence"] = 0;
  Json released = ask(replay);
  EXPECT_EQ(released["replay"]["events"], Json::array()) << "acknowledging released the frames";
  EXPECT_EQ(released["replay"]["floor_sequence"], 40);
  EXPECT_EQ(count_of("session/prompt"), 1u);
}

TEST_F(PromptTurnsOverTheLink, AResentTurnIsAnsweredFromItsRecordAndNeverRunTwice) {
  start({{"methods", {{"session/prompt", {{"hang", true}}}}}, {"prompt", {{"texts", {"partly done"}}}}});
  Json request = prompt_request("r-1", {{"conversation_id", "c-1"}});
  service_->send({request});
  ASSERT_TRUE(eventually([&] { return count_of("session/prompt") == 1; }));

  // While it runs: the running projection, logged "in_flight".
  service_->send({request});
  // The record is written after the frame was queued; the frame may reach the service later.
  ASSERT_TRUE(eventually([&] { return !acp_records().empty(); }));
  EXPECT_EQ(acp_records()[0]["status"], "in_flight");
  std::vector<Json> early;
  auto running = early.end();
  ASSERT_TRUE(eventually([&] {
    early = frames_of("r-1");
    running = std::find_if(early.begin(), early.end(), [](const Json& f) { return f.contains("state"); });
    return running != early.end();
  }));
  EXPECT_EQ((*running)["state"], "running");
  EXPECT_EQ((*running)["replayed"], true);
  EXPECT_EQ((*running)["action"], "acp_result");
  EXPECT_EQ(keys_of(*running).back(), "request_id");

  // Finished (cancelled here): the first request's own closing frame, then a resend answered
  // from the record.
  service_->send({Json{{"type", "acp_cancel"}, {"agent", "coder"}, {"conversation_id", "c-1"}}});
  ASSERT_TRUE(eventually([&] {
    auto frames = frames_of("r-1");
    return std::any_of(frames.begin(), frames.end(),
                       [](const Json& f) { return f.contains("stop_reason") && !f.contains("replayed"); });
  }));
  ASSERT_TRUE(eventually([&] { return acp_records().size() == 2; }));
  const std::size_t before = frames_of("r-1").size();
  service_->send({request});
  ASSERT_TRUE(eventually([&] { return frames_of("r-1").size() == before + 1; }));
  Json replayed = frames_of("r-1").back();
  EXPECT_EQ(replayed["replayed"], true) << replayed;
  EXPECT_EQ(replayed["done"], true);
  EXPECT_EQ(replayed["stop_reason"], "cancelled");
  EXPECT_EQ(replayed["text"], "partly done");
  EXPECT_FALSE(replayed.contains("sequence"));
  EXPECT_EQ(count_of("session/prompt"), 1u) << "the agent was not asked again";

  // The same turn with another prompt is a conflict.
  Json changed = request;
  changed["prompt"] = "fix the tests";
  service_->send({changed});
  ASSERT_TRUE(eventually([&] { return frames_of("r-1").size() == before + 2; }));
  EXPECT_EQ(to_compact(frames_of("r-1").back()),
            R"({"action":"acp_result","request_id":"r-1","error":"acp_turn_conflict: retained admission has different content or timestamp","error_code":"acp_turn_conflict"})");
  EXPECT_EQ(count_of("session/prompt"), 1u);
}

TEST_F(PromptTurnsOverTheLink, ACancelStopsTheRunningTurnAndItsClosingFrameSaysCancelled) {
  start({{"methods", {{"session/prompt", {{"hang", true}}}}}});
  service_->send({prompt_request("r-1", {{"conversation_id", "c-1"}})});
  ASSERT_TRUE(eventually([&] { return count_of("session/prompt") == 1; }));
  service_->send({Json{{"type", "acp_cancel"}, {"agent", "coder"}, {"conversation_id", "c-1"}},
                  Json{{"type", "acp_cancel"}, {"agent", "coder"}, {"conversation_id", "c-1"}}});
  Json closing = closing_of("r-1");
  EXPECT_EQ(closing["stop_reason"], "cancelled") << closing;
  EXPECT_EQ(closing["done"], true);
  // Once both cancels' handlers have ended, a request of our own on the agent's channel goes
  // after whatever they sent it.
  ASSERT_TRUE(eventually([&] { return cancels_ended_->load() == 2; }));
  auto marker = acp::testing::request(agent_->connection, "initialize", acp::testing::kInitializeParams);
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_EQ(count_of("session/cancel"), 1u) << "a second cancel finds the turn cancelled already";
  for (const auto& frame : service_->received()) {
    EXPECT_NE(frame.value("action", ""), "acp_cancel") << "a cancel is never answered";
  }
}

TEST_F(PromptTurnsOverTheLink, TheSixtyFifthConcurrentTurnIsRefused) {
  start({{"methods", {{"session/prompt", {{"hang", true}}}}}});
  // Eight sessions may be opening at once (and sixteen requests prepared): send the requests in
  // groups of eight, each once the agent has the previous group's prompts.
  for (int group = 0; group < 8; ++group) {
    std::vector<Json> requests;
    for (int i = 0; i < 8; ++i) requests.push_back(prompt_request(fmt::format("r-{}", group * 8 + i)));
    service_->send(requests);
    ASSERT_TRUE(eventually([&] { return count_of("session/prompt") == static_cast<std::size_t>(group * 8 + 8); }))
        << count_of("session/prompt") << " prompts; frames: " << to_compact(Json(service_->received()));
  }
  service_->send({prompt_request("r-64")});
  EXPECT_EQ(to_compact(closing_of("r-64")),
            R"({"action":"acp_result","request_id":"r-64","error":"ACP turn admission capacity exceeded"})");
  EXPECT_EQ(acp::running_turn_count(*agent_->running_turns), 64u) << "the table is unchanged";

  // Cancelling one turn makes room again.
  const std::size_t closes = count_of("session/close");
  service_->send({Json{{"type", "acp_cancel"}, {"agent", "coder"}, {"conversation_id", "request:r-0"}}});
  EXPECT_EQ(closing_of("r-0")["stop_reason"], "cancelled");
  ASSERT_TRUE(eventually([&] { return acp::running_turn_count(*agent_->running_turns) == 63; }));
  // The cancelled turn's one-off session is closed after it left the table, and that close
  // holds one of the channel's 64 request places until the agent answers it: with 63 prompts
  // pending, the next turn's session/new would find none.
  ASSERT_TRUE(eventually([&] {
    return count_of("session/close") == closes + 1 && agent_->connection.shared()->pending_count() == 63;
  })) << count_of("session/close") << " closes, " << agent_->connection.shared()->pending_count() << " pending";
  // The agent serves 63 hanging prompts meanwhile: on a loaded machine it is slow to open
  // another session, so this wait is long.
  service_->send({prompt_request("r-65")});
  EXPECT_TRUE(eventually([&] { return count_of("session/prompt") == 65; }, 90s))
      << count_of("session/prompt") << " prompts; frames of r-65: " << to_compact(Json(frames_of("r-65")));
}

TEST_F(PromptTurnsOverTheLink, RefusalsBeforeAdmissionLeaveTheJournalAndTheAgentAlone) {
  start(Json::object());  // no prompt capabilities: text and resource links only
  const std::size_t frame = std::string_view(R"([{"type":"text","text":""}])").size();
  auto text_of_json_size = [&](std::size_t bytes) {
    return Json::array({{{"type", "text"}, {"text", std::string(bytes - frame, 'p')}}});
  };
  struct Case {
    Json prompt;
    std::string error;
  };
  const Case cases[] = {
      {Json::parse(R"([{"type":"text","text":"see"},{"type":"image","data":"AA==","mimeType":"image/png"}])"),
       "acp_images_unsupported: the ACP agent does not accept images"},
      {Json::parse(R"([{"type":"audio","data":"AA==","mimeType":"audio/wav"}])"),
       "acp_audio_unsupported: the ACP agent does not accept audio"},
      {Json::parse(R"([{"type":"resource","resource":{"uri":"file:///a","text":"x"}}])"),
       "acp_embedded_context_unsupported: the ACP agent does not accept embedded resources"},
      // Exactly 4 MiB passes the size check; its checkpoint is then too large to admit.
      {text_of_json_size(4'194'304), "acp_prompt_context_capacity: the prompt exceeds the durable restoration budget"},
      {text_of_json_size(4'194'305), "ACP prompt size limit exceeded"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "r-" + std::to_string(n++);
    service_->send({prompt_request(id, {{"prompt", c.prompt}})});
    Json closing = closing_of(id);
    EXPECT_EQ(closing["error"], c.error);
    const auto colon = c.error.find(':');
    if (c.error.starts_with("acp_")) {
      EXPECT_EQ(closing["error_code"], c.error.substr(0, colon));
    } else {
      EXPECT_FALSE(closing.contains("error_code"));
    }
  }
  EXPECT_EQ(count_of("session/prompt"), 0u);
  EXPECT_EQ(acp::running_turn_count(*agent_->running_turns), 0u);
  auto entries = host_->journal()->read([](const journal::State& state) { return state.entries.size(); });
  EXPECT_EQ(entries.value_or(99), 0u);

  // A resource link needs no capability: it runs.
  service_->send({prompt_request("r-link", {{"prompt", Json::parse(R"([{"type":"resource_link","name":"a","uri":"file:///a"}])")}})});
  EXPECT_EQ(closing_of("r-link")["stop_reason"], "end_turn");
}

}  // namespace
}  // namespace dorv::edge::ws::agents
