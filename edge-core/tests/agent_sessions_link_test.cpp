// The session, configuration and listing actions where agents run: the service stand-in sends
// agent actions over a real websocket on loopback, the link's real handlers serve them, and the
// agents are SDK conformance agents started by the test host (real children, real channel, the
// node's real journal under "<data>/acp-turns"), which check what we send against the protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/catalog/endpoints.hpp"
#include "dorv/edge/acp/catalog/testing/package_registries.hpp"
#include "dorv/edge/acp/testing/agent_host.hpp"
#include "dorv/edge/acp/testing/scoped_agent_tables.hpp"
#include "dorv/edge/journal/journal.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/testing/service_stand_in.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::ws {
namespace {

using acp::testing::AgentTestHost;
using acp::testing::TestAgentStart;

// What the conformance agent reports for a new session: the model option set to "small".
const Json kSmallModel = Json::parse(
    R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"small","options":[{"value":"small","name":"Small"},{"value":"large","name":"Large"}]}])");
// The same option after a successful change to "large".
const Json kLargeModel = Json::parse(
    R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"large","options":[{"value":"small","name":"Small"},{"value":"large","name":"Large"}]}])");
// The modes a session reports: current "default", with "plan" also available.
const Json kDefaultMode = Json::parse(
    R"({"currentModeId":"default","availableModes":[{"id":"default","name":"Default"},{"id":"plan","name":"Plan"}]})");

// The protocol members that follow conversation_id in every reply about a bound session.
const std::string kProtocols =
    R"("result_protocol":1,"usage_protocol":1,"admission_protocol":1,"attachment_protocol":1,"replay_protocol":1)";

// The member names in iteration order, used to check the order of members in a reply.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Each test builds its own host and agents and then calls connect(). The link is torn down in
// TearDown.
class AgentActionsWhereAgentsRun : public ::testing::Test {
 protected:
  void TearDown() override { ws_disconnect(); }

  // The agents and slots of this test only: the list shows exactly what the test put there.
  acp::testing::ScopedAgentTables tables_;

  void connect(const std::shared_ptr<AgentTestHost>& host) {
    service_.emplace(::dorv::build_tree::source_dir());
    ws_connect(host->link_context(), service_->url(), "token");
    ASSERT_TRUE(service_->wait_open());
  }

  // The device's reply to the request, sent under a fresh request id, as text.
  std::string ask_text(const Json& request) {
    auto reply = service_->ask(request);
    EXPECT_TRUE(reply) << "no reply to " << last_id() << ": " << request;
    return reply.value_or("");
  }
  // An empty reply becomes null rather than a parse failure, so indexing it yields null.
  Json ask(const Json& request) {
    std::string text = ask_text(request);
    return text.empty() ? Json() : Json::parse(text);
  }
  std::string last_id() const { return service_->last_request_id(); }

  // conversation_id is added only when one is given, so acp_config_options requests carry none.
  static Json action(std::string type, std::string agent, std::string conversation = "") {
    Json request = {{"type", std::move(type)}, {"agent", std::move(agent)}};
    if (!conversation.empty()) request["conversation_id"] = std::move(conversation);
    return request;
  }

  // A fresh data directory per test. The journal under it starts empty, which the probe test
  // relies on.
  dorv::testing::TempDir data_{"dorv-agents-run"};
  std::optional<testing::StandInService> service_;
};

// Each ask takes the next id: q1 get, q2 open, q3 reopen, q4 set, q5 get, q6 options, q7 and q8
// close. The exact replies check these ids.
TEST_F(AgentActionsWhereAgentsRun, OpenSetOptionsCloseEachWithItsExactReply) {
  auto host = AgentTestHost::create(::dorv::build_tree::source_dir(), data_.path());
  host->start_agent({.id = "coder"});
  connect(host);

  // Nothing is bound yet: there is no session to read.
  EXPECT_EQ(ask_text(action("acp_config_get", "coder", "c1")),
            R"({"action":"acp_config","request_id":"q1","error":"no session is open for this conversation","error_code":"acp_session_missing"})");

  // The open reply's action is "acp_session". The agent's first session gets "session-1".
  const std::string opened = ask_text(action("acp_session_open", "coder", "c1"));
  EXPECT_EQ(opened, R"({"action":"acp_session","request_id":"q2","agent":"coder","conversation_id":"c1",)" + kProtocols +
                        R"(,"session_id":"session-1","config_options":)" + to_compact(kSmallModel) +
                        R"(,"modes":)" + to_compact(kDefaultMode) + "}");

  // Opening the bound conversation again answers the same session without a new session/new.
  Json again = ask(action("acp_session_open", "coder", "c1"));
  // This was q3, and the method list at the end shows only one session/new.
  EXPECT_EQ(again["session_id"], "session-1");

  Json set = action("acp_config_set", "coder", "c1");
  set["config_id"] = "model";
  set["value"] = "large";
  // The reply carries the options the agent reported after the change, now kLargeModel.
  EXPECT_EQ(ask_text(set), R"({"action":"acp_config","request_id":"q4","agent":"coder","conversation_id":"c1",)" +
                               kProtocols + R"(,"session_id":"session-1","config_options":)" +
                               to_compact(kLargeModel) + R"(,"modes":)" + to_compact(kDefaultMode) + "}");

  Json get = ask(action("acp_config_get", "coder", "c1"));
  // Member order of a config reply: ids, then protocols, then session details.
  EXPECT_EQ(keys(get), (std::vector<std::string>{"action", "request_id", "agent", "conversation_id", "result_protocol",
                                                 "usage_protocol", "admission_protocol", "attachment_protocol",
                                                 "replay_protocol", "session_id", "config_options", "modes"}));
  EXPECT_EQ(get["config_options"], kLargeModel);

  // The change is durable: the conversation's dossier in the node's journal carries it.
  auto stored = host->journal()->read([](const journal::State& state) -> std::optional<Json> {
    // The journal read yields an optional around the lambda's result. The first check below is the
    // read itself, the second that a context for coder/c1 holds a dossier.
    for (const auto& context : state.contexts)
      if (context.agent == "coder" && context.conversation == "c1") return context.dossier;
    return std::nullopt;
  });
  ASSERT_TRUE(stored);
  const std::optional<Json>& dossier = *stored;
  ASSERT_TRUE(dossier);
  // Searched in compact text, so only the stored model value is checked, not the dossier's whole
  // layout.
  EXPECT_NE(to_compact(*dossier).find(R"("model":{"value":"large"})"), std::string::npos) << *dossier;

  // probed is false because the open session already reported options, so no probe session was
  // opened.
  Json options = ask(action("acp_config_options", "coder"));
  EXPECT_EQ(to_compact(options), R"({"action":"acp_config_options","request_id":"q6","agent":"coder","config_options":)" +
                                     to_compact(kLargeModel) + R"(,"modes":)" + to_compact(kDefaultMode) +
                                     R"(,"probed":false})");

  // The first close reports closed:true. A second close of the same conversation is not an error,
  // only closed:false.
  EXPECT_EQ(ask_text(action("acp_session_close", "coder", "c1")),
            R"({"action":"acp_session_closed","request_id":"q7","agent":"coder","conversation_id":"c1","closed":true})");
  EXPECT_EQ(ask_text(action("acp_session_close", "coder", "c1")),
            R"({"action":"acp_session_closed","request_id":"q8","agent":"coder","conversation_id":"c1","closed":false})");
  // After the close, the conversation is unbound again.
  EXPECT_EQ(ask(action("acp_config_get", "coder", "c1"))["error_code"], "acp_session_missing");

  // Two opens, two gets and the options call reached the agent as a single session/new. Only the
  // set and the first close added methods.
  EXPECT_EQ(host->methods("coder"), (std::vector<std::string>{"initialize", "session/new", "session/set_config_option",
                                                             "session/close"}));
}

// Values of several shapes are turned into what the agent receives. A change that the agent's
// reported options do not reflect is answered as an error.
TEST_F(AgentActionsWhereAgentsRun, SettingsAreNormalisedAndAnUnconfirmedOneIsReported) {
  // This agent answers every option change with the model it had: nothing is confirmed.
  Json stubborn = {{"methods", {{"session/set_config_option", {{"result", {{"configOptions", kSmallModel}}}}}}}};
  auto host = AgentTestHost::create(::dorv::build_tree::source_dir(), data_.path());
  host->start_agent({.id = "echo"});
  // Scripted so every set_config_option answers kSmallModel, whatever was asked.
  host->start_agent({.id = "stubborn", .script = stubborn});
  connect(host);
  // Session ids are per agent, so both agents' first sessions are "session-1".
  ASSERT_EQ(ask(action("acp_session_open", "echo", "c1"))["session_id"], "session-1");
  ASSERT_EQ(ask(action("acp_session_open", "stubborn", "c1"))["session_id"], "session-1");

  struct Case {
    Json value;
    Json sent;  // what the agent received beside sessionId and configId
  };
  // (The SDK hands its handler the parsed params, so members it does not know are not seen
  // there; that an object value is passed whole is the reader's table.)
  const Case cases[] = {
      {"fast", {{"value", "fast"}}},
      {Json::parse(R"({"value":"wide","extra":1})"), Json::parse(R"({"value":"wide"})")},
      {true, Json::parse(R"({"type":"boolean","value":true})")},
  };
  // Gives each case its own config id (style0, style1, style2), so records can be matched to cases
  // by position.
  std::size_t index = 0;
  for (const auto& c : cases) {
    Json set = action("acp_config_set", "echo", "c1");
    set["config_id"] = "style" + std::to_string(index++);
    set["value"] = c.value;
    Json reply = ask(set);
    EXPECT_EQ(reply["action"], "acp_config") << reply;
    EXPECT_FALSE(reply.contains("error")) << reply;
  }
  // What reached the agent, in order, after its initialize and session/new.
  auto records = host->records("echo");
  std::vector<Json> settings;
  // Only the option changes are kept from the agent's record of the exchange.
  for (const auto& r : records)
    if (r.value("method", "") == "session/set_config_option") settings.push_back(r["params"]);
  // One call per case, so no case was dropped or sent twice.
  ASSERT_EQ(settings.size(), std::size(cases));
  // Example: case 2 sends true, so the agent should see sessionId "session-1", configId "style2",
  // type "boolean" and value true.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Json expected = {{"sessionId", "session-1"}, {"configId", "style" + std::to_string(i)}};
    for (const auto& [k, v] : cases[i].sent.items()) expected[k] = v;
    // Member order is the SDK's after its parse; compare members.
    EXPECT_EQ(settings[i].size(), expected.size()) << settings[i];
    for (const auto& [k, v] : expected.items()) EXPECT_EQ(settings[i].value(k, Json()), v) << k << " in " << settings[i];
  }

  // A text mode wins over a config id; the mode is applied alone.
  Json mode = action("acp_config_set", "echo", "c1");
  mode["mode_id"] = "plan";
  mode["config_id"] = "model";
  mode["value"] = "large";
  Json mode_reply = ask(mode);
  EXPECT_FALSE(mode_reply.contains("error")) << mode_reply;
  // The last method is session/set_mode. The model value in the same request caused no
  // set_config_option.
  EXPECT_EQ(host->methods("echo").back(), "session/set_mode");

  Json unconfirmed = action("acp_config_set", "stubborn", "c1");
  unconfirmed["config_id"] = "model";
  unconfirmed["value"] = "large";
  // The agent answered without error, but its options still show "small". The link reports that as
  // acp_session_config_unconfirmed.
  const std::string refused = ask_text(unconfirmed);
  EXPECT_EQ(refused,
            R"({"action":"acp_config","request_id":")" + last_id() +
                R"(","error":"acp_session_config_unconfirmed: agent did not confirm model","error_code":"acp_session_config_unconfirmed"})");
  // The refused change left the session as it was.
  EXPECT_EQ(ask(action("acp_config_get", "stubborn", "c1"))["config_options"], kSmallModel);
}

// With no session open, the first options request opens and closes a session to learn the options,
// and reports probed:true.
TEST_F(AgentActionsWhereAgentsRun, OptionsProbeOnceThenAnswerWhatWasReported) {
  auto host = AgentTestHost::create(::dorv::build_tree::source_dir(), data_.path());
  host->start_agent({.id = "prober"});
  connect(host);
  EXPECT_EQ(ask_text(action("acp_config_options", "prober")),
            R"({"action":"acp_config_options","request_id":"q1","agent":"prober","config_options":)" +
                to_compact(kSmallModel) + R"(,"modes":)" + to_compact(kDefaultMode) + R"(,"probed":true})");
  EXPECT_EQ(host->methods("prober"), (std::vector<std::string>{"initialize", "session/new", "session/close"}));
  // The second request answers from what the probe reported. probed is false and the agent sees no
  // new method.
  EXPECT_EQ(ask(action("acp_config_options", "prober"))["probed"], false);
  EXPECT_EQ(host->methods("prober").size(), 3u) << "the second answer opened nothing";

  // The probe keeps no dossier.
  auto contexts = host->journal()->read([](const journal::State& state) { return state.contexts.size(); });
  // The probe left no context in the journal.
  ASSERT_TRUE(contexts);
  EXPECT_EQ(*contexts, 0u);

  // A probe whose opening fails answers that failure and closes nothing.
  Json failing = {{"methods", {{"session/new", {{"error", {{"code", -32000}, {"message", "no sessions today"}}}}}}}};
  // Started after the link connected, and still reachable by the next request.
  host->start_agent({.id = "refuser", .script = failing});
  Json refused = ask(action("acp_config_options", "refuser"));
  // An agent error has no error_code member. Its message appears inside the error text.
  EXPECT_EQ(keys(refused), (std::vector<std::string>{"action", "request_id", "error"}));
  EXPECT_NE(refused["error"].get<std::string>().find("no sessions today"), std::string::npos) << refused;
  // No session/close follows, because no session was opened.
  EXPECT_EQ(host->methods("refuser"), (std::vector<std::string>{"initialize", "session/new"}));
}

// With the agent's only management permit held, calls that need one fail at once rather than
// block. Reads and closes still work, and the permit count returns to 1.
TEST_F(AgentActionsWhereAgentsRun, TheManagementPermitIsNeverWaitedFor) {
  auto host = AgentTestHost::create(::dorv::build_tree::source_dir(), data_.path());
  // One permit, so a single try_take exhausts it.
  auto agent = host->start_agent({.id = "busy", .management_permits = 1});
  connect(host);
  ASSERT_EQ(ask(action("acp_session_open", "busy", "c1"))["session_id"], "session-1");

  // Holding this takes the only permit. reset() below gives it back.
  auto held = agent->management_calls.try_take();
  ASSERT_TRUE(held);
  Json set = action("acp_config_set", "busy", "c1");
  set["mode_id"] = "plan";
  // Opening a new conversation, setting a mode and listing options each need a permit. Each
  // answers only action, request_id and the capacity error.
  for (const Json& request : {action("acp_session_open", "busy", "c2"), set, action("acp_config_options", "busy")}) {
    Json reply = ask(request);
    EXPECT_EQ(keys(reply), (std::vector<std::string>{"action", "request_id", "error"})) << reply;
    EXPECT_EQ(reply["error"], "ACP management call capacity exceeded") << request;
  }
  // Reads and closes take no permit.
  EXPECT_EQ(ask(action("acp_config_get", "busy", "c1"))["session_id"], "session-1");
  EXPECT_EQ(ask(action("acp_session_close", "busy", "c1"))["closed"], true);
  held.reset();
  // The permit is back once the holder is released.
  EXPECT_EQ(agent->management_calls.available(), 1u);
  // The second session/new for this agent gives "session-2".
  EXPECT_EQ(ask(action("acp_session_open", "busy", "c2"))["session_id"], "session-2");
  EXPECT_EQ(agent->management_calls.available(), 1u) << "every path gives its permit back";
}

// Malformed fields are answered with acp_config_invalid before anything is sent. Afterwards the
// agent has heard only initialize.
TEST_F(AgentActionsWhereAgentsRun, FieldErrorsComeBeforeTheAgentAndChangeNothing) {
  auto host = AgentTestHost::create(::dorv::build_tree::source_dir(), data_.path());
  host->start_agent({.id = "strict"});
  connect(host);
  struct Case {
    Json request;
    std::string error;
  };
  Json open = action("acp_session_open", "strict", "c1");
  Json set = action("acp_config_set", "strict", "c1");
  // Takes the request by value, so open and set stay unchanged for later cases.
  auto with = [](Json request, std::initializer_list<std::pair<const char*, Json>> members) {
    for (const auto& [key, value] : members) request[key] = value;
    return request;
  };
  // The first case breaks both cwd and instructions, and only the cwd error is reported. A
  // non-text mode_id counts as no mode_id. Numbers, objects without "value", arrays, null and a
  // missing value are all unusable.
  const Case cases[] = {
      {with(open, {{"cwd", 5}, {"instructions", 7}}), "cwd must be a path"},
      {with(open, {{"additional_directories", "/tmp"}}), "additional_directories must be an array of paths"},
      {with(open, {{"additional_directories", Json::array({"/tmp", 3})}}), "additional_directories must be paths"},
      {with(open, {{"mcp_servers", Json::object()}}), "mcp_servers must be an array"},
      {with(open, {{"instructions", 7}}), "instructions must be text"},
      {with(open, {{"purpose", false}}), "purpose must be text"},
      {set, "neither config_id nor mode_id in the request"},
      {with(set, {{"mode_id", 3}}), "neither config_id nor mode_id in the request"},
      {with(set, {{"config_id", "model"}, {"value", 3}}), "no usable value for config option 'model'"},
      {with(set, {{"config_id", "model"}, {"value", Json::object({{"v", 1}})}}), "no usable value for config option 'model'"},
      {with(set, {{"config_id", "model"}}), "no usable value for config option 'model'"},
      {with(set, {{"config_id", "model"}, {"value", nullptr}}), "no usable value for config option 'model'"},
      {with(set, {{"config_id", "model"}, {"value", Json::array({"large"})}}), "no usable value for config option 'model'"},
  };
  for (const auto& c : cases) {
    Json reply = ask(c.request);
    // Open requests answer with action "acp_session", set requests with "acp_config". Every case
    // carries error_code "acp_config_invalid".
    EXPECT_EQ(to_compact(reply), to_compact(Json{{"action", c.request["type"] == "acp_session_open" ? "acp_session" : "acp_config"},
                                                 {"request_id", last_id()},
                                                 {"error", c.error},
                                                 {"error_code", "acp_config_invalid"}}))
        << c.request;
  }
  EXPECT_EQ(host->methods("strict"), std::vector<std::string>{"initialize"}) << "the agent heard nothing";

  // A purpose of blanks is no purpose; null lists are empty lists.
  Json fine = with(open, {{"purpose", " \t "}, {"additional_directories", nullptr}, {"mcp_servers", nullptr}});
  // Blank purpose and null lists pass validation. This is the agent's first session, so its id is
  // "session-1".
  EXPECT_EQ(ask(fine)["session_id"], "session-1");
}

// A host whose configured list the test sets.
class ConfiguredHost : public AgentTestHost {
 public:
  // configured_agents() returns this list on every call, in the given order.
  ConfiguredHost(std::filesystem::path source, std::filesystem::path data, std::vector<Json> configured)
      : AgentTestHost(std::move(source), std::move(data)), configured_(std::move(configured)) {}
  std::vector<Json> configured_agents() override { return configured_; }

 private:
  std::vector<Json> configured_;
};

// The list shows running agents (alpha, beta), the stopping slot (gamma), then disabled configured
// agents (delta, zeta). An enabled configured agent that is not running (epsilon) is left out.
TEST_F(AgentActionsWhereAgentsRun, TheListJoinsRunningStoppedSlottedAndDisabledAgents) {
  acp::testing::PackageRegistries registries{::dorv::build_tree::source_dir()};
  // The registry knows only codex-acp, at 1.12.0. It is the source of alpha's "latest".
  registries.put("/acp/registry/v1/latest/registry.json",
                 R"({"agents":[{"id":"codex-acp","name":"Codex","version":"1.12.0"}]})");
  acp::testing::ScopedCatalogNetwork network{registries.network()};

  // The configured records supply names, auth profiles, permissions and enabled flags. Running
  // agents take their name from the started agent.
  auto host = std::make_shared<ConfiguredHost>(
      ::dorv::build_tree::source_dir(), data_.path(),
      std::vector<Json>{
          Json::parse(R"({"id":"delta","name":"Delta","command":"npx","args":["-y","@agentclientprotocol/claude-agent-acp@0.5.0"],"permission":" Allow ","enabled":false})"),
          Json::parse(R"({"id":"alpha","name":"Alpha","command":"/opt/bin/codex-acp.exe","args":[],"auth_profile_id":"work","enabled":true})"),
          Json::parse(R"({"id":"epsilon","name":"Epsilon","command":"kimi","args":["acp"],"enabled":true})"),
          Json::parse(R"({"id":"zeta","name":"Zeta","command":"kimi","args":[],"permission":"sometimes","enabled":false})"),
      });
  auto alpha = host->start_agent({.id = "alpha",
                                  .name = "Alpha Codex",
                                  .command = "npx",
                                  .args = {"-y", "@agentclientprotocol/codex-acp@1.9.9"},
                                  .parallelism = 2});
  // Not configured at all: its name is its id and its permission is "ask". Killing its process
  // makes it listed as an error tagged with generation 4.
  auto beta = host->start_agent({.id = "beta", .permission = acp::PermissionPolicy::Ask, .generation = 4});
  host->kill_process("beta");
  // A slot with no process: listed as an error "ACP agent stopping" at generation 2, with pid and
  // cwd null.
  host->put_slot("gamma", std::string(acp::kAgentStopping), 2);
  connect(host);

  Json list = ask(Json{{"type", "acp_list"}});
  // Removed right after the listing, so the slot does not outlast this test's request.
  host->remove_slot("gamma");
  // Top-level member order here is action, agents, request_id.
  ASSERT_EQ(keys(list), (std::vector<std::string>{"action", "agents", "request_id"}));
  const Json& agents = list["agents"];
  // Five entries, because epsilon is not among them.
  ASSERT_EQ(agents.size(), 5u) << list;

  const std::string cwd = host->work_dir().string();
  Json expected_alpha = {{"id", "alpha"}, {"name", "Alpha Codex"}, {"status", "ready"}, {"error", nullptr},
                         {"agent_info", "dorv-conformance-agent 1.0.0"}, {"auth_methods", Json::array()},
                         {"auth_profile_id", "work"}, {"pid", *alpha->process_id}, {"generation", 1},
                         {"parallelism", 2}, {"permission", "deny"}, {"version", "1.9.9"}, {"latest", "1.12.0"},
                         {"min_version", "1.10.0"}, {"obsolete", true}, {"cwd", cwd},
                         {"auth_profile_supported", true}, {"auth_profile_provider", "codex"}};
  // Compared as compact text, so member order counts as well as values.
  EXPECT_EQ(to_compact(agents[0]), to_compact(expected_alpha));

  Json expected_beta = {{"id", "beta"}, {"name", "beta"}, {"status", "error"},
                        {"error", "ACP agent process exited: signal 9 [ACP generation 4]"},
                        {"agent_info", "dorv-conformance-agent 1.0.0"}, {"auth_methods", Json::array()},
                        {"auth_profile_id", nullptr}, {"pid", *beta->process_id}, {"generation", 4},
                        {"parallelism", nullptr}, {"permission", "ask"}, {"version", nullptr}, {"latest", nullptr},
                        {"min_version", nullptr}, {"obsolete", nullptr}, {"cwd", cwd}};
  EXPECT_EQ(to_compact(agents[1]), to_compact(expected_beta));
  // The listing was the first to see the end, and the runtime keeps it.
  EXPECT_EQ(beta->process_end.text(), "ACP agent process exited: signal 9");

  Json expected_gamma = {{"id", "gamma"}, {"name", "gamma"}, {"status", "error"}, {"error", "ACP agent stopping"},
                         {"agent_info", nullptr}, {"auth_methods", Json::array()}, {"auth_profile_id", nullptr},
                         {"pid", nullptr}, {"generation", 2}, {"parallelism", nullptr}, {"permission", nullptr},
                         {"version", nullptr}, {"latest", nullptr}, {"min_version", nullptr}, {"obsolete", nullptr},
                         {"cwd", nullptr}};
  EXPECT_EQ(to_compact(agents[2]), to_compact(expected_gamma));

  // " Allow " is listed as "allow". The version "0.5.0" comes from the package pinned in its args.
  // latest is null because the registry lists no entry for it.
  Json expected_delta = {{"id", "delta"}, {"name", "Delta"}, {"status", "disabled"}, {"error", nullptr},
                         {"agent_info", nullptr}, {"auth_methods", Json::array()}, {"auth_profile_id", nullptr},
                         {"pid", nullptr}, {"generation", nullptr}, {"parallelism", nullptr}, {"permission", "allow"},
                         {"version", "0.5.0"}, {"latest", nullptr}, {"min_version", nullptr}, {"obsolete", false},
                         {"cwd", nullptr}, {"auth_profile_supported", true}, {"auth_profile_provider", "claude"}};
  EXPECT_EQ(to_compact(agents[3]), to_compact(expected_delta));
  // One registry fetch served the whole listing.
  EXPECT_EQ(registries.count("/acp/registry/v1/latest/registry.json"), 1);

  // A disabled agent whose stored policy is none of the three shows no policy; "kimi" without
  // its "acp" argument is no profile kind. The enabled "epsilon", not running, is not listed.
  Json expected_zeta = {{"id", "zeta"}, {"name", "Zeta"}, {"status", "disabled"}, {"error", nullptr},
                        {"agent_info", nullptr}, {"auth_methods", Json::array()}, {"auth_profile_id", nullptr},
                        {"pid", nullptr}, {"generation", nullptr}, {"parallelism", nullptr}, {"permission", nullptr},
                        {"version", nullptr}, {"latest", nullptr}, {"min_version", nullptr}, {"obsolete", nullptr},
                        {"cwd", nullptr}, {"auth_profile_supported", false}, {"auth_profile_provider", nullptr}};
  // Zeta: "sometimes" is listed as no permission, and "kimi" without "acp" is not a profile kind,
  // so auth_profile_supported is false.
  EXPECT_EQ(to_compact(agents[4]), to_compact(expected_zeta));
}

}  // namespace
}  // namespace dorv::edge::ws
