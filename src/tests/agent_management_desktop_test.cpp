// The agent-management, session and configuration actions as the service sees them from the
// desktop: the link started by the front end's ws_connect command (the desktop host, the
// application's data folder), the service stand-in sending each action over a real websocket on
// loopback, and, for the catalog and the install's pin, the package-registry stand-in (HTTPS on
// loopback with its own CA) in place of the public ACP registry and npm's registry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/catalog/builtin_agents.hpp"
#include "dorv/edge/acp/catalog/endpoints.hpp"
#include "dorv/edge/acp/catalog/testing/package_registries.hpp"
#include "dorv/edge/acp/catalog/testing/scoped_catalog_network.hpp"
#include "desktop_link_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSource = ::dorv::build_tree::source_dir();
constexpr std::string_view kRegistryPath = "/acp/registry/v1/latest/registry.json";

// Joins the built-in catalog's ids in catalog order with ", " and no leading separator. Rows a, b,
// c give "a, b, c", and an empty catalog gives "". The unknown-catalog error lists the ids this
// way, so the expected text is built from the same rows.
std::string all_catalog_ids() {
  std::string ids;
  for (const auto& row : edge::acp::builtin_agents()) ids += (ids.empty() ? "" : ", ") + std::string(row.id);
  return ids;
}

// Adds reply-ordering helpers and an expected-error builder to the desktop link fixture. The
// catalog tests reuse it through CatalogOnTheDesktop.
class AgentManagementOnTheDesktop : public dorv::testing::DesktopLinkTest {
 protected:
  AgentManagementOnTheDesktop() : DesktopLinkTest("dorv-agent-management") {}

  // Where in the received frames the reply to `id` came.
  std::size_t position_of(const std::string& id) {
    // Works on a snapshot of the frames received so far. Frames that are not JSON objects are
    // skipped. Frames without a request_id read as "", so they never match a real id.
    auto texts = service_->received_texts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto value = parse_json(texts[i]);
      if (value && value->is_object() && value->value("request_id", "") == id) return i;
    }
    // Not found yields the frame count, one past the last index. A missing reply therefore sorts
    // after every reply that came.
    return texts.size();
  }
  // Whether the device has replied to `id` so far.
  bool answered(const std::string& id) {
    // A position below the count means the reply is among the received frames.
    const std::size_t received = service_->received_texts().size();
    return position_of(id) < received;
  }

  // The device's reply must equal this text exactly, so the members written here must match its
  // reply. error_code is added only when a code is given, because refusals by the host carry none.
  static std::string error(std::string_view action, const std::string& id, const std::string& message,
                           std::optional<std::string> code = std::nullopt) {
    Json reply = {{"action", action}, {"request_id", id}, {"error", message}};
    if (code) reply["error_code"] = *code;
    return to_compact(reply);
  }
};

// Each case pins which check wins when several fields are wrong, and that only a fully valid
// request reaches the host's refusal. For example, acp_enable with the string "true" and an agent
// gets the enabled error. With enabled false and no agent it gets the agent error. With both valid
// it gets kManage.
TEST_F(AgentManagementOnTheDesktop, EveryActionAnswersItsFieldErrorsThenItsRefusal) {
  // No network for the catalog's registry here: a loopback port where nothing listens.
  edge::acp::CatalogNetwork closed;
  // Port 9 on loopback refuses at once, so catalog lookups made by any case fail fast instead of
  // reaching a real registry. The network is installed before connect(), so the link starts with
  // it in place.
  closed.acp_registry_base = "https://127.0.0.1:9";
  edge::acp::testing::ScopedCatalogNetwork network{closed};
  connect();

  // Both ids are dereferenced, so each must have an exclusion reason. The install error appends
  // that reason after an em dash.
  const std::string gemini = std::string(*edge::acp::excluded_agent_reason("gemini"));
  const std::string minion = std::string(*edge::acp::excluded_agent_reason("minion-code"));
  struct Case {
    Json request;
    std::string action;
    std::string message;
    std::optional<std::string> code;
  };
  // Builds a request from its members plus "type". send_request returns the id it sent with, so
  // request_id is left out here.
  auto r = [](std::string type, Json members = Json::object()) {
    members["type"] = std::move(type);
    return members;
  };
  // The refusal text shared by acp_enable, acp_edit and acp_uninstall. acp_update, acp_install and
  // acp_profile each have their own wording.
  const std::string kManage = "this host cannot manage ACP agents";
  // Some cases show where the field checks stop. A cwd of "   " or a null permission passes the
  // checks and reaches the host. "Claude" is unknown because "claude" is the catalog id.
  // acp_session_open with both cwd and instructions wrong reports cwd. Replies to acp_session_open
  // come back as action "acp_session".
  const Case cases[] = {
      // acp_enable: "enabled" first, then the agent, then the host.
      {r("acp_enable", {{"agent", "coder"}, {"enabled", "true"}}), "acp_enable", "enabled must be true or false", "acp_enabled_missing"},
      {r("acp_enable", {{"agent", "coder"}, {"enabled", 1}}), "acp_enable", "enabled must be true or false", "acp_enabled_missing"},
      {r("acp_enable", {{"enabled", 1}}), "acp_enable", "enabled must be true or false", "acp_enabled_missing"},
      {r("acp_enable", {{"enabled", false}}), "acp_enable", "no agent id in the request", "acp_agent_missing"},
      {r("acp_enable", {{"agent", "coder"}, {"enabled", true}}), "acp_enable", kManage, std::nullopt},
      // acp_edit: every setting before the agent.
      {r("acp_edit", {{"agent", "coder"}}), "acp_edit", "nothing to change: name cwd, parallelism, permission or auth_profile_id", "acp_edit_empty"},
      {r("acp_edit", {{"cwd", "relative"}}), "acp_edit", "cwd must be an absolute path, got 'relative'", "acp_cwd_invalid"},
      {r("acp_edit", {{"agent", "coder"}, {"parallelism", 0}}), "acp_edit", "parallelism must be between 1 and 32, got 0", "acp_parallelism_invalid"},
      {r("acp_edit", {{"agent", "coder"}, {"parallelism", 33}}), "acp_edit", "parallelism must be between 1 and 32, got 33", "acp_parallelism_invalid"},
      {r("acp_edit", {{"agent", "coder"}, {"parallelism", -1}}), "acp_edit", "parallelism must be a whole number", "acp_parallelism_invalid"},
      {r("acp_edit", {{"agent", "coder"}, {"auth_profile_id", "-x"}}), "acp_edit", "invalid auth_profile_id", "auth_profile_invalid"},
      {r("acp_edit", {{"agent", "coder"}, {"permission", "Deny"}}), "acp_edit", "permission must be deny, ask, allow or null (deny)", "acp_permission_invalid"},
      {r("acp_edit", {{"parallelism", 4}}), "acp_edit", "no agent id in the request", "acp_agent_missing"},
      {r("acp_edit", {{"agent", "coder"}, {"cwd", "   "}}), "acp_edit", kManage, std::nullopt},
      {r("acp_edit", {{"agent", "coder"}, {"parallelism", 1}, {"permission", nullptr}}), "acp_edit", kManage, std::nullopt},
      // acp_update and acp_uninstall.
      {r("acp_update"), "acp_update", "no agent id in the request", "acp_agent_missing"},
      {r("acp_update", {{"agent", "coder"}}), "acp_update", "this host cannot update ACP agents", std::nullopt},
      {r("acp_uninstall", {{"agent", 3}}), "acp_uninstall", "no agent id in the request", "acp_agent_missing"},
      {r("acp_uninstall", {{"agent", "coder"}}), "acp_uninstall", kManage, std::nullopt},
      // acp_install: the catalog id first, then instance, profile, cwd, parallelism.
      {r("acp_install"), "acp_install", "no catalog_id in the request", "acp_catalog_missing"},
      {r("acp_install", {{"catalog_id", "Claude"}}), "acp_install", "'Claude' is not in this node's catalog (" + all_catalog_ids() + ")", "acp_catalog_unknown"},
      {r("acp_install", {{"catalog_id", "nope"}, {"cwd", 5}}), "acp_install", "'nope' is not in this node's catalog (" + all_catalog_ids() + ")", "acp_catalog_unknown"},
      {r("acp_install", {{"catalog_id", "minion-code"}}), "acp_install", "'minion-code' is no longer in this node's catalog — " + minion, "acp_catalog_unknown"},
      {r("acp_install", {{"catalog_id", "gemini"}}), "acp_install", "'gemini' is no longer in this node's catalog — " + gemini, "acp_catalog_unknown"},
      {r("acp_install", {{"catalog_id", "kimi"}, {"instance_id", 7}}), "acp_install", "invalid instance_id", "acp_instance_invalid"},
      {r("acp_install", {{"catalog_id", "kimi"}, {"instance_id", "-k"}}), "acp_install", "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit", "acp_instance_invalid"},
      {r("acp_install", {{"catalog_id", "kimi"}, {"auth_profile_id", 1}}), "acp_install", "invalid auth_profile_id", "auth_profile_invalid"},
      {r("acp_install", {{"catalog_id", "kimi"}, {"parallelism", 33}}), "acp_install", "parallelism must be between 1 and 32, got 33", "acp_parallelism_invalid"},
      // A command row has nothing to pin: the host refuses at once.
      {r("acp_install", {{"catalog_id", "kimi"}, {"instance_id", "second"}}), "acp_install", "this host cannot install ACP agents", std::nullopt},
      // acp_profile: a strict reader, then the host.
      {r("acp_profile"), "acp_profile", "invalid profile request", "auth_profile_invalid"},
      {r("acp_profile", {{"request", {{"operation", "lsit"}}}}), "acp_profile", "invalid profile request", "auth_profile_invalid"},
      {r("acp_profile", {{"request", {{"operation", "remove"}}}}), "acp_profile", "invalid profile request", "auth_profile_invalid"},
      {r("acp_profile", {{"request", {{"operation", "remove"}, {"id", "w"}, {"name", "n"}}}}), "acp_profile", "invalid profile request", "auth_profile_invalid"},
      {r("acp_profile", {{"request", {{"operation", "add"}, {"provider", "gemini"}}}}), "acp_profile", "invalid profile request", "auth_profile_invalid"},
      {r("acp_profile", {{"request", {{"operation", "list"}}}}), "acp_profile", "this host cannot manage ACP profiles", std::nullopt},
      // Sessions and configuration: their field checks, then no agent runs.
      {r("acp_session_open", {{"agent", "coder"}}), "acp_session", "no conversation id in the request", "acp_conversation_missing"},
      {r("acp_session_open", {{"agent", "coder"}, {"conversation_id", "c"}, {"cwd", 5}, {"instructions", 7}}), "acp_session", "cwd must be a path", "acp_config_invalid"},
      {r("acp_session_open", {{"agent", "coder"}, {"conversation_id", "c"}, {"additional_directories", Json::array({"/tmp", 1})}}), "acp_session", "additional_directories must be paths", "acp_config_invalid"},
      {r("acp_session_open", {{"agent", "coder"}, {"conversation_id", "c"}, {"instructions", 7}}), "acp_session", "instructions must be text", "acp_config_invalid"},
      {r("acp_session_open", {{"agent", "coder"}, {"conversation_id", "c"}, {"purpose", " "}}), "acp_session", "no such ACP agent running: coder", std::nullopt},
      {r("acp_session_close", {{"conversation_id", "c"}}), "acp_session_closed", "no agent id in the request", "acp_agent_missing"},
      {r("acp_session_close", {{"agent", "coder"}, {"conversation_id", "c"}}), "acp_session_closed", "no such ACP agent running: coder", std::nullopt},
      {r("acp_config_get", {{"agent", "coder"}, {"conversation_id", "c"}}), "acp_config", "no such ACP agent running: coder", std::nullopt},
      {r("acp_config_set", {{"agent", "coder"}, {"conversation_id", "c"}}), "acp_config", "neither config_id nor mode_id in the request", "acp_config_invalid"},
      {r("acp_config_set", {{"agent", "coder"}, {"conversation_id", "c"}, {"config_id", "model"}, {"value", 3}}), "acp_config", "no usable value for config option 'model'", "acp_config_invalid"},
      {r("acp_config_set", {{"agent", "coder"}, {"conversation_id", "c"}, {"mode_id", "plan"}}), "acp_config", "no such ACP agent running: coder", std::nullopt},
      {r("acp_config_options"), "acp_config_options", "no agent id in the request", "acp_agent_missing"},
      {r("acp_config_options", {{"agent", "coder"}}), "acp_config_options", "no such ACP agent running: coder", std::nullopt},
  };
  // Each case waits for its own reply before the next is sent, so every reply is matched to its
  // request's id. The request is printed when the reply differs.
  for (const auto& c : cases) {
    const std::string id = service_->send_request(c.request);
    EXPECT_EQ(reply_to(id), error(c.action, id, c.message, c.code)) << c.request;
  }

  // The list answers empty, with or without a request id.
  const std::string listed = service_->send_request(r("acp_list"));
  // acp_list carries its request_id back, with an empty agents array on this host.
  EXPECT_EQ(reply_to(listed), R"({"action":"acp_list","agents":[],"request_id":")" + listed + R"("})");
  // Sent without a request_id and with an extra member that is ignored. The reply is still sent,
  // just without request_id, unlike the error replies.
  service_->send({r("acp_list", {{"agent", "ignored"}})});
  EXPECT_TRUE(service_->wait_for_text([](const std::string& t) { return t == R"({"action":"acp_list","agents":[]})"; }, 30s));

  // Without a text request id nothing answers, whatever else is wrong.
  for (const char* type : {"acp_enable", "acp_edit", "acp_install", "acp_profile", "acp_session_open", "acp_config_set"}) {
    // A numeric request_id plus several wrong fields. If any of these were answered, a reply would
    // carry "request_id":5.
    service_->send({Json{{"type", type}, {"request_id", 5}, {"enabled", "x"}, {"catalog_id", "Claude"}}});
  }
  // Waiting for the reply to a last request with a text id gives the earlier frames time to be
  // handled before the received texts are searched.
  const std::string last = service_->send_request(r("acp_update", {{"agent", "last"}}));
  reply_to(last);
  const auto texts = service_->received_texts();
  for (const auto& text : texts) EXPECT_EQ(text.find(R"("request_id":5)"), std::string::npos) << text;

  // Nothing of it left a trace in the data folder.
  EXPECT_FALSE(fs::exists(data_.path() / "acp-turns"));
}

class CatalogOnTheDesktop : public AgentManagementOnTheDesktop {
 protected:
  // Three entries. claude-acp supplies the description and icon shown on the catalog's "claude"
  // row. kimi has a description but no icon. openhands is not used, because its catalog row names
  // no registry entry.
  void serve_registry() {
    registries_.put(kRegistryPath, R"({"agents":[
      {"id":"claude-acp","name":"Claude","version":"0.9.0","description":"Claude through ACP","icon":"https://example.invalid/claude.svg"},
      {"id":"kimi","name":"Kimi","description":"Kimi in ACP mode"},
      {"id":"openhands","name":"OpenHands","description":"never shown: its row names no registry entry","icon":"x"}]})");
  }
  // Serves documents placed with put(), counts fetches per path, and gives the CatalogNetwork and
  // URLs that point at itself.
  edge::acp::testing::PackageRegistries registries_{kSource};
};

TEST_F(CatalogOnTheDesktop, WithTheRegistryUpEntriesCarryDescriptionsAndIcons) {
  serve_registry();
  edge::acp::testing::ScopedCatalogNetwork network{registries_.network()};
  connect();
  Json reply = Json::parse(ask_text(Json{{"type", "acp_catalog"}}));
  // Stops the test before the loop below can index past the reply's rows.
  ASSERT_EQ(reply["agents"].size(), 28u);
  std::size_t i = 0;
  // Entries come in the built-in catalog's order, and none is installed.
  for (const auto& row : edge::acp::builtin_agents()) {
    const Json& entry = reply["agents"][i++];
    EXPECT_EQ(entry["id"], row.id);
    EXPECT_EQ(entry["installed"], false);
  }
  // Gives the compact text of the entry with that id, or "" when absent. A missing row then fails
  // the comparison below instead of throwing.
  auto entry = [&](std::string_view id) {
    for (const auto& e : reply["agents"])
      if (e["id"] == id) return to_compact(e);
    return std::string();
  };
  // Catalog fields come first, then the registry's description and icon, then installed. The
  // registry's version does not appear.
  EXPECT_EQ(entry("claude"),
            R"({"id":"claude","name":"Claude Code","install":"npx","command":"npx","args":["-y","@agentclientprotocol/claude-agent-acp"],"docs":"https://github.com/agentclientprotocol/claude-agent-acp","note":"","package":"@agentclientprotocol/claude-agent-acp","description":"Claude through ACP","icon":"https://example.invalid/claude.svg","installed":false})");
  // A manual install has no package member. Without a registry icon, the icon member is omitted.
  EXPECT_EQ(entry("kimi"),
            R"({"id":"kimi","name":"Kimi Code CLI","install":"manual","command":"kimi","args":["acp"],"docs":"https://github.com/MoonshotAI/kimi-code","note":"","description":"Kimi in ACP mode","installed":false})");
  // The registry's openhands entry is ignored: docs come from the built-in row's homepage, and
  // there is no description.
  EXPECT_EQ(entry("openhands"),
            R"({"id":"openhands","name":"OpenHands","install":"uvx","command":"uvx","args":["openhands","acp"],"docs":")" +
                std::string(edge::acp::builtin_agent_by_id("openhands")->homepage) + R"(","note":"","package":"openhands","installed":false})");
  // codex has no registry entry, so it gets no description.
  EXPECT_EQ(entry("codex").find("description"), std::string::npos);
  // One fetch of the registry document serves the whole catalog answer.
  EXPECT_EQ(registries_.count(kRegistryPath), 1);
}

TEST_F(CatalogOnTheDesktop, WithTheRegistryDownEntriesComeWithoutThemWithinTheConnectLimit) {
  edge::acp::CatalogNetwork down = registries_.network();
  down.acp_registry_base = "https://127.0.0.1:9/acp";  // nothing listens there
  // A limit far above what a loaded machine needs for the answer: reaching it would mean the
  // refusal was waited out.
  down.connect_timeout = std::chrono::seconds(60);
  edge::acp::testing::ScopedCatalogNetwork network{down};
  connect();
  // Timed from after connect(), so only the catalog answer is measured.
  const auto started = std::chrono::steady_clock::now();
  Json reply = Json::parse(ask_text(Json{{"type", "acp_catalog"}}));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, down.connect_timeout) << "a refused connection is answered at once, never after the limit";
  ASSERT_EQ(reply["agents"].size(), 28u);
  // With the fetch failed, no entry gains registry fields.
  for (const auto& e : reply["agents"]) {
    EXPECT_FALSE(e.contains("description")) << e;
    EXPECT_FALSE(e.contains("icon")) << e;
  }
}

// The registry holds the catalog's and the install's lookup until the test lets it go: the other
// actions must be answered meanwhile, whatever the time that takes.
TEST_F(CatalogOnTheDesktop, AHangingRegistryNeverHoldsUpOtherActions) {
  serve_registry();
  // The npm "latest" document the qwen-code install pins its version from.
  registries_.put("/npm/@qwen-code/qwen-code/latest", R"({"version":"0.9.0"})");
  dorv::testing::ScopedEnv npm_registry{"NPM_CONFIG_REGISTRY", registries_.url("/npm/")};
  const std::string held_path = "/stall-head" + std::string(kRegistryPath);
  edge::acp::testing::ScopedCatalogNetwork network{registries_.network("/stall-head/acp")};
  connect();

  // Both are sent before the test confirms the lookup is held. The eventually() then waits for the
  // fetch to arrive.
  const std::string catalog = service_->send_request(Json{{"type", "acp_catalog"}});
  const std::string install = service_->send_request(Json{{"type", "acp_install"}, {"catalog_id", "qwen-code"}});
  ASSERT_TRUE(dorv::testing::eventually([&] { return registries_.count(held_path) >= 1; }))
      << "the catalog never asked the registry";

  const std::string list = service_->send_request(Json{{"type", "acp_list"}});
  // Unknown agent and conversation, yet the turn state answers idle without touching the registry.
  const std::string state = service_->send_request(Json{{"type", "acp_turn_state"}, {"agent", "a"}, {"conversation_id", "c"}});
  EXPECT_EQ(reply_to(list), R"({"action":"acp_list","agents":[],"request_id":")" + list + R"("})");
  EXPECT_NE(reply_to(state).find(R"("state":"idle")"), std::string::npos);
  // The registry still holds its lookup: nothing that waits for it can have been answered.
  EXPECT_FALSE(answered(catalog)) << "the catalog was answered while the registry held its lookup";
  EXPECT_FALSE(answered(install)) << "the install was answered while the registry held its lookup";

  registries_.release_stalls();  // the held connection closes without an answer
  // Waits until the catalog reply arrives. Its position is then compared with the replies answered
  // during the hold.
  Json catalog_reply = Json::parse(reply_to(catalog));
  EXPECT_LT(position_of(list), position_of(catalog)) << "the list waited for the registry";
  EXPECT_LT(position_of(state), position_of(catalog)) << "the turn state waited for the registry";
  ASSERT_EQ(catalog_reply["agents"].size(), 28u);
  // The held fetch ended without an answer, so rows lack registry fields.
  EXPECT_FALSE(catalog_reply["agents"][0].contains("description"));

  // The install pinned through npm's registry (the ACP registry failing silently) and was then
  // refused by the desktop host. npm starts as a program: on a loaded machine that takes a while.
  EXPECT_EQ(service_->reply_to(install, edge::acp::testing::PackageRegistries::kHangBound).value_or("(no reply)"),
            error("acp_install", install, "this host cannot install ACP agents"));
  EXPECT_EQ(registries_.count("/npm/@qwen-code/qwen-code/latest"), 1);
  // A count of 1 shows that the catalog and the install shared the single held fetch instead of
  // each asking.
  EXPECT_EQ(registries_.count(held_path), 1) << "the lookups did not share the registry's one fetch";
}

}  // namespace
}  // namespace dorv::app
