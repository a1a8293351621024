// Pinning a catalog agent's adapter: the release comes from the ACP registry before the package
// registries (real npm names its configured registry), only plain release numbers are pinned,
// every failure becomes the warning, command rows are never pinned, and the host is called last.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/catalog/package_versions.hpp"
#include "dorv/edge/acp/catalog/pin.hpp"
#include "dorv/edge/acp/catalog/testing/package_registries.hpp"
#include "dorv/edge/ws/testing/quiet_host.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::acp {
namespace {

using Args = std::vector<std::string>;

// The path on the fake registries where the ACP registry's agent list is looked up. SetUp stores
// the list there.
constexpr std::string_view kRegistryFile = "/acp/registry/v1/latest/registry.json";

// A host that records what it was asked to install and answers as told.
class RecordingHost final : public ws::testing::QuietLinkHost {
 public:
  // Records each install request in call order and returns whatever answer currently holds, so
  // tests steer the outcome by assigning to answer.
  Result<Json> install_agent(const Json& record) override {
    records.push_back(record);
    return answer;
  }
  std::vector<Json> records;
  // The default "added" answer becomes InstallOutcomeKind::Added.
  Result<Json> answer = Json{{"outcome", "added"}};
};

// Builds the exact warning text expected when pinning fails. The package is left unpinned, and the
// reason names the particular failure.
std::string warning_for(std::string_view package, std::string_view reason) {
  return "could not reach the registry to pin '" + std::string(package) + "' (" + std::string(reason) +
         ") — configured unpinned, so a restart may pick up a newer adapter";
}

// Points npm's registry variable and the Python index variable at the fake registries. This way
// every version lookup made during a test reaches only those files, and the tests can count each
// request.
class AcpPin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ACP registry knows Claude at 0.7.1, Codex at a tag, Qwen without a version; it has no
    // entry for OpenCode.
    registries.put(kRegistryFile, R"({"agents":[
      {"id":"claude-acp","name":"Claude Code","version":"0.7.1"},
      {"id":"codex-acp","name":"Codex","version":"v1.4.2"},
      {"id":"qwen-code","name":"Qwen Code"}]})");
  }

  // Sets only the catalog id, instance and host. Pinning and the other request fields keep their
  // defaults, so pinning is on, and the recorded permission is "deny".
  Result<InstallOutcome> install(const std::string& catalog_id, std::optional<std::string> instance = std::nullopt) {
    InstallRequest request;
    request.catalog_id = catalog_id;
    request.instance_id = std::move(instance);
    request.host = host;
    return pin_agent_adapter(request);
  }

  // Members are built in declaration order, so the registries exist before the network and the two
  // variables that use its address.
  testing::PackageRegistries registries{::dorv::build_tree::source_dir()};
  testing::ScopedCatalogNetwork network{registries.network()};
  dorv::testing::ScopedEnv npm_registry{"NPM_CONFIG_REGISTRY", registries.url("/npm/")};
  dorv::testing::ScopedEnv uv_index{"UV_INDEX_URL", registries.url("/pypi/simple/")};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
};

TEST_F(AcpPin, RegistryVersionIsUsedWithoutAskingNpm) {
  auto outcome = install("claude");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->agent.command, "npx");
  EXPECT_EQ(outcome->agent.args, (Args{"-y", "@agentclientprotocol/claude-agent-acp@0.7.1"}));
  EXPECT_FALSE(outcome->agent.warning);
  EXPECT_EQ(outcome->kind, InstallOutcomeKind::Added);
  // The count of requests to npm's latest endpoint shows that npm was never asked once the ACP
  // registry gave a release.
  EXPECT_EQ(registries.count("/npm/@agentclientprotocol/claude-agent-acp/latest"), 0);

  // What the host received: the record with its defaults, in field order.
  ASSERT_EQ(host->records.size(), 1u);
  // The record must match field for field and in order, including the defaults: timeouts of 30,
  // 900, 14400 and 10 seconds, enabled, and no warning.
  EXPECT_EQ(to_compact(host->records[0]),
            R"({"id":"claude","name":"Claude Code","command":"npx","args":["-y","@agentclientprotocol/claude-agent-acp@0.7.1"],)"
            R"("auth_profile_id":null,"cwd":null,"permission":"deny","parallelism":null,"environment":{},)"
            R"("first_secs":30,"idle_secs":900,"hard_secs":14400,"cancel_grace_secs":10,"enabled":true,"warning":null})");
}

// The ACP registry's "v1.4.2" is refused for its leading "v". The refusal becomes the warning with
// no fallback to npm.
TEST_F(AcpPin, RefusedRegistryVersionDoesNotAskNpm) {
  auto outcome = install("codex");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->agent.args, (Args{"-y", "@agentclientprotocol/codex-acp"}));
  EXPECT_EQ(outcome->agent.warning,
            warning_for("@agentclientprotocol/codex-acp",
                        "the registry served 'v1.4.2' as a version, which this build will not pin: only a plain "
                        "release number lands after a package name"));
  EXPECT_EQ(registries.count("/npm/@agentclientprotocol/codex-acp/latest"), 0);
}

// Qwen's registry entry has no version, so npm is asked. A prerelease is pinned as served, and of
// two "version" keys the later one wins. A number, a nested dist.version, a malformed release,
// trailing text after the JSON, or a 404 each leave the package unpinned with its own reason.
TEST_F(AcpPin, NpmAnswersThroughTheConfiguredRegistry) {
  struct Case {
    std::string answer;  // empty: no answer file (404)
    Args args;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {R"({"name":"@qwen-code/qwen-code","version":"1.2.3-beta.1"})", {"-y", "@qwen-code/qwen-code@1.2.3-beta.1", "--acp"}, {}},
      {R"({"version":"2.0.0+build.5","version":"2.0.1"})", {"-y", "@qwen-code/qwen-code@2.0.1", "--acp"}, {}},
      {R"({"name":"x"})", {"-y", "@qwen-code/qwen-code", "--acp"}, "the registry answer carried no version"},
      {R"({"version":3})", {"-y", "@qwen-code/qwen-code", "--acp"}, "the registry answer carried no version"},
      {R"({"dist":{"version":"1.0.0"}})", {"-y", "@qwen-code/qwen-code", "--acp"}, "the registry answer carried no version"},
      {R"({"version":"1..2"})", {"-y", "@qwen-code/qwen-code", "--acp"},
       "the registry served '1..2' as a version, which this build will not pin: only a plain release number lands "
       "after a package name"},
      {R"({"version":"1.2."})", {"-y", "@qwen-code/qwen-code", "--acp"},
       "the registry served '1.2.' as a version, which this build will not pin: only a plain release number lands "
       "after a package name"},
      {R"({"version":"^1.2.0"})", {"-y", "@qwen-code/qwen-code", "--acp"},
       "the registry served '^1.2.0' as a version, which this build will not pin: only a plain release number lands "
       "after a package name"},
      {R"({"version":"1.0.0"} trailing)", {"-y", "@qwen-code/qwen-code", "--acp"},
       "decode registry answer: trailing characters at line 1 column 21"},
      {"", {"-y", "@qwen-code/qwen-code", "--acp"}, "registry answered 404"},
  };
  // Each install asks npm exactly once, including on a 404, so the expected count rises by one per
  // case.
  int asked = 0;
  for (const auto& c : cases) {
    if (c.answer.empty()) {
      // With the file removed, the fake registry answers 404.
      registries.remove("/npm/@qwen-code/qwen-code/latest");
    } else {
      registries.put("/npm/@qwen-code/qwen-code/latest", c.answer);
    }
    auto outcome = install("qwen-code");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->agent.args, c.args) << c.answer;
    EXPECT_EQ(outcome->agent.warning, c.reason ? std::optional(warning_for("@qwen-code/qwen-code", *c.reason)) : std::nullopt)
        << c.answer;
    EXPECT_EQ(registries.count("/npm/@qwen-code/qwen-code/latest"), ++asked) << c.answer;
  }
}

// The index base comes from UV_INDEX_URL with its "/simple/" dropped, then "/pypi/<name>/json" is
// added. The version is read only from info.version. An info that is a string, an array or null,
// or a top-level version, gives no version. Of two "info" keys, the later null one wins.
TEST_F(AcpPin, PythonIndexAnswers) {
  // OpenHands has no registry entry: the index is asked directly, under UV_INDEX_URL's base.
  struct Case {
    std::string answer;
    Args args;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {R"({"info":{"name":"openhands","version":"1.4.0"},"releases":{}})", {"openhands@1.4.0", "acp"}, {}},
      {R"({"info":"1.4.0"})", {"openhands", "acp"}, "the registry answer carried no version"},
      {R"({"info":[{"version":"1.4.0"}]})", {"openhands", "acp"}, "the registry answer carried no version"},
      {R"({"version":"1.4.0"})", {"openhands", "acp"}, "the registry answer carried no version"},
      {R"({"info":{"version":"1.4.0"},"info":null})", {"openhands", "acp"}, "the registry answer carried no version"},
  };
  for (const auto& c : cases) {
    registries.put("/pypi/pypi/openhands/json", c.answer);
    auto outcome = install("openhands");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->agent.command, "uvx");
    EXPECT_EQ(outcome->agent.args, c.args) << c.answer;
    EXPECT_EQ(outcome->agent.warning, c.reason ? std::optional(warning_for("openhands", *c.reason)) : std::nullopt)
        << c.answer;
  }
}

TEST_F(AcpPin, CommandRowsAreNeverPinned) {
  auto outcome = install("cursor");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->agent.command, "cursor-agent");
  EXPECT_EQ(outcome->agent.args, Args{"acp"});
  EXPECT_FALSE(outcome->agent.warning);
  // A command row makes no request at all.
  EXPECT_EQ(registries.total(), 0);  // not even the ACP registry
}

// The instance id replaces the agent's id, and it is added in parentheses to the catalog name.
TEST_F(AcpPin, InstanceIdNamesTheAgent) {
  auto outcome = install("claude", "work-2");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->agent.id, "work-2");
  EXPECT_EQ(outcome->agent.name, "Claude Code (work-2)");
}

// Catalog ids are case-sensitive, and an unknown id fails before the host is called. The host's
// "already_on" maps to AlreadyOn, while an unrecognised outcome such as "replaced" becomes an
// error. A host error is passed through unchanged.
TEST_F(AcpPin, UnknownRowAndHostAnswers) {
  auto unknown = install("Claude");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no agent 'Claude' in the catalog");
  EXPECT_TRUE(host->records.empty());

  host->answer = Json{{"outcome", "already_on"}};
  EXPECT_EQ(install("claude")->kind, InstallOutcomeKind::AlreadyOn);
  host->answer = Json{{"outcome", "replaced"}};
  EXPECT_EQ(install("claude").error(), "the host gave no install outcome");
  host->answer = Err("this host cannot install ACP agents");
  EXPECT_EQ(install("claude").error(), "this host cannot install ACP agents");
}

// With pinning off, no registry is asked and the adapter stays bare. The request's permission,
// cwd, parallelism and profile id pass straight into the record.
TEST_F(AcpPin, PinningCanBeSwitchedOff) {
  InstallRequest request;
  request.catalog_id = "claude";
  request.pin = false;
  request.permission = PermissionPolicy::Ask;
  request.cwd = "/work/project";
  request.parallelism = 3;
  request.auth_profile_id = "team";
  request.host = host;
  auto outcome = pin_agent_adapter(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->agent.args, (Args{"-y", "@agentclientprotocol/claude-agent-acp"}));
  EXPECT_EQ(registries.total(), 0);
  const Json& sent = host->records.at(0);
  EXPECT_EQ(sent["permission"], "ask");
  EXPECT_EQ(sent["cwd"], "/work/project");
  EXPECT_EQ(sent["parallelism"], 3);
  EXPECT_EQ(sent["auth_profile_id"], "team");
}

// Here both sources fail: the ACP registry answers 503 and the npm program does not exist. The
// warning gives npm's failure, not the registry's.
TEST(AcpPinWithoutNpm, NpmNotInstalledLeavesTheRowUnpinned) {
  testing::PackageRegistries registries{::dorv::build_tree::source_dir()};
  auto network = registries.network("/status/503/acp");  // the ACP registry fails too
  network.npm_program = "dorv-test-no-such-npm";
  testing::ScopedCatalogNetwork scoped{network};
  auto host = std::make_shared<RecordingHost>();
  InstallRequest request;
  request.catalog_id = "claude";
  request.host = host;
  auto outcome = pin_agent_adapter(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->agent.args, (Args{"-y", "@agentclientprotocol/claude-agent-acp"}));
  EXPECT_EQ(outcome->agent.warning, warning_for("@agentclientprotocol/claude-agent-acp", "npm is not installed"));
}

// Accepted releases start with a digit, keep every dot between non-empty parts, and allow "-" or
// "+" suffixes and letter tails such as "a1". A leading "v", "." or "-" is rejected, as are empty
// parts, ranges, spaces, a newline, "/", "_", "@" and a non-ASCII digit.
TEST(AcpPinRules, AcceptableReleaseNumbers) {
  for (std::string_view good : {"0", "1.2.3", "1.2.3-rc.1", "2.0.0+build.5", "1.2.3-beta.1", "10.0.0a1", "1-2"})
    EXPECT_TRUE(is_acceptable_release(good)) << good;
  for (std::string_view bad : {"", "v1.4.2", "1..2", "1.2.", ".1", "latest", "^1.2.0", "1.2.3 ", "1.2.3/x", "1.x || 2",
                               "1.2.3\n", "-1", "1.2.3_4", "1.2.3@4", "１.2"})
    EXPECT_FALSE(is_acceptable_release(bad)) << bad;
}

TEST(AcpPinRules, PythonIndexBase) {
  EXPECT_EQ(python_index_base_from(std::nullopt, std::nullopt), "https://pypi.org");
  EXPECT_EQ(python_index_base_from("https://mirror.test/simple/", std::nullopt), "https://mirror.test");
  EXPECT_EQ(python_index_base_from("https://mirror.test/root/pypi/simple", "https://other.test"),
            "https://mirror.test/root/pypi");
  EXPECT_EQ(python_index_base_from(std::nullopt, "https://other.test/"), "https://other.test");
  EXPECT_EQ(python_index_base_from("https://mirror.test/simplest", std::nullopt), "https://mirror.test/simplest");
}

}  // namespace
}  // namespace dorv::edge::acp
