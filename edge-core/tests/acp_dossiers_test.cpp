// Conversation dossiers of a running agent, session restore and session close, against the
// real ACP peers: the SDK agent (which validates session/load, the settings and session/close
// that we send) and the python fault agent (no session/load), real directories, real process
// groups, and the agent's clock moved by hand for the time limits.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "acp_test_helpers.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/agent/close.hpp"
#include "dorv/edge/acp/agent/dossiers.hpp"
#include "dorv/edge/acp/agent/restore.hpp"
#include "dorv/edge/acp/agent/sessions.hpp"
#include "dorv/edge/acp/agent/settings.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/context_store.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/common/testing/eventually.hpp"

extern char** environ;

namespace dorv::edge::acp {
namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using testing::ManualAcpClock;
using testing::TestAgent;
using ::testing::HasSubstr;

const Json kInitialize = {{"protocolVersion", 1},
                          {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
                          {"clientInfo", {{"name", "dorv-edge"}, {"version", "0.0.0"}}}};

const std::string kMarker = "MARKER-7f3c-never-logged";

const std::vector<std::string> kLogTargets = {
    "dorv_edge_core::acp::agent::sessions", "dorv_edge_core::acp::agent::opening",
    "dorv_edge_core::acp::agent::restore",  "dorv_edge_core::acp::agent::turn",
    "dorv_edge_core::acp::record::context::retention", "dorv_edge_core::acp::record"};

TestAgent initialized(TestAgent agent) {
  auto init = testing::request(agent.connection(), "initialize", kInitialize);
  if (!init) throw std::runtime_error("initialize: " + init.error());
  return agent;
}

// A runtime around `agent` with a journal in memory, an instance tag and an adapter label.
std::shared_ptr<AgentRuntime> runtime_for(TestAgent& agent, const std::string& cwd, std::string instance,
                                          std::shared_ptr<journal::Journal> journal = nullptr,
                                          std::shared_ptr<AcpClock> clock = nullptr) {
  auto runtime = std::make_shared<AgentRuntime>("agent-1");
  runtime->connection = agent.connection();
  if (clock) runtime->clock = std::move(clock);
  runtime->config.cwd = cwd;
  runtime->sessions.supports_load = true;
  runtime->sessions.supports_close = true;
  runtime->sessions.adapter_label = "dorv-conformance-agent 1.0.0";
  runtime->sessions.journal = journal ? journal : std::make_shared<journal::Journal>(journal::State{});
  runtime->sessions.agent_key = "agent-1";
  runtime->sessions.instance_tag = std::move(instance);
  runtime->config.command = "node";
  runtime->process_id = agent.child().pid();
  return runtime;
}

using BindResult = Result<std::shared_ptr<ConversationBinding>>;

BindResult bind_conv(const std::shared_ptr<AgentRuntime>& runtime, const std::string& conversation,
                     bool explicit_open, const SessionOpenRequest& request = {}) {
  auto task = [&]() -> rt::Task<BindResult> {
    co_return co_await bind_conversation_session(runtime, conversation, request, explicit_open);
  };
  return rt::block_on(task());
}

Result<bool> close_conv(const std::shared_ptr<AgentRuntime>& runtime, const std::string& conversation) {
  return rt::block_on(close_session_request(runtime, conversation));
}

std::size_t binding_count(AgentRuntime& runtime) {
  auto task = [&]() -> rt::Task<std::size_t> {
    auto guard = co_await runtime.sessions.bindings.mutex.lock();
    co_return runtime.sessions.bindings.entries.size();
  };
  return rt::block_on(task());
}

long binding_use_count(AgentRuntime& runtime, const std::string& conversation) {
  auto task = [&]() -> rt::Task<long> {
    auto guard = co_await runtime.sessions.bindings.mutex.lock();
    auto found = runtime.sessions.bindings.entries.find(conversation);
    co_return found == runtime.sessions.bindings.entries.end() ? 0 : found->second.use_count();
  };
  return rt::block_on(task());
}

std::vector<std::string> methods_of(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (r.value("kind", "") == "request" && r.contains("method")) out.push_back(r["method"].get<std::string>());
  }
  return out;
}

std::size_t count_of(const std::vector<std::string>& methods, std::string_view method) {
  return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
}

// The stored dossier JSON of a conversation, if any.
std::optional<Json> stored_dossier(AgentRuntime& runtime, const std::string& conversation) {
  auto found = runtime.sessions.journal->read([&](const journal::State& s) -> std::optional<Json> {
    for (const auto& c : s.contexts) {
      if (c.conversation == conversation) return c.dossier;
    }
    return std::nullopt;
  });
  return found ? *found : std::nullopt;
}

// A process that sleeps in a group of its own; killed with its group when dropped.
class Sleeper {
 public:
  Sleeper() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    if (posix_spawn(&pid_, "/bin/sleep", nullptr, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Sleeper() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::killpg(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The pid of a process group that existed and is gone now.
pid_t dead_group() {
  Sleeper sleeper;
  const pid_t pid = sleeper.pid();
  sleeper.stop();
  return pid;
}

// The dossier of a conversation retired from an earlier process of the agent.
journal::Dossier retired_dossier(const std::string& cwd, pid_t previous, std::vector<std::string> additional = {}) {
  journal::Dossier d;
  d.id = "session-7";
  d.process_id = static_cast<std::uint32_t>(previous);
  d.opened.cwd = cwd;
  d.opened.additional = additional;
  McpServer server;
  server.name = "files";
  server.command = "/usr/bin/env";
  server.env = {{"API_TOKEN", kMarker, std::nullopt}};
  d.opened.mcp_servers = {server};
  auto roots = directory_identities(cwd, additional);
  if (roots) d.roots = *roots;
  d.applied.mode = "plan";
  d.applied.options = {{"model", Json{{"value", "large"}}}};
  d.config.modes = Json{{"currentModeId", "plan"}};
  d.instance = "instance-old";
  d.adapter_version = "1.0.0";
  return d;
}

void put_dossier(AgentRuntime& runtime, const std::string& conversation, const journal::Dossier& d) {
  ASSERT_TRUE(store_context_dossier(runtime, conversation, d));
}

void expect_no_marker(const dorv::testing::LogCapture& logs) {
  for (const auto& line : logs.texts()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kMarker)));
}

// ---------------------------------------------------------------- loading and storing

TEST(AcpDossiers, LoadChecksTheBindingTheDowngradeAndTheDecoding) {
  dorv::testing::TempDir project("dossier-project");
  auto agent = initialized(TestAgent::conformance());
  auto runtime = runtime_for(agent, project.path().string(), "instance-a");
  journal::Dossier d = retired_dossier(project.path().string(), 1234);
  d.adapter_version = "1.4.0";
  put_dossier(*runtime, "conv", d);

  struct Case {
    const char* label;       // the running adapter's label
    bool explicit_open;
    std::string expected;    // "" = the dossier, "none" = no dossier, else the error
  };
  const std::string downgraded = adapter_downgraded_text("1.4.0", "1.3.9");
  EXPECT_EQ(downgraded,
            "acp_session_identity_changed: the adapter was downgraded from 1.4.0 to 1.3.9; reopen this conversation "
            "to start a new session");
  const std::vector<Case> cases = {
      {"dorv-conformance-agent 1.4.0", false, ""},
      {"dorv-conformance-agent 1.5.0", false, ""},
      {"dorv-conformance-agent", false, ""},  // no version: no check
      {"dorv-conformance-agent 1.3.9", false, downgraded},
  };
  for (const auto& c : cases) {
    runtime->sessions.adapter_label = c.label;
    auto loaded = load_context_dossier(*runtime, "conv", c.explicit_open);
    if (c.expected.empty()) {
      ASSERT_TRUE(loaded) << c.label << ": " << loaded.error();
      ASSERT_TRUE(*loaded) << c.label;
      EXPECT_EQ(**loaded, d);
    } else {
      ASSERT_FALSE(loaded) << c.label;
      EXPECT_EQ(loaded.error(), c.expected);
    }
  }
  // An explicit open forgets a downgraded dossier; the next read finds nothing.
  auto forgotten = load_context_dossier(*runtime, "conv", true);
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(*forgotten);
  EXPECT_FALSE(stored_dossier(*runtime, "conv"));

  // Another identity (the permission policy changed): the text without the flag, none with it.
  runtime->sessions.adapter_label = "dorv-conformance-agent 1.0.0";
  put_dossier(*runtime, "conv", d);
  put_dossier(*runtime, "other", d);
  runtime->config.permission = PermissionPolicy::Allow;
  auto changed = load_context_dossier(*runtime, "conv", false);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), journal::kBindingChangedError);
  auto dropped = load_context_dossier(*runtime, "conv", true);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);
  EXPECT_TRUE(stored_dossier(*runtime, "other"));  // other conversations untouched
  runtime->config.permission = PermissionPolicy::Deny;

  // An undecodable dossier is refused with or without the flag and stays stored.
  ASSERT_TRUE(runtime->sessions.journal->update([](journal::StateEdit& e) {
    for (const auto& c : e.contexts()) {
      if (c.conversation == "other") e.context(c).dossier.erase("roots");
    }
  }));
  for (bool flag : {false, true}) {
    auto bad = load_context_dossier(*runtime, "other", flag);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "acp_session_context_invalid: missing field `roots`");
  }
  EXPECT_TRUE(stored_dossier(*runtime, "other"));
  // Nothing stored, nothing found.
  auto nothing = load_context_dossier(*runtime, "never", false);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST(AcpDossiers, AStoreRefusesATextThatIsNotUtf8AndKeepsNoDossierOfProbeConversations) {
  dorv::testing::TempDir project("dossier-project");
  auto agent = initialized(TestAgent::conformance());
  auto runtime = runtime_for(agent, project.path().string(), "instance-a");
  journal::Dossier d = retired_dossier(project.path().string(), 1234);
  d.briefing = std::string("bad \xff byte");
  auto refused = store_context_dossier(*runtime, "conv", d);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("acp_session_context_encode: "));
  EXPECT_FALSE(stored_dossier(*runtime, "conv"));

  EXPECT_FALSE(conversation_keeps_dossier("request:42"));
  EXPECT_FALSE(conversation_keeps_dossier("dorv-edge:config-probe"));
  EXPECT_TRUE(conversation_keeps_dossier("dorv-edge:config-probe2"));
  // Opened explicitly, a probe conversation is published without a dossier.
  SessionOpenRequest request;
  request.cwd = project.path().string();
  for (const std::string conversation : {"request:42", "dorv-edge:config-probe"}) {
    auto bound = bind_conv(runtime, conversation, true, request);
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_FALSE(stored_dossier(*runtime, conversation));
  }
  // Without a process id there is nothing to record: the session is published blocked.
  runtime->process_id.reset();
  auto blocked = bind_conv(runtime, "named", true, request);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ((*blocked)->session()->block().text, kMissingAgentProcessId);
}

// ---------------------------------------------------------------- restore

TEST(AcpDossiers, AFreshOpenRecordsItsDossierAndARetiredSessionIsRestoredIntoTheNextProcess) {
  dorv::testing::TempDir project("dossier-project");
  dorv::testing::TempDir lib("dossier-lib");
  dorv::testing::LogCapture logs(kLogTargets);
  auto journal = std::make_shared<journal::Journal>(journal::State{});
  pid_t first_pid = 0;
  {
    auto first = initialized(TestAgent::conformance());
    first_pid = first.child().pid();
    auto runtime = runtime_for(first, project.path().string(), "instance-a", journal);
    SessionOpenRequest request;
    request.cwd = project.path().string();
    request.additional_directories = {lib.path().string()};
    request.mcp_servers = {Json{{"name", "files"},
                                {"command", "/usr/bin/env"},
                                {"args", Json::array()},
                                {"env", Json::array({Json{{"name", "API_TOKEN"}, {"value", kMarker}}})}}};
    request.instructions = "Be brief.";
    auto bound = bind_conv(runtime, "conv", true, request);
    ASSERT_TRUE(bound) << bound.error();
    auto session = (*bound)->session();
    // A setting applied later is recorded again, as its handler does.
    auto apply = [&](SessionSetting setting) {
      auto task = [&]() -> rt::Task<Status> {
        co_return co_await apply_session_settings(runtime, session->identity.session_id, setting);
      };
      ASSERT_TRUE(rt::block_on(task()));
      session->record_applied([&](Applied& a) { clone_config_value(a, setting); });
    };
    apply(SessionSetting::mode("plan"));
    apply(SessionSetting::option("model", Json{{"value", "large"}}));
    ASSERT_TRUE(rt::block_on(record_session_dossier(runtime, "conv", session)));

    auto stored = stored_dossier(*runtime, "conv");
    ASSERT_TRUE(stored);
    auto d = journal::read_dossier(*stored);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->id, session->identity.session_id);
    EXPECT_EQ(d->process_id, static_cast<std::uint32_t>(first_pid));
    EXPECT_EQ(d->opened.cwd, project.path().string());
    EXPECT_EQ(d->opened.additional, std::vector<std::string>{lib.path().string()});
    EXPECT_EQ(d->opened.mcp_servers.at(0).env.at(0).value, kMarker);
    EXPECT_EQ(d->roots, session->roots);
    EXPECT_EQ(d->applied.mode, "plan");
    EXPECT_EQ(d->applied.options.at("model"), (Json{{"value", "large"}}));
    EXPECT_EQ(d->briefing, "[Instructions from your owner]\nBe brief.");
    EXPECT_EQ(d->instance, "instance-a");
    EXPECT_EQ(d->adapter_version, "1.0.0");
    EXPECT_TRUE(d->config.config_options);
  }
  ASSERT_TRUE(testing::wait_group_vanished(first_pid));

  // The next process of the agent: a prompt restores the conversation from its dossier.
  auto second = initialized(TestAgent::conformance());
  auto runtime = runtime_for(second, project.path().string(), "instance-b", journal);
  auto bound = bind_conv(runtime, "conv", false);
  ASSERT_TRUE(bound) << bound.error();
  auto session = (*bound)->session();
  EXPECT_EQ(session->block().kind, SessionBlock::Kind::Fresh) << session->block().text;
  EXPECT_EQ(session->briefing, "[Instructions from your owner]\nBe brief.");

  auto records = second.wait_for_records(4);
  std::vector<std::string> methods = methods_of(records);
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "session/load", "session/set_mode",
                                               "session/set_config_option"}));
  const Json& load = records.at(1)["params"];
  EXPECT_EQ(load["sessionId"], session->identity.session_id);
  EXPECT_EQ(load["cwd"], project.path().string());
  EXPECT_EQ(load["additionalDirectories"], Json::array({lib.path().string()}));
  EXPECT_EQ(load["mcpServers"][0]["env"][0]["value"], kMarker);
  EXPECT_EQ(records.at(2)["params"]["modeId"], "plan");
  EXPECT_EQ(records.at(3)["params"]["configId"], "model");
  EXPECT_EQ(records.at(3)["params"]["value"], "large");

  // The dossier now names the process and instance that serve the conversation.
  auto refreshed = journal::read_dossier(*stored_dossier(*runtime, "conv"));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->process_id, static_cast<std::uint32_t>(second.child().pid()));
  EXPECT_EQ(refreshed->instance, "instance-b");
  EXPECT_EQ(runtime->sessions.sessions.size(), 1u);
  expect_no_marker(logs);
}

TEST(AcpDossiers, ASameInstanceDossierSkipsTheProcessCheck) {
  dorv::testing::TempDir project("dossier-project");
  auto agent = initialized(TestAgent::conformance());
  auto runtime = runtime_for(agent, project.path().string(), "instance-a");
  // Its process id names the running agent: only the same-instance rule lets it through.
  journal::Dossier d = retired_dossier(project.path().string(), agent.child().pid());
  d.instance = "instance-a";
  put_dossier(*runtime, "conv", d);
  auto bound = bind_conv(runtime, "conv", false);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ((*bound)->session()->block().kind, SessionBlock::Kind::Fresh) << (*bound)->session()->block().text;
}

TEST(AcpDossiers, EachRefusalOfARestoreHasItsTextAndSendsNothing) {
  dorv::testing::TempDir base("dossier-roots");
  auto agent = initialized(TestAgent::conformance());
  Sleeper live;
  ASSERT_GT(live.pid(), 0);
  const pid_t gone = dead_group();

  struct Case {
    std::string name;
    // Prepares the runtime (dossier stored) and returns the expected text (or its start).
    std::function<std::string(AgentRuntime&, const fs::path& dir)> prepare;
    bool prefix = false;
  };
  auto make_dir = [](const fs::path& p) {
    fs::create_directories(p);
    return p.string();
  };
  const std::vector<Case> cases = {
      {"directory made again",
       [&](AgentRuntime& r, const fs::path& dir) {
         std::string cwd = make_dir(dir / "project");
         put_dossier(r, "conv", retired_dossier(cwd, gone));
         // The old directory stays (moved aside) until the new one exists, so that the new
         // one cannot be given the old one's inode number.
         fs::rename(cwd, cwd + ".old");
         make_dir(cwd);
         fs::remove(cwd + ".old");
         return std::string(kRootChanged);
       }},
      {"link pointed elsewhere",
       [&](AgentRuntime& r, const fs::path& dir) {
         make_dir(dir / "a");
         make_dir(dir / "b");
         fs::create_directory_symlink(dir / "a", dir / "link");
         put_dossier(r, "conv", retired_dossier((dir / "link").string(), gone));
         fs::remove(dir / "link");
         fs::create_directory_symlink(dir / "b", dir / "link");
         return std::string(kRootChanged);
       }},
      {"additional directory removed",
       [&](AgentRuntime& r, const fs::path& dir) {
         std::string cwd = make_dir(dir / "project");
         std::string extra = make_dir(dir / "extra");
         put_dossier(r, "conv", retired_dossier(cwd, gone, {extra}));
         fs::remove(extra);
         return std::string("acp_session_identity_changed: cannot resolve directory: ");
       },
       true},
      {"previous group alive",
       [&](AgentRuntime& r, const fs::path& dir) {
         put_dossier(r, "conv", retired_dossier(make_dir(dir / "project"), live.pid()));
         return std::string(kPreviousProcessAlive);
       }},
      {"process id 0",
       [&](AgentRuntime& r, const fs::path& dir) {
         put_dossier(r, "conv", retired_dossier(make_dir(dir / "project"), 0));
         return std::string(kInvalidPriorProcessId);
       }},
      {"adapter downgraded",
       [&](AgentRuntime& r, const fs::path& dir) {
         auto d = retired_dossier(make_dir(dir / "project"), gone);
         d.adapter_version = "1.2.0";
         put_dossier(r, "conv", d);
         return adapter_downgraded_text("1.2.0", "1.0.0");
       }},
      {"identity changed",
       [&](AgentRuntime& r, const fs::path& dir) {
         put_dossier(r, "conv", retired_dossier(make_dir(dir / "project"), gone));
         r.config.permission = PermissionPolicy::Allow;
         return std::string(journal::kBindingChangedError);
       }},
      {"auth profile refuses the directory",
       [&](AgentRuntime& r, const fs::path& dir) {
         put_dossier(r, "conv", retired_dossier(make_dir(dir / "project"), gone));
         r.seams.profile_check = [](const AgentConfig&, const std::string&) {
           return std::optional<std::string>("auth_profile_conflict: project settings choose another account");
         };
         return std::string("auth_profile_conflict: project settings choose another account");
       }},
      {"native session id too long",
       [&](AgentRuntime& r, const fs::path& dir) {
         auto d = retired_dossier(make_dir(dir / "project"), gone);
         d.id = std::string(257, 's');
         put_dossier(r, "conv", d);
         return std::string(kInvalidNativeSessionId);
       }},
      {"agent without a process",
       [&](AgentRuntime& r, const fs::path& dir) {
         put_dossier(r, "conv", retired_dossier(make_dir(dir / "project"), gone));
         r.process_id.reset();
         return std::string(kMissingAgentProcessId);
       }},
      {"no dossier",
       [&](AgentRuntime&, const fs::path&) { return std::string(kContextLost); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const fs::path dir = base.path() / std::to_string(i);
    fs::create_directories(dir);
    auto runtime = runtime_for(agent, dir.string(), "instance-b");
    const std::string expected = c.prepare(*runtime, dir);
    auto other = retired_dossier(dir.string(), gone);
    put_dossier(*runtime, "other", other);
    const auto before = runtime->sessions.journal->read([](const journal::State& s) { return s; });

    auto bound = bind_conv(runtime, "conv", false);
    ASSERT_FALSE(bound) << c.name;
    if (c.prefix) {
      EXPECT_THAT(bound.error(), ::testing::StartsWith(expected)) << c.name;
    } else {
      EXPECT_EQ(bound.error(), expected) << c.name;
    }
    EXPECT_EQ(binding_count(*runtime), 0u) << c.name;
    // The journal is as it was: the refused conversation's dossier and the other one stay.
    EXPECT_EQ(runtime->sessions.journal->read([](const journal::State& s) { return s; }), before) << c.name;
  }
  std::vector<std::string> methods = methods_of(agent.records());
  EXPECT_EQ(count_of(methods, "session/load"), 0u);
  EXPECT_EQ(count_of(methods, "session/new"), 0u);
}

// An agent under an auth profile whose settings would override it: every way a conversation
// reaches a session (a fresh explicit open, a restore from its dossier, loading a released
// session again) is refused with the profile check's own text before anything reaches the
// agent, and the binding table, the session table and the journal stay as they were.
TEST(AcpDossiers, AConflictingAuthProfileRefusesEveryOpenAndRestoreAndTouchesNothing) {
  struct Case {
    const char* name;
    ProfileKind kind;
    std::function<void(const fs::path& profile)> spoil;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"claude", ProfileKind::Claude,
       [](const fs::path& profile) { std::ofstream(profile / "settings.json") << R"({"apiKeyHelper":null})"; },
       "auth_profile_conflict: remove apiKeyHelper from Claude settings"},
      {"codex", ProfileKind::Codex, [](const fs::path&) {}, "auth_profile_conflict: missing Codex profile settings"},
      {"kimi", ProfileKind::Kimi,
       [](const fs::path& profile) { std::ofstream(profile / "config.json") << "{}"; },
       "auth_profile_conflict: use config.toml for Kimi profiles"},
  };
  enum class Way { FreshOpen, RestoreFromDossier, LoadReleased };
  for (const Case& c : cases) {
    for (Way way : {Way::FreshOpen, Way::RestoreFromDossier, Way::LoadReleased}) {
      SCOPED_TRACE(::testing::Message() << c.name << " / way " << static_cast<int>(way));
      dorv::testing::TempDir base("dossier-profile");
      const fs::path project = base.path() / "project";
      const fs::path profile = base.path() / "profile";
      fs::create_directories(project);
      fs::create_directories(profile);
      c.spoil(profile);
      auto agent = TestAgent::fault(Json::array(), true);
      auto runtime = runtime_for(agent, project.string(), "instance-b");
      runtime->config.auth_profile_id = "work";
      runtime->config.auth_profile = AuthProfile{c.kind, std::nullopt, profile.string()};
      const journal::Dossier dossier = retired_dossier(project.string(), dead_group());
      put_dossier(*runtime, "other", dossier);
      const auto journal_before = runtime->sessions.journal->read([](const journal::State& s) { return s; });

      Status refused;
      switch (way) {
        case Way::FreshOpen: {
          SessionOpenRequest request;
          request.cwd = project.string();
          auto bound = bind_conv(runtime, "conv", true, request);
          if (!bound) refused = Err(bound.error());
          break;
        }
        case Way::RestoreFromDossier: {
          auto bound = bind_conv(runtime, "other", false);
          if (!bound) refused = Err(bound.error());
          break;
        }
        case Way::LoadReleased: {
          auto session = session_from_dossier(*runtime, dossier);
          ASSERT_TRUE(session) << session.error();
          auto task = [&]() -> rt::Task<Status> { co_return co_await open_session(runtime, *session); };
          refused = rt::block_on(task());
          // The session stays blocked with the refusal, so no later prompt reaches the agent.
          ASSERT_FALSE(refused);
          EXPECT_EQ(refused.error(), restore_failed_text(c.refusal));
          EXPECT_EQ((*session)->block(), (SessionBlock{SessionBlock::Kind::Blocked, refused.error()}));
          break;
        }
      }
      ASSERT_FALSE(refused);
      if (way != Way::LoadReleased) {
        EXPECT_EQ(refused.error(), c.refusal);
      }
      EXPECT_TRUE(agent.lines().empty()) << "nothing may reach the agent";
      EXPECT_FALSE(agent.connection().is_closed());
      EXPECT_EQ(binding_count(*runtime), 0u);
      EXPECT_EQ(runtime->sessions.sessions.size(), 0u);
      EXPECT_EQ(runtime->sessions.journal->read([](const journal::State& s) { return s; }), journal_before);
    }
  }
}

TEST(AcpDossiers, AnExplicitOpenForgetsAStaleDossierAndOpensFresh) {
  dorv::testing::TempDir project("dossier-project");
  auto agent = initialized(TestAgent::conformance());
  auto runtime = runtime_for(agent, project.path().string(), "instance-b");
  auto d = retired_dossier(project.path().string(), dead_group());
  d.adapter_version = "3.0.0";
  put_dossier(*runtime, "conv", d);
  SessionOpenRequest request;
  request.cwd = project.path().string();
  auto bound = bind_conv(runtime, "conv", true, request);
  ASSERT_TRUE(bound) << bound.error();
  auto stored = journal::read_dossier(*stored_dossier(*runtime, "conv"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, (*bound)->session()->identity.session_id);
  EXPECT_EQ(stored->adapter_version, "1.0.0");
  std::vector<std::string> methods = methods_of(agent.wait_for_records(2));
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "session/new"}));
}

TEST(AcpDossiers, AnAgentWithoutSessionLoadKeepsTheConversationBlocked) {
  dorv::testing::TempDir project("dossier-project");
  auto agent = TestAgent::fault(Json::array(), true);
  dorv::testing::LogCapture logs(kLogTargets);
  auto runtime = runtime_for(agent, project.path().string(), "instance-b");
  runtime->sessions.supports_load = false;
  put_dossier(*runtime, "conv", retired_dossier(project.path().string(), dead_group()));
  auto bound = bind_conv(runtime, "conv", false);
  ASSERT_TRUE(bound) << bound.error();  // published, blocked
  auto session = (*bound)->session();
  const std::string text = restore_failed_text(kNoSessionLoad);
  EXPECT_EQ(session->block(), (SessionBlock{SessionBlock::Kind::Blocked, text}));
  // Every later use answers the same text.
  auto task = [&]() -> rt::Task<Status> { co_return co_await open_session(runtime, session); };
  auto again = rt::block_on(task());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), text);
  EXPECT_THAT(logs.texts(), ::testing::Contains("acp: restoration retained in blocked state: " + text));
  expect_no_marker(logs);
  for (const auto& line : agent.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("session/load")));
}

TEST(AcpDossiers, APreviousProcessInspectionIsBoundedByThreeSecondsOnTheAgentsClock) {
  dorv::testing::TempDir project("dossier-project");
  auto agent = initialized(TestAgent::conformance());
  auto clock = std::make_shared<ManualAcpClock>();
  auto runtime = runtime_for(agent, project.path().string(), "instance-b", nullptr, clock);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  runtime->seams.previous_group_scan = [released](std::uint32_t) -> Result<bool> {
    released.wait();
    return false;
  };
  put_dossier(*runtime, "conv", retired_dossier(project.path().string(), 4242));
  const auto start = clock->now();
  // A test that ends early passes every limit until the bind has ended, instead of waiting on
  // a clock that nothing moves.
  std::future<BindResult> bound;
  const testing::FinishOnExit<BindResult> finish(testing::pass_every_limit(clock), {&bound});
  bound = std::async(std::launch::async, [&] { return bind_conv(runtime, "conv", false); });
  // Declared after `bound`: a test that ends early lets the scan go before it waits for the bind.
  struct LetGo {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~LetGo() { now(); }
  } let_go{*release};
  ASSERT_TRUE(testing::wait_until([&] { return clock->has_sleeper_due(start + std::chrono::seconds(3)); }))
      << "the inspection does not wait 3 s on the agent's clock";
  // Nothing else waits for less: moving to just before the limit wakes nobody.
  EXPECT_EQ(clock->advance(std::chrono::milliseconds(2999)), 0u);
  EXPECT_EQ(bound.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  auto result = bound.get();
  let_go.now();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kPreviousInspectionTimedOut);

  // A failed inspection is its own text.
  runtime->seams.previous_group_scan = [](std::uint32_t) -> Result<bool> {
    return Err(std::string("ACP cleanup invalid process stat"));
  };
  auto failed = bind_conv(runtime, "conv", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ACP cleanup invalid process stat");
}

// The agent answers "session/load" only after 61 s on the agent's clock: the load has ended at
// 60 s with its time-out, annotated with the agent's last words, and the late answer is ignored.
TEST(AcpDossiers, ASessionLoadAnsweredAfterSixtyOneSecondsHasTimedOut) {
  dorv::testing::TempDir project("dossier-project");
  auto agent = TestAgent::fault(Json::array({Json{{"replies", {{"session/load", {{"hang", true}}}}}}}));
  auto clock = std::make_shared<ManualAcpClock>();
  auto runtime = runtime_for(agent, project.path().string(), "instance-b", nullptr, clock);
  runtime->detail->set("model overloaded", std::nullopt);
  auto session = session_from_dossier(*runtime, retired_dossier(project.path().string(), dead_group()));
  ASSERT_TRUE(session) << session.error();

  const AcpClock::time_point start = clock->now();
  auto loading = std::async(std::launch::async, [&] {
    auto task = [&]() -> rt::Task<Status> { co_return co_await open_session(runtime, *session); };
    return rt::block_on(task());
  });
  std::optional<std::int64_t> load_id;
  auto answer_the_load = [&] {
    (void)::dorv::testing::eventually([&] {
      for (const auto& line : agent.lines()) {
        Json request = Json::parse(line);
        if (request.value("method", "") == "session/load") load_id = request["id"].get<std::int64_t>();
      }
      return load_id.has_value();
    });
    ASSERT_TRUE(load_id) << "session/load never reached the agent";
    ASSERT_TRUE(testing::fault_do(agent.connection(),
                                  Json::array({Json{{"line", {{"jsonrpc", "2.0"}, {"id", *load_id}, {"result", Json::object()}}}}})));
  };
  // Whatever happens below, the load ends before the test does: every limit on the agent's
  // clock passes (the agent answers nothing else).
  struct Ended {
    ManualAcpClock& clock;
    std::future<Status>& loading;
    ~Ended() {
      (void)::dorv::testing::eventually([&] {
        if (!loading.valid() || loading.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return true;
        clock.advance(std::chrono::hours(1));
        return false;
      });
    }
  } ended{*clock, loading};

  ASSERT_TRUE(::dorv::testing::eventually([&] { return clock->has_sleeper_due(start + std::chrono::seconds(60)); })) << "the load does not wait for 60 s on the agent's clock";
  // Nothing else waits for less: moving to a second before the limit wakes nobody.
  EXPECT_EQ(clock->advance(std::chrono::seconds(59)), 0u);
  EXPECT_EQ(loading.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock->advance(std::chrono::seconds(2));
  ASSERT_EQ(loading.wait_for(testing::kHangBound), std::future_status::ready);
  answer_the_load();  // 61 s after the request: too late
  Status loaded = loading.get();
  ASSERT_FALSE(loaded);
  const std::string text = restore_failed_text("session/load timed out \u2014 the agent said: model overloaded");
  EXPECT_EQ(loaded.error(), text);
  EXPECT_EQ((*session)->block(), (SessionBlock{SessionBlock::Kind::Blocked, text}));
  // The late answer finds nobody waiting; the channel stays open.
  auto after = testing::request(agent.connection(), "fault/do",
                                Json{{"actions", Json::array({Json{{"line", {{"jsonrpc", "2.0"}, {"id", "$id"}, {"result", 1}}}}})}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(agent.connection().is_closed());
}

TEST(AcpDossiers, AnInterruptedRestorationStaysBlockedUntilAnExplicitReopen) {
  dorv::testing::TempDir project("dossier-project");
  auto agent = initialized(TestAgent::conformance(Json{{"methods", {{"session/load", {{"hang", true}}}}}}));
  auto runtime = runtime_for(agent, project.path().string(), "instance-b");
  auto session = session_from_dossier(*runtime, retired_dossier(project.path().string(), dead_group()));
  ASSERT_TRUE(session);

  // The load is under way when its caller goes away.
  auto stop = std::make_shared<rt::AsyncEvent>();
  auto race = [&]() -> rt::Task<int> {
    auto stopped = stop->wait();
    auto opened = open_session(runtime, *session);
    auto first = co_await (std::move(stopped) || std::move(opened));
    co_return static_cast<int>(first.index());
  };
  auto raced = boost::asio::co_spawn(boost::asio::make_strand(rt::io()), race(), boost::asio::use_future);
  agent.wait_for_records(2);  // initialize, session/load
  stop->set();
  EXPECT_EQ(raced.get(), 0);
  EXPECT_EQ((*session)->block(), (SessionBlock{SessionBlock::Kind::Blocked, std::string(kRestorationIncomplete)}));
  auto task = [&]() -> rt::Task<Status> { co_return co_await open_session(runtime, *session); };
  auto again = rt::block_on(task());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kRestorationIncomplete);

  // Closed and opened explicitly, the conversation starts a new session.
  ASSERT_TRUE(close_conv(runtime, "conv"));
  SessionOpenRequest request;
  request.cwd = project.path().string();
  auto bound = bind_conv(runtime, "conv", true, request);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ((*bound)->session()->block().kind, SessionBlock::Kind::Fresh);
  std::vector<std::string> methods = methods_of(agent.wait_for_records(3));
  EXPECT_EQ(count_of(methods, "session/load"), 1u);
  EXPECT_EQ(count_of(methods, "session/new"), 1u);
}

// ---------------------------------------------------------------- close

TEST(AcpDossiers, CloseForgetsLocallyEvenWhenTheAgentNeverAnswers) {
  dorv::testing::TempDir project("dossier-project");
  auto agent = initialized(TestAgent::conformance(Json{{"methods", {{"session/close", {{"hang", true}}}}}}));
  auto clock = std::make_shared<ManualAcpClock>();
  auto runtime = runtime_for(agent, project.path().string(), "instance-a", nullptr, clock);
  SessionOpenRequest request;
  request.cwd = project.path().string();
  auto bound = bind_conv(runtime, "conv", true, request);
  ASSERT_TRUE(bound) << bound.error();
  ASSERT_TRUE(stored_dossier(*runtime, "conv"));
  const std::string session_id = (*bound)->session()->identity.session_id;

  std::future<Result<bool>> closing;
  const testing::FinishOnExit<Result<bool>> finish(testing::pass_every_limit(clock), {&closing});
  closing = std::async(std::launch::async, [&] { return close_conv(runtime, "conv"); });
  ASSERT_TRUE(testing::wait_until([&] { return clock->sleepers() > 0; })) << "the close does not wait on the agent's clock";
  // Forgotten before the agent was asked.
  EXPECT_FALSE(stored_dossier(*runtime, "conv"));
  EXPECT_EQ(binding_count(*runtime), 0u);
  EXPECT_FALSE(runtime->sessions.sessions.lookup_session_config(session_id));
  clock->advance(std::chrono::seconds(30));
  auto closed = testing::result_within(closing);
  ASSERT_TRUE(closed && !*closed) << "the close did not end at the limit, or did not fail";
  EXPECT_EQ(closed->error(), kSessionCloseTimedOut);
  auto records = agent.wait_for_records(3);
  EXPECT_EQ(records.at(2)["method"], "session/close");
  EXPECT_EQ(records.at(2)["params"], (Json{{"sessionId", session_id}}));

  // The same record closed again sends nothing; the conversation is unknown now.
  auto twice = rt::block_on(close_session(runtime, (*bound)->session()));
  EXPECT_TRUE(twice);
  auto unknown = close_conv(runtime, "conv");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(count_of(methods_of(agent.records()), "session/close"), 1u);
}

TEST(AcpDossiers, ACloseDuringAnOpenSettlesEveryWaiterAndClosesTheNewSession) {
  dorv::testing::TempDir project("dossier-project");
  testing::AnswerGate gate;  // the agent answers session/new once the close is done
  auto agent = initialized(TestAgent::conformance(Json{{"methods", {{"session/new", {{"until_file", gate.path()}}}}}}));
  auto runtime = runtime_for(agent, project.path().string(), "instance-a");
  SessionOpenRequest request;
  request.cwd = project.path().string();
  std::future<BindResult> first;
  std::future<BindResult> second;
  const testing::AnswerGate::OpenOnExit open_at_end{gate};
  first = std::async(std::launch::async, [&] { return bind_conv(runtime, "conv", true, request); });
  ASSERT_TRUE(testing::wait_until([&] { return binding_count(*runtime) > 0; }));
  second = std::async(std::launch::async, [&] { return bind_conv(runtime, "conv", true, request); });
  // The second waiter shares the first one's binding: the table, the opening task and its
  // guard, and the two waiters hold it.
  ASSERT_TRUE(testing::wait_until([&] { return binding_use_count(*runtime, "conv") >= 5; }));
  auto closed = close_conv(runtime, "conv");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(*closed);
  gate.open();
  for (auto* waiter : {&first, &second}) {
    auto result = waiter->get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kClosedWhileOpening);
  }
  // The session the agent opened meanwhile is closed again and no dossier is kept.
  auto records = agent.wait_for_records(3);
  std::vector<std::string> methods = methods_of(records);
  EXPECT_EQ(count_of(methods, "session/new"), 1u);
  EXPECT_EQ(count_of(methods, "session/close"), 1u);
  EXPECT_FALSE(stored_dossier(*runtime, "conv"));
  EXPECT_EQ(runtime->sessions.sessions.size(), 0u);
}

TEST(AcpDossiers, CloseWithoutAgentWorkAndWithAFailingJournal) {
  dorv::testing::TempDir project("dossier-project");
  auto agent = initialized(TestAgent::conformance());
  auto runtime = runtime_for(agent, project.path().string(), "instance-a");
  // Never opened: the journal's answer.
  put_dossier(*runtime, "stored", retired_dossier(project.path().string(), 5));
  auto stored = close_conv(runtime, "stored");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
  EXPECT_FALSE(stored_dossier(*runtime, "stored"));

  // An agent without session/close: forgotten locally, logged at debug level.
  log::logger("dorv_edge_core::acp::agent::sessions")->set_level(spdlog::level::debug);
  dorv::testing::LogCapture logs({"dorv_edge_core::acp::agent::sessions"});
  runtime->sessions.supports_close = false;
  SessionOpenRequest request;
  request.cwd = project.path().string();
  auto bound = bind_conv(runtime, "conv", true, request);
  ASSERT_TRUE(bound) << bound.error();
  auto closed = close_conv(runtime, "conv");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
  const std::string id = (*bound)->session()->identity.session_id;
  EXPECT_THAT(logs.texts(), ::testing::Contains("acp: 'agent-1' has no session/close \u2014 forgot " + id + " locally"));
  EXPECT_EQ(count_of(methods_of(agent.records()), "session/close"), 0u);

  // A journal that cannot persist fails the close before anything changes.
  dorv::testing::TempDir root("dossier-journal");
  auto opened = journal::journal_open(root.path() / "profile");
  ASSERT_TRUE(opened) << opened.error();
  runtime->sessions.journal = *opened;
  auto again = bind_conv(runtime, "conv", true, request);
  ASSERT_TRUE(again) << again.error();
  fs::create_directory(root.path() / "profile" / "state.tmp");
  std::ofstream(root.path() / "profile" / "state.tmp" / "keep") << "x";
  auto failed = close_conv(runtime, "conv");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("acp_journal_failed: "));
  EXPECT_EQ(binding_count(*runtime), 1u);
  EXPECT_EQ((*again)->session()->block().kind, SessionBlock::Kind::Fresh);
}

}  // namespace
}  // namespace dorv::edge::acp
