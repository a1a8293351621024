// The management actions of a host that succeeds: a scripted host (the desktop refuses all of
// them) answers installs, settings, updates, removals and profile operations, and the link's real
// handlers write those answers into the replies the service reads over a real websocket.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/catalog/endpoints.hpp"
#include "dorv/edge/acp/catalog/testing/scoped_catalog_network.hpp"
#include "dorv/edge/acp/testing/agent_host.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/testing/service_stand_in.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::ws {
namespace {

using acp::testing::AgentTestHost;

// Answers every management operation from a script and records what it was asked.
class ScriptedHost : public AgentTestHost {
 public:
  ScriptedHost(std::filesystem::path source, std::filesystem::path data)
      : AgentTestHost(std::move(source), std::move(data)) {}

  // The answer to an operation from now on (an error as {"error": text}). The link's thread reads
  // the script: a test's next answer is written under the same lock.
  void script(const std::string& operation, Json answer) {
    // The link's thread calls answer() while the test thread scripts, so both take this lock. A
    // new script for an operation replaces the old one and holds for every later call of that
    // operation.
    std::lock_guard lock(mutex_);
    answers_[operation] = std::move(answer);
  }
  // Returns a copy taken under the lock, so the test can inspect it while the link's thread may
  // still be appending.
  std::vector<Json> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Fixed to "kimi" and "pi". The catalog test expects exactly these two entries to be marked
  // installed.
  std::vector<std::string> installed_agents() override { return {"kimi", "pi"}; }
  // The record passed here is the one the link prepared, so asked() shows what the link built from
  // the request and the catalog entry.
  Result<Json> install_agent(const Json& record) override { return answer("install", record); }
  // Each override wraps its arguments under named members, so a recorded call reads e.g.
  // {"enable":{"agent":"coder","enabled":false}}.
  Result<Json> enable_agent(std::string_view agent, bool enabled) override {
    return answer("enable", Json{{"agent", agent}, {"enabled", enabled}});
  }
  Result<Json> edit_agent(std::string_view agent, const Json& changes) override {
    return answer("edit", Json{{"agent", agent}, {"changes", changes}});
  }
  Result<Json> update_agent(std::string_view agent) override { return answer("update", Json{{"agent", agent}}); }
  Result<Json> uninstall_agent(std::string_view agent) override { return answer("uninstall", Json{{"agent", agent}}); }
  // The profile operation is recorded exactly as the link handed it over, e.g.
  // {"profile":{"operation":"list"}}.
  Result<Json> manage_agent_profiles(const Json& operation) override { return answer("profile", operation); }

 private:
  // Records the call, then chooses a result from the script. An object with "throw" raises
  // std::runtime_error, which exercises the link's catch path. An object with "error" becomes an
  // Err carrying that text. Anything else is returned as a success unchanged, including a bare
  // false or null. "throw" is checked before "error".
  Result<Json> answer(const std::string& operation, Json arguments) {
    // Copied out inside the block so the lock is released before the answer is returned or thrown.
    Json scripted;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(Json{{operation, arguments}});
      // An operation that was never scripted answers null, and null is returned as a success.
      scripted = answers_.value(operation, Json());
    }
    if (scripted.is_object() && scripted.contains("throw")) throw std::runtime_error(scripted["throw"].get<std::string>());
    if (scripted.is_object() && scripted.contains("error")) return Err(scripted["error"].get<std::string>());
    return scripted;
  }
  // mutable so the const asked() can lock it.
  mutable std::mutex mutex_;
  Json answers_ = Json::object();  // operation name -> answer
  // Call order is kept, so back() is the latest call. Each entry is a one-member object
  // {operation: arguments}.
  std::vector<Json> asked_;
};

class ManagementWithAHostThatSucceeds : public ::testing::Test {
 protected:
  // The host must exist before ws_connect, which takes the host's link context. The socket must be
  // open before any test asks.
  void SetUp() override {
    host_ = std::make_shared<ScriptedHost>(::dorv::build_tree::source_dir(), data_.path());
    service_.emplace(::dorv::build_tree::source_dir());
    ws_connect(host_->link_context(), service_->url(), "token");
    ASSERT_TRUE(service_->wait_open());
  }
  // Runs before the members are destroyed, so the link stops before the host and service it uses
  // go away.
  void TearDown() override { ws_disconnect(); }

  // The reply with its request id written as "ID" (checked here), so that an expectation never
  // depends on when its own id is computed.
  std::string ask(const Json& request) {
    // A missing reply is recorded as a failure and turned into "", so the exact comparison that
    // follows fails visibly instead of crashing.
    auto answered = service_->ask(request);
    EXPECT_TRUE(answered);
    std::string reply = answered.value_or("");
    const std::string key = R"("request_id":")" + service_->last_request_id() + R"(")";
    if (auto at = reply.find(key); at != std::string::npos) reply.replace(at, key.size(), R"("request_id":"ID")");
    return reply;
  }
  // The placeholder the expected strings use in place of the real request id.
  static std::string id() { return "ID"; }

  // Declared before host_ so it is constructed first and destroyed last. The host's data directory
  // therefore outlives the host.
  dorv::testing::TempDir data_{"dorv-scripted-host"};
  std::shared_ptr<ScriptedHost> host_;
  // Optional so the service can be built in SetUp, right before the link connects to its URL.
  std::optional<testing::StandInService> service_;
};

// Installing catalog entry "kimi" as instance "second" gives the reply agent the instance id, the
// catalog name with " (second)" appended, command "kimi" with args ["acp"], permission "deny", and
// the requested profile and parallelism.
TEST_F(ManagementWithAHostThatSucceeds, InstallsAnswerTheAgentTheOutcomeAndWhetherItStarts) {
  struct Case {
    const char* outcome;
    bool starting;
  };
  // The request stays the same and only the scripted outcome changes. "starting" therefore follows
  // the outcome alone: true for added, enabled and updated, false for already_on.
  for (const Case c : {Case{"added", true}, Case{"enabled", true}, Case{"already_on", false}, Case{"updated", true}}) {
    host_->script("install", Json{{"outcome", c.outcome}});
    std::string reply = ask(Json{{"type", "acp_install"}, {"catalog_id", "kimi"}, {"instance_id", "second"},
                                 {"auth_profile_id", "work"}, {"parallelism", 3}});
    EXPECT_EQ(reply, R"({"action":"acp_install","request_id":")" + id() +
                         R"x(","agent":{"id":"second","name":"Kimi Code CLI (second)","command":"kimi","args":["acp"],"permission":"deny","auth_profile_id":"work","parallelism":3},"outcome":")x" +
                         c.outcome + R"(","starting":)" + (c.starting ? "true" : "false") + "}");
  }
  // What the host was handed: the record the preparation built (enabled, deny, pinned nothing).
  Json record = host_->asked().back()["install"];
  // back() is the fourth install in the loop. The record carries the instance id rather than the
  // catalog id.
  EXPECT_EQ(record["id"], "second");
  EXPECT_EQ(record["enabled"], true);
  EXPECT_EQ(record["permission"], "deny");

  // Without the optional members the agent has no parallelism key and a null profile.
  host_->script("install", Json{{"outcome", "added"}});
  // With no instance_id, the catalog id "goose" serves as both id and name. With no parallelism
  // the key is absent, and with no auth_profile_id it is null.
  EXPECT_EQ(ask(Json{{"type", "acp_install"}, {"catalog_id", "goose"}}),
            R"({"action":"acp_install","request_id":")" + id() +
                R"(","agent":{"id":"goose","name":"goose","command":"goose","args":["acp"],"permission":"deny","auth_profile_id":null},"outcome":"added","starting":true})");

  // A host answer without an outcome, a host refusal, and a host that throws.
  host_->script("install", Json{{"done", true}});
  // A success without "outcome" becomes an error reply that has no error_code.
  EXPECT_EQ(ask(Json{{"type", "acp_install"}, {"catalog_id", "goose"}}),
            R"({"action":"acp_install","request_id":")" + id() + R"(","error":"the host gave no install outcome"})");
  host_->script("install", Json{{"error", "acp_install_conflict: goose is already configured"}});
  // A host refusal keeps its text, and the text before the first colon becomes error_code, here
  // "acp_install_conflict".
  EXPECT_EQ(ask(Json{{"type", "acp_install"}, {"catalog_id", "goose"}}),
            R"({"action":"acp_install","request_id":")" + id() +
                R"(","error":"acp_install_conflict: goose is already configured","error_code":"acp_install_conflict"})");
  // A thrown exception is reported as "install task failed: " plus its message, with no
  // error_code.
  host_->script("install", Json{{"throw", "disk gone"}});
  EXPECT_EQ(ask(Json{{"type", "acp_install"}, {"catalog_id", "goose"}}),
            R"({"action":"acp_install","request_id":")" + id() + R"(","error":"install task failed: disk gone"})");
}

// The registry is named before the link and its threads start: changing the environment while
// other threads read it (a child being started copies it) is a race.
class ManagementWithAClosedRegistry : public ManagementWithAHostThatSucceeds {
 protected:
  // As a member of the derived fixture, this is constructed before SetUp runs ws_connect, so the
  // variable is set before the link starts.
  dorv::testing::ScopedEnv npm_registry_{"NPM_CONFIG_REGISTRY", "https://127.0.0.1:9/npm/"};
};

// The registry base points at a loopback port the class treats as closed. The install still
// succeeds: the agent is configured unpinned and the reply gains a warning member.
TEST_F(ManagementWithAClosedRegistry, AFailedPinStillInstallsWithItsWarning) {
  acp::CatalogNetwork closed;
  closed.acp_registry_base = "https://127.0.0.1:9";
  // Replaces the catalog network only for the scope of this test.
  acp::testing::ScopedCatalogNetwork network{closed};
  host_->script("install", Json{{"outcome", "added"}});
  Json reply = Json::parse(ask(Json{{"type", "acp_install"}, {"catalog_id", "qwen-code"}}));
  EXPECT_EQ(reply["outcome"], "added");
  // The package name has no "@version" suffix, so nothing was pinned.
  EXPECT_EQ(reply["agent"]["args"], Json::array({"-y", "@qwen-code/qwen-code", "--acp"})) << "configured unpinned";
  const std::string warning = reply.value("warning", "");
  // Only the prefix and suffix are checked. The reason inside the parentheses is not compared.
  EXPECT_TRUE(warning.starts_with("could not reach the registry to pin '@qwen-code/qwen-code' (")) << warning;
  EXPECT_TRUE(warning.ends_with(") — configured unpinned, so a restart may pick up a newer adapter")) << warning;
  std::vector<std::string> order;
  for (const auto& [key, value] : reply.items()) order.push_back(key);
  // Member order is part of the reply: warning comes last, after starting.
  EXPECT_EQ(order, (std::vector<std::string>{"action", "request_id", "agent", "outcome", "starting", "warning"}));
}

// The replies are built from the host's answer plus the request's agent. Failures carry the same
// error shapes as installs, except that a thrown task names its action.
TEST_F(ManagementWithAHostThatSucceeds, SettingsUpdatesAndRemovalsAnswerWhatTheHostDid) {
  host_->script("enable", Json::object());
  // The host answers with an empty object, and the reply echoes the agent and the enabled flag
  // from the request.
  EXPECT_EQ(ask(Json{{"type", "acp_enable"}, {"agent", "coder"}, {"enabled", false}}),
            R"({"action":"acp_enable","request_id":")" + id() + R"(","agent":"coder","enabled":false})");

  // The reply's settings come from the host's answer, not the request: cwd is "/srv" although " "
  // was sent. The host's " Reject " is reported as "deny". A field the host omits, here
  // auth_profile_id, is reported as null.
  host_->script("edit", Json{{"cwd", "/srv"}, {"parallelism", 4}, {"permission", " Reject "}});
  EXPECT_EQ(ask(Json{{"type", "acp_edit"}, {"agent", "coder"}, {"cwd", " "}, {"permission", nullptr}, {"parallelism", 4}}),
            R"({"action":"acp_edit","request_id":")" + id() +
                R"(","agent":"coder","cwd":"/srv","parallelism":4,"auth_profile_id":null,"permission":"deny"})");
  // Before reaching the host, a blank cwd became null, an explicit null permission stayed null,
  // and parallelism passed through.
  EXPECT_EQ(host_->asked().back(), Json::parse(R"({"edit":{"agent":"coder","changes":{"cwd":null,"parallelism":4,"permission":null}}})"));
  host_->script("edit", Json{{"auth_profile_id", "work"}});
  // An answer with only auth_profile_id reports null cwd and parallelism, while the missing
  // permission is reported as "deny".
  EXPECT_EQ(ask(Json{{"type", "acp_edit"}, {"agent", "coder"}, {"auth_profile_id", "work"}}),
            R"({"action":"acp_edit","request_id":")" + id() +
                R"(","agent":"coder","cwd":null,"parallelism":null,"auth_profile_id":"work","permission":"deny"})");
  host_->script("edit", Json{{"permission", "whenever"}});
  // An unrecognised permission from the host is reported as null.
  EXPECT_EQ(Json::parse(ask(Json{{"type", "acp_edit"}, {"agent", "coder"}, {"permission", "ask"}}))["permission"], nullptr);

  // With a "previous" version the outcome is "updated" and previous is echoed. Without one (next
  // case) the outcome is "current".
  host_->script("update", Json{{"version", "1.11.0"}, {"previous", "1.9.9"}});
  EXPECT_EQ(ask(Json{{"type", "acp_update"}, {"agent", "coder"}}),
            R"({"action":"acp_update","request_id":")" + id() +
                R"(","agent":"coder","outcome":"updated","version":"1.11.0","previous":"1.9.9"})");
  host_->script("update", Json{{"version", "1.11.0"}});
  EXPECT_EQ(ask(Json{{"type", "acp_update"}, {"agent", "coder"}}),
            R"({"action":"acp_update","request_id":")" + id() + R"(","agent":"coder","outcome":"current","version":"1.11.0"})");

  host_->script("uninstall", Json{{"removed", true}});
  EXPECT_EQ(ask(Json{{"type", "acp_uninstall"}, {"agent", "coder"}}),
            R"({"action":"acp_uninstall","request_id":")" + id() + R"(","agent":"coder","removed":true})");
  // A bare false answer, not an object, is reported as removed:false.
  host_->script("uninstall", false);
  EXPECT_EQ(ask(Json{{"type", "acp_uninstall"}, {"agent", "coder"}}),
            R"({"action":"acp_uninstall","request_id":")" + id() + R"(","agent":"coder","removed":false})");

  // A failed blocking task names its action; its code is the text before the colon.
  host_->script("enable", Json{{"throw", "boom"}});
  // Unlike an install, a thrown enable gets an error_code: the text before the colon, "acp_enable
  // task failed".
  EXPECT_EQ(ask(Json{{"type", "acp_enable"}, {"agent", "coder"}, {"enabled", true}}),
            R"({"action":"acp_enable","request_id":")" + id() +
                R"(","error":"acp_enable task failed: boom","error_code":"acp_enable task failed"})");
  host_->script("uninstall", Json{{"error", "auth_profile_conflict: profile in use"}});
  EXPECT_EQ(ask(Json{{"type", "acp_uninstall"}, {"agent", "coder"}}),
            R"({"action":"acp_uninstall","request_id":")" + id() +
                R"(","error":"auth_profile_conflict: profile in use","error_code":"auth_profile_conflict"})");
}

// A profile answer keeps the host's object first and appends action and request_id, the reverse of
// the other actions.
TEST_F(ManagementWithAHostThatSucceeds, ProfileAnswersComeFirstThenActionAndRequestId) {
  host_->script("profile", Json::parse(R"({"profiles":[{"id":"w","name":"Work","provider":"claude","region":"eu","agents":["coder"]}]})"));
  EXPECT_EQ(ask(Json{{"type", "acp_profile"}, {"request", {{"operation", "list"}}}}),
            R"({"profiles":[{"id":"w","name":"Work","provider":"claude","region":"eu","agents":["coder"]}],"action":"acp_profile","request_id":")" +
                id() + R"("})");
  // The host receives the request's "request" member unchanged.
  EXPECT_EQ(host_->asked().back(), Json::parse(R"({"profile":{"operation":"list"}})"));

  // Nested objects, nulls and arrays in the host's answer pass through unchanged.
  host_->script("profile", Json::parse(
      R"({"status":{"state":"authenticated","email":"a@b.c","organization":null,"plan":"pro","limits":[{"id":"five_hour","label":"5-hour","state":"ok"}],"observed_at_ms":7,"limits_source":"probe"}})"));
  EXPECT_EQ(ask(Json{{"type", "acp_profile"}, {"request", {{"operation", "check"}, {"id", "w"}}}}),
            R"({"status":{"state":"authenticated","email":"a@b.c","organization":null,"plan":"pro","limits":[{"id":"five_hour","label":"5-hour","state":"ok"}],"observed_at_ms":7,"limits_source":"probe"},"action":"acp_profile","request_id":")" +
                id() + R"("})");

  host_->script("profile", Json::parse(R"({"instructions":{"profile_id":"w","provider":"kimi","shell":"posix","command":"kimi login"}})"));
  EXPECT_EQ(ask(Json{{"type", "acp_profile"}, {"request", {{"operation", "login_instructions"}, {"id", "w"}}}}),
            R"({"instructions":{"profile_id":"w","provider":"kimi","shell":"posix","command":"kimi login"},"action":"acp_profile","request_id":")" +
                id() + R"("})");

  // A plain {"removed":true} also counts as a profile answer.
  host_->script("profile", Json{{"removed", true}});
  EXPECT_EQ(ask(Json{{"type", "acp_profile"}, {"request", {{"operation", "remove"}, {"id", "w"}}}}),
            R"({"removed":true,"action":"acp_profile","request_id":")" + id() + R"("})");

  // A refusal replaces the answer with action, request_id, error and an error_code taken from the
  // text before the colon.
  host_->script("profile", Json{{"error", "auth_profile_conflict: w is bound to coder"}});
  EXPECT_EQ(ask(Json{{"type", "acp_profile"}, {"request", {{"operation", "remove"}, {"id", "w"}}}}),
            R"({"action":"acp_profile","request_id":")" + id() +
                R"(","error":"auth_profile_conflict: w is bound to coder","error_code":"auth_profile_conflict"})");
  // The thrown message ("secret detail") is not echoed. The reply gives a fixed text and no
  // error_code.
  host_->script("profile", Json{{"throw", "secret detail"}});
  EXPECT_EQ(ask(Json{{"type", "acp_profile"}, {"request", {{"operation", "list"}}}}),
            R"({"action":"acp_profile","request_id":")" + id() + R"(","error":"profile operation failed"})");
  // "profiles" given as a string instead of a list is not accepted as an answer.
  host_->script("profile", Json{{"profiles", "none"}});
  EXPECT_EQ(ask(Json{{"type", "acp_profile"}, {"request", {{"operation", "list"}}}}),
            R"({"action":"acp_profile","request_id":")" + id() + R"(","error":"the host gave no profile answer"})");

  // A malformed operation never reaches the host.
  const std::size_t before = host_->asked().size();
  // This "add" operation is rejected by the link with code auth_profile_invalid. The unchanged
  // asked() size shows the host was not called.
  EXPECT_EQ(ask(Json{{"type", "acp_profile"}, {"request", {{"operation", "add"}, {"provider", "gemini"}}}}),
            R"({"action":"acp_profile","request_id":")" + id() +
                R"(","error":"invalid profile request","error_code":"auth_profile_invalid"})");
  EXPECT_EQ(host_->asked().size(), before);
}

// Even with the registry closed, the catalog lists entries, and those named by installed_agents()
// carry installed:true. Here that is exactly "kimi" then "pi".
TEST_F(ManagementWithAHostThatSucceeds, TheCatalogMarksWhatTheHostInstalled) {
  acp::CatalogNetwork closed;
  closed.acp_registry_base = "https://127.0.0.1:9";
  acp::testing::ScopedCatalogNetwork network{closed};
  Json reply = Json::parse(ask(Json{{"type", "acp_catalog"}}));
  std::vector<std::string> installed;
  for (const auto& entry : reply["agents"])
    if (entry["installed"] == true) installed.push_back(entry["id"].get<std::string>());
  EXPECT_EQ(installed, (std::vector<std::string>{"kimi", "pi"}));
}

}  // namespace
}  // namespace dorv::edge::ws
