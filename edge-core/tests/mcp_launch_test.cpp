/*
 * Starts real MCP server processes through `start_mcp_server` and checks what reaches them. The
 * options used have a temp folder, a replaceable tool PATH, a per-process keychain service and a
 * probe script as browser driver. The peer servers are a node "everything" server that reports its
 * environment through a `get-env` tool, a Python line server that can write its pid to a file, and
 * the driver probe. The tests cover keychain references, PATH, the private working folder, lookup
 * of a bare command and refusals that start no child. They also cover the protected browser
 * launch: its scrubbed environment, its argument and the private pipe carrying values to the
 * driver.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/launch.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/secrets/keychain.hpp"
#include "dorv/edge/tool_path.hpp"
#include "mcp_test_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::mcp {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using dorv::testing::ScopedEnv;
using dorv::testing::TempDir;

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path);
  // Reads the whole file; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct LaunchTest : ::testing::Test {
  TempDir temp{"dorv-mcp-launch"};
  // The pid in the service name keeps concurrent test runs off each other's keychain entries.
  // `TearDown` deletes every key stored through `store`.
  std::string service = fmt::format("dorv-test-{}", ::getpid());
  // The marker entry lets a test tell the PATH set by the launcher from the inherited one.
  std::string fake_path = "/usr/bin:/bin:/dorv-marker";

  // With SIGPIPE ignored, writing to a pipe whose reader has gone returns an error instead of
  // ending the test process.
  void SetUp() override { testing::ignore_sigpipe(); }
  void TearDown() override {
    for (const auto& key : stored_) (void)keychain_delete(service, key);
  }

  void store(const std::string& key, const std::string& value) {
    auto stored = keychain_store(service, key, value);
    ASSERT_TRUE(stored) << stored.error();
    stored_.push_back(key);
  }

  McpSyncOptions options() {
    McpSyncOptions o;
    o.launch = default_launch_environment(service);
    // The lambda reads `fake_path` at launch time, so a test that changes `fake_path` between
    // starts changes the PATH the next child sees.
    o.launch.tool_path = [this] { return fake_path; };
    o.launch.temp_dir = temp.path();
    // The driver is the probe script from the source tree, which answers the `report` tool used
    // below.
    o.launch.browser_driver = read_file(stdfs::path(::dorv::build_tree::source_dir()) / "tests/peers/mcp/browser_driver_probe.js");
    o.initialize_limit = testing::kServerStartBound;
    return o;
  }

  static McpServerConfig everything(Json env = Json::object()) {
    Json config = {{"id", "e"}, {"name", "everything"}, {"command", "node"},
                   {"args", {testing::everything_server_path().string(), "stdio"}}, {"env", env}, {"enabled", true}};
    return McpServerConfig::from_json(config).value();
  }

  // The environment the started server reports through its "get-env" tool.
  Json child_env(const std::shared_ptr<RunningMcpServer>& server) {
    auto answer = rt::block_on(server->service->request("tools/call", Json{{"name", "get-env"}, {"arguments", Json::object()}}));
    // A failed call gives a null `Json`, so lookups on it fail the test's expectations instead of
    // throwing.
    if (!answer) return Json();
    return Json::parse((*answer)["content"][0]["text"].get<std::string>());
  }

  Result<std::shared_ptr<RunningMcpServer>> start(const McpServerConfig& config) {
    return rt::block_on(start_mcp_server(config, options()));
  }

 private:
  std::vector<std::string> stored_;
};

TEST_F(LaunchTest, KeychainValuesLiteralsAndPath) {
  const std::string key = fmt::format("tool_secret.launch_{}", ::getpid());
  store(key, "s3cret value");
  auto server = start(everything({{"TOKEN", "keyring://" + key}, {"LITERAL", "keyring:x"}, {"PLAIN", "v"}}));
  ASSERT_TRUE(server) << server.error();
  Json env = child_env(*server);
  EXPECT_EQ(env["TOKEN"], "s3cret value");
  EXPECT_EQ(env["LITERAL"], "keyring:x");
  EXPECT_EQ(env["PLAIN"], "v");
  EXPECT_EQ(env["PATH"], fake_path) << "PATH is the tool search path when env sets none";

  // A PATH given in the configuration's env is kept instead of the tool search path.
  auto kept = start(everything({{"PATH", "/usr/bin:/bin:/kept"}}));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(child_env(*kept)["PATH"], "/usr/bin:/bin:/kept");
  // Where the server runs: our private working folder.
  struct stat st {};
  // `lstat` does not follow links, so a symlink in the working folder's place would fail the 0700
  // check.
  ASSERT_EQ(::lstat((temp.path() / fmt::format("dorv-mcp-{}", ::geteuid())).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LaunchTest, RefusedAndMissingKeysStartNoChild) {
  struct Case {
    std::string value;
    std::string error;
  };
  const std::string missing = fmt::format("tool_secret.missing_{}", ::getpid());
  // Keys outside the allowed tool namespace are refused before any lookup, including a shortened
  // prefix. An allowed key absent from the keychain fails with its own message.
  const std::vector<Case> cases = {
      {"keyring://other.key", "refusing to read non-tool keychain key: other.key"},
      {"keyring://tool_secre", "refusing to read non-tool keychain key: tool_secre"},
      {"keyring://" + missing, "secret not in keychain: " + missing},
  };
  for (const auto& c : cases) {
    const auto pidfile = temp.path() / "pid";
    Json config = {{"id", "l"}, {"name", "line"}, {"command", "/usr/bin/python3"},
                   {"args", {testing::line_server_path().string(), "--pidfile", pidfile.string()}},
                   {"env", {{"A", "plain"}, {"SECRET", c.value}}}, {"enabled", true}};
    auto result = start(McpServerConfig::from_json(config).value());
    ASSERT_FALSE(result) << c.value;
    EXPECT_EQ(result.error(), c.error);
    // The line server writes the pidfile when it runs, so its absence shows the launch stopped
    // before any child started.
    EXPECT_FALSE(stdfs::exists(pidfile)) << "no child was started for " << c.value;
  }
}

TEST_F(LaunchTest, BareCommandIsFoundInTheChildsPath) {
  // A program only the user's own folder has, as `npx` for a program started from a menu.
  TempDir home("dorv-mcp-home");
  stdfs::create_directories(home.path() / ".local/bin");
  const auto script = home.path() / ".local/bin/dorv-fake-mcp";
  std::ofstream(script) << "#!/bin/sh\nexec /usr/bin/python3 " << testing::line_server_path().string() << "\n";
  stdfs::permissions(script, stdfs::perms::owner_all);
  // The program is absent from the test's own PATH, so a successful start can only come from the
  // path handed to the child.
  ASSERT_FALSE(find_program("dorv-fake-mcp", std::getenv("PATH") ? std::getenv("PATH") : ""));

  // The search path built from a home folder is expected to include that home's `.local/bin`,
  // where the script lives.
  fake_path = tool_search_path_with(ToolPathEnv{"/usr/bin:/bin", home.path().string()}, {});
  Json config = {{"id", "f"}, {"name", "fake"}, {"command", "dorv-fake-mcp"}, {"enabled", true}};
  auto server = start(McpServerConfig::from_json(config).value());
  EXPECT_TRUE(server) << server.error();

  fake_path = "/usr/bin:/bin";
  auto missing = start(McpServerConfig::from_json(config).value());
  ASSERT_FALSE(missing);
  // Without that folder the spawn fails, with an error prefixed by the command name.
  EXPECT_TRUE(missing.error().starts_with("spawn 'dorv-fake-mcp': ")) << missing.error();
}

TEST_F(LaunchTest, UnsafeWorkingFolderIsRefused) {
  const auto folder = temp.path() / fmt::format("dorv-mcp-{}", ::geteuid());
  // A world-writable folder under the expected name is refused.
  stdfs::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  auto result = mcp_working_folder(temp.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unsafe MCP working folder: " + folder.string());

  stdfs::remove(folder);
  // A symlink in its place is refused too. Once the name is free, `mcp_working_folder` succeeds.
  stdfs::create_directory_symlink(temp.path(), folder);
  EXPECT_FALSE(mcp_working_folder(temp.path()));
  stdfs::remove(folder);
  EXPECT_TRUE(mcp_working_folder(temp.path()));
}

// The descriptors of `pid` that are ends of the pipe with inode `inode`.
std::vector<int> fds_on_pipe(pid_t pid, ino_t inode) {
  std::vector<int> out;
  const std::string target = fmt::format("pipe:[{}]", inode);
  std::error_code ec;
  // Each entry of `/proc/<pid>/fd` is a symlink such as "pipe:[12345]". Errors are kept in `ec`,
  // so a process that is gone yields an empty list instead of throwing.
  for (const auto& entry : stdfs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    if (stdfs::read_symlink(entry.path(), ec).string() == target) out.push_back(std::stoi(entry.path().filename()));
  }
  return out;
}

TEST_F(LaunchTest, ProtectedBrowserServer) {
  ScopedEnv scrub1("PLAYWRIGHT_MCP_TOKEN", "x");
  ScopedEnv scrub2("DEBUG", "*");
  ScopedEnv scrub3("PWDEBUG", "1");
  ScopedEnv scrub4("NODE_OPTIONS", "--no-warnings");
  ScopedEnv scrub5("SSLKEYLOGFILE", "/tmp/keys");
  ScopedEnv kept("DORV_KEPT", "yes");
  // Command and args are set to "ignored" because the protected-browser launch does not run them.
  // The env entry `S` is expected to be absent from the child's environment.
  Json config = {{"id", "b"}, {"name", "browser"}, {"command", "ignored"}, {"args", {"ignored"}},
                 {"env", {{"S", "keyring://tool_secret.never_read"}}}, {"enabled", true},
                 {"protected_browser", {{"playwright_module", "/opt/pw/index.js"}}}};
  auto server = start(McpServerConfig::from_json(config).value());
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE((*server)->private_channel);

  // The quote in the password checks that values are escaped inside the JSON line sent to the
  // driver.
  Json values = {{"password", "p\"w"}, {"user", "u"}};
  ASSERT_TRUE(write_private_browser_values(*(*server)->private_channel, "s-1", values));
  Json report;
  bool answered = true;
  (void)::dorv::testing::eventually(
      [&] {
        // Polls the probe until it reports private bytes, every 20 ms up to `kEventuallyLimit`. A
        // failed call stops the polling and marks `answered` false.
        auto answer = rt::block_on((*server)->service->request("tools/call", Json{{"name", "report"}}));
        if (!answer) {
          answered = false;
          return true;
        }
        report = Json::parse((*answer)["content"][0]["text"].get<std::string>());
        return !report["privateBytes"].get<std::string>().empty();
      },
      ::dorv::testing::kEventuallyLimit, 20ms);
  ASSERT_TRUE(answered);
  // Each write is one newline-terminated JSON line holding the session and its values.
  EXPECT_EQ(report["privateBytes"], "{\"session\":\"s-1\",\"values\":{\"password\":\"p\\\"w\",\"user\":\"u\"}}\n");
  // The driver receives the whole browser configuration as one JSON argument, with headless true
  // and no pins by default.
  EXPECT_EQ(report["argv"], Json::array({R"({"playwright_module":"/opt/pw/index.js","headless":true,"certificate_spki":[]})"}));
  const Json& env = report["env"];
  for (const char* name : {"PLAYWRIGHT_MCP_TOKEN", "DEBUG", "PWDEBUG", "NODE_OPTIONS", "SSLKEYLOGFILE", "S"}) {
    EXPECT_FALSE(env.contains(name)) << name;
  }
  EXPECT_EQ(env["DORV_KEPT"], "yes");
  // The scrubbed variables are gone, while unrelated ones such as `DORV_KEPT` survive and PATH is
  // still the tool search path.
  EXPECT_EQ(env["PATH"], fake_path);

  // Only the driver holds the read end, as descriptor 2; a later child holds neither end.
  struct stat st {};
  // The pipe's inode, taken from the write end the launcher kept, identifies the read end in the
  // other process's descriptor table.
  ASSERT_EQ(::fstat((*server)->private_channel->fd.get(), &st), 0);
  EXPECT_EQ(fds_on_pipe(report["pid"].get<pid_t>(), st.st_ino), std::vector<int>{2});
  const auto pidfile = temp.path() / "second.pid";
  Json second = {{"id", "l"}, {"name", "line"}, {"command", "/usr/bin/python3"},
                 {"args", {testing::line_server_path().string(), "--pidfile", pidfile.string()}}, {"enabled", true}};
  auto other = start(McpServerConfig::from_json(second).value());
  ASSERT_TRUE(other) << other.error();
  // A server started after the browser driver inherits neither end of the private pipe.
  EXPECT_TRUE(fds_on_pipe(std::stoi(read_file(pidfile)), st.st_ino).empty());
}

TEST_F(LaunchTest, ProtectedBrowserFailures) {
  auto with_module = [](const char* module) {
    Json config = {{"id", "b"}, {"name", "browser"}, {"command", ""}, {"enabled", true},
                   {"protected_browser", {{"playwright_module", module}}}};
    return McpServerConfig::from_json(config).value();
  };
  auto invalid = start(with_module("relative/pw.js"));
  ASSERT_FALSE(invalid);
  // Configuration validation runs before the driver is looked for, so a relative module fails with
  // the validation text.
  EXPECT_EQ(invalid.error(), "invalid protected browser configuration");

  auto o = options();
  // Without a driver script in the options the launch fails with its own message.
  o.launch.browser_driver.reset();
  auto missing = rt::block_on(start_mcp_server(with_module("/pw.js"), o));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "protected-browser driver: not available in this build");
}

TEST(PrivateBrowserChannel, WritesOneLineAndBreaksOnFailure) {
  testing::ignore_sigpipe();
  auto pipe = make_pipe().value();
  PrivateBrowserChannel channel(std::move(pipe.write));
  ASSERT_TRUE(write_private_browser_values(channel, "a", Json{{"f", "v"}}));
  ASSERT_TRUE(write_private_browser_values(channel, "a", Json{{"f", "v"}}));
  char buffer[256] = {};
  // Both lines fit the 256-byte buffer and are read back in one `read`.
  auto n = ::read(pipe.read.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
            "{\"session\":\"a\",\"values\":{\"f\":\"v\"}}\n{\"session\":\"a\",\"values\":{\"f\":\"v\"}}\n");

  pipe.read.reset();  // the driver is gone
  // The first write after the reader has gone fails as a channel failure.
  auto failed = write_private_browser_values(channel, "a", Json{{"f", "v"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "private browser channel failed");
  // Once failed, the channel stays broken: later writes are refused without trying.
  auto after = write_private_browser_values(channel, "a", Json{{"f", "v"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "private browser channel is unavailable");

  // The values are checked before the channel state, since invalid UTF-8 gets its own error even
  // on a broken channel.
  auto invalid = write_private_browser_values(channel, "a", Json{{"f", std::string("\xff")}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "invalid private browser values");
}

}  // namespace
}  // namespace dorv::edge::mcp
