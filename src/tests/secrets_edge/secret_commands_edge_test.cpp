// The secret administration commands through the real dispatcher, seen from the edge: the
// secret tools over a real link (the service stand-in) appearing and vanishing with
// `secrets_set_catalog`; keychain cleanup left pending by a store and finished by
// `secrets_native_recover`, on the fake Secret Service of a private bus; and a save ending the
// open protected-browser session (the real driver, Chromium and the HTTPS login site) exactly
// when it changes the session's own alias. Argument errors touch nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "active_secret_names.hpp"
#include "browser_driver_helpers.hpp"
#include "browser_session_helpers.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/launch.hpp"
#include "dorv/edge/mcp/operations.hpp"
#include "dorv/edge/mcp/tool_gate.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/edge/secrets/browser.hpp"
#include "dorv/edge/secrets/catalog_document.hpp"
#include "dorv/edge/secrets/keychain.hpp"
#include "dorv/edge/secrets/native_backend.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "keychain_test_helpers.hpp"
#include "lib/dispatcher.hpp"
#include "link_test_helpers.hpp"
#include "mcp_test_helpers.hpp"
#include "recorded_call.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using shell::testing::FakeApp;

// A desktop with a data folder of its own; calls go through the dispatcher.
struct Desk {
  // Each Desk gets its own temporary data folder, so catalog files never cross tests.
  dorv::testing::TempDir dir{"dorv-secret-edge"};
  std::shared_ptr<FakeApp> app = FakeApp::create();
  Desk() { app->set_data_dir(dir.path() / "data"); }
  fs::path data() const { return dir.path() / "data"; }
  // The answer's body: the reply's JSON, or "error: <text>".
  std::string call(const char* command, const Json& args) {
    // Waits up to 120 s for the answer.
    dorv::testing::RecordedCall recorded(app, command, args);
    // These marker texts match no reply, so a comparison fails with a readable cause.
    if (!invoke_handler(recorded.request())) return "(not dispatched)";
    auto answer = recorded.wait(120s);
    if (!answer) return "(no answer)";
    // Error bodies are JSON strings; they are unwrapped and prefixed with "error: " for comparison
    // with plain text.
    return answer->ok ? answer->body : "error: " + Json::parse(answer->body).get<std::string>();
  }
  Json reply(const char* command, const Json& args) {
    auto body = call(command, args);
    // Parsed without exceptions: a non-JSON body becomes a discarded value, and the EXPECT prints
    // the raw body.
    auto json = Json::parse(body, nullptr, false);
    EXPECT_TRUE(json.is_object()) << command << ": " << body;
    return json;
  }
  // Loads with an empty `initial`. On a fresh folder this creates an empty catalog; on an existing
  // one it answers the stored revision.
  std::string revision() { return reply("secrets_catalog_load", {{"initial", Json::array()}})["revision"]; }
  // Answers an empty string when the file does not exist.
  std::string stored_text() {
    std::ifstream in(data() / "secret-catalog.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// Builds the aliases array in the catalog document's own JSON form from typed aliases. The
// revision "r" is thrown away.
Json aliases_json(const std::vector<edge::SecretAlias>& aliases) {
  return Json::parse(edge::catalog_document_text("r", aliases))["aliases"];
}

// The locator is derived from the name, so each alias built here is distinct.
Json op_alias(const std::string& name) {
  return {{"alias", name}, {"provider", "one_password"}, {"locator", "op://v/" + name}, {"fields", {"password"}}};
}

std::vector<std::string> active_names() { return testing::active_secret_names(); }

// Alias names in the reply's order.
std::vector<std::string> stored_names(const Json& reply) {
  std::vector<std::string> names;
  for (const auto& alias : reply["aliases"]) names.push_back(alias["alias"]);
  return names;
}

// The service stand-in speaking MCP to the edge over a real link.
class ServiceSide {
 public:
  explicit ServiceSide(const fs::path& data) {
    edge::ws::ws_connect(edge::ws::LinkContext{data, false, std::make_shared<edge::ws::testing::QuietLinkHost>()},
                         peer_.url(), "token", edge::ws::testing::steady_link_options(60s));
    opened_ = !peer_.wait_for("open", 1, 60000ms).empty();
  }
  // Ends the link with ws_disconnect, which takes no handle.
  ~ServiceSide() { edge::ws::ws_disconnect(); }
  bool opened() const { return opened_; }

  // Request ids count up from 1 for each request on this side.
  Json request(const std::string& method, const Json& params = nullptr) {
    return edge::ws::testing::mcp_request(peer_, next_id_++, method, params, 60s);
  }
  // The listed tools among the three secret tools.
  std::vector<std::string> secret_tools() {
    // Keeps only the three secret tool names, in listing order; the tests compare against `all`,
    // which depends on that order.
    std::vector<std::string> names;
    const Json listing = request("tools/list");
    for (const auto& tool : listing["result"]["tools"]) {
      const std::string name = tool["name"];
      if (name == "secrets_list" || name == "secret_http_request" || name == "secret_browser") names.push_back(name);
    }
    return names;
  }
  // A tool call's text and whether it is an error.
  std::pair<std::string, bool> call(const std::string& tool, const Json& arguments) {
    // Reads only the first content item's text. The `.get` calls throw if the result lacks those
    // fields.
    Json result = request("tools/call", {{"name", tool}, {"arguments", arguments}})["result"];
    return {result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>()};
  }
  std::vector<std::string> listed_aliases() {
    auto [text, error] = call("secrets_list", Json::object());
    // An error comes back as a single "error: " entry, so a comparison with expected names fails
    // and shows the text.
    if (error) return {"error: " + text};
    std::vector<std::string> names;
    const Json listed = Json::parse(text);
    for (const auto& alias : listed["aliases"]) names.push_back(alias["alias"]);
    return names;
  }

 private:
  edge::ws::testing::ServicePeer peer_{edge::ws::testing::ServicePeer::Options{}};
  bool opened_ = false;
  int next_id_ = 1;
};

// The secret tools are listed only while the catalog is enabled and non-empty: absent before the
// enable, absent again after a save empties the catalog, and absent after the disable.
TEST(SecretCommandsOverTheLink, SecretToolsAppearAndVanishWithTheSwitch) {
  Desk d;
  ASSERT_EQ(d.call("secrets_set_catalog", {{"enabled", false}}), "null");
  auto loaded = d.reply("secrets_catalog_load", {{"initial", Json::array({op_alias("api")})}});
  ServiceSide service(d.data());
  ASSERT_TRUE(service.opened());
  const std::vector<std::string> none;
  const std::vector<std::string> all = {"secrets_list", "secret_http_request", "secret_browser"};

  // Before an enable: not listed, and a call finds no alias.
  EXPECT_EQ(service.secret_tools(), none);
  // This call fails at alias lookup, before any connection is tried.
  const Json http_call = {{"reference", "secret://api/password"}, {"url", "https://127.0.0.1:9/x"}};
  EXPECT_EQ(service.call("secret_http_request", http_call),
            std::make_pair(std::string("secret alias is not available"), true));

  ASSERT_EQ(d.call("secrets_set_catalog", {{"enabled", true}}), "null");
  // `<< loaded` prints the load reply if the active names differ.
  ASSERT_EQ(active_names(), std::vector<std::string>{"api"}) << loaded;
  EXPECT_EQ(service.secret_tools(), all);
  EXPECT_EQ(service.listed_aliases(), std::vector<std::string>{"api"});

  // Each later change is seen at once.
  auto saved = d.reply("secrets_catalog_save", {{"revision", loaded["revision"]},
                                                {"aliases", Json::array({op_alias("api"), op_alias("mail")})}});
  EXPECT_EQ(service.listed_aliases(), (std::vector<std::string>{"api", "mail"}));
  // Emptying the catalog hides the tools even though it stays enabled; a later non-empty save
  // brings them back.
  auto emptied = d.reply("secrets_catalog_save", {{"revision", saved["revision"]}, {"aliases", Json::array()}});
  EXPECT_EQ(service.secret_tools(), none);
  d.reply("secrets_catalog_save", {{"revision", emptied["revision"]}, {"aliases", Json::array({op_alias("api")})}});
  EXPECT_EQ(service.secret_tools(), all);

  // Disabling also stops calls: the same request finds no alias again.
  ASSERT_EQ(d.call("secrets_set_catalog", {{"enabled", false}}), "null");
  EXPECT_EQ(service.secret_tools(), none);
  EXPECT_EQ(service.call("secret_http_request", http_call).first, "secret alias is not available");
}

// Each row carries one bad argument. After all rows the catalog file must be byte-for-byte what
// the load wrote.
TEST(SecretCommandsBadInput, ArgumentErrorsTouchNothing) {
  Desk d;
  auto loaded = d.reply("secrets_catalog_load", {{"initial", Json::array({op_alias("api")})}});
  const std::string before = d.stored_text();
  const std::string revision = loaded["revision"];
  // The unknown key `surprise` must make the save fail with its name in the text.
  Json grant = {{"kind", "http"},
                {"origin", "https://api.example.com"},
                {"methods", {"GET"}},
                {"paths", {"/"}},
                {"auth", {{"mode", "bearer"}, {"field", "password"}}},
                {"surprise", true}};
  Json with_grant = op_alias("api");
  with_grant["usages"] = Json::array({grant});
  // Each row holds a command, its arguments and the expected answer prefix. Only the save row's
  // prefix includes the full detail text.
  const std::vector<std::tuple<const char*, Json, std::string>> table = {
      {"secrets_native_store",
       {{"revision", revision}, {"alias", "gh"}, {"label", 7}, {"values", {{"token", "v"}}}},
       "error: invalid args `label` for command `secrets_native_store`: "},
      {"secrets_native_store", {{"revision", revision}, {"alias", "gh"}, {"values", {{"token", false}}}},
       "error: invalid args `values` for command `secrets_native_store`: "},
      {"secrets_catalog_save", {{"revision", revision}, {"aliases", Json::array({with_grant})}},
       "error: invalid args `aliases` for command `secrets_catalog_save`: unknown field `surprise`"},
      {"secrets_native_remove", {{"alias", "api"}},
       "error: invalid args `revision` for command `secrets_native_remove`: "},
      {"secrets_set_catalog", {{"enabled", "yes"}}, "error: invalid args `enabled` for command `secrets_set_catalog`: "},
  };
  // rfind at position 0 equal to 0 tests that the answer starts with the prefix.
  for (const auto& [command, args, prefix] : table) {
    const std::string answer = d.call(command, args);
    EXPECT_EQ(answer.rfind(prefix, 0), 0u) << command << ": " << answer;
  }
  EXPECT_EQ(d.stored_text(), before);
}

// Runs on a private bus with a fake Secret Service, so the delete behaviour can be switched by
// flags.
TEST(SecretCommandsFakeKeychain, RecoverFinishesTheCleanupAStoreLeftPending) {
  DORV_ON_PRIVATE_SECRET_BUS();
  edge::keychain_testing::FakeSecretService fake;
  ASSERT_TRUE(fake.started());
  Desk d;
  std::string revision = d.revision();
  ASSERT_EQ(d.call("secrets_set_catalog", {{"enabled", true}}), "null");
  // Every store reuses the shared `revision`, so the caller must refresh it from each reply.
  auto store = [&](const std::string& value) {
    return d.reply("secrets_native_store",
                   {{"revision", revision}, {"alias", "gh"}, {"values", {{"token", value}}}});
  };
  auto first = store("t1");
  // The first store of `gh` has no older entry to delete, so nothing is pending.
  ASSERT_EQ(first["cleanup_pending"], false) << first;
  revision = first["revision"];

  // The old entry's delete removes nothing: the store is kept, its cleanup pending.
  fake.set_flags({"silent-delete"});
  auto second = store("t2");
  EXPECT_EQ(second["cleanup_pending"], true) << second;
  revision = second["revision"];
  EXPECT_EQ(active_names(), std::vector<std::string>{"gh"});
  const std::string service = *edge::native_vault_service(d.data());
  // Two accounts remain: the entry holding the new value and the old one the silent delete did not
  // remove.
  EXPECT_EQ(edge::keychain_testing::keychain_accounts(service).size(), 2u);
  // The pending state is kept with the catalog, so a plain load reports it too.
  EXPECT_EQ(d.reply("secrets_catalog_load", {{"initial", Json::array()}})["cleanup_pending"], true);

  // A stale revision deletes nothing; a cleanup that still cannot finish says so.
  EXPECT_EQ(d.call("secrets_native_recover", {{"revision", "0"}}),
            "error: secret catalog changed in another window; reload before retrying");
  // Recover with the current revision still cannot delete while deletes are silent. It answers the
  // cleanup-pending text and leaves both accounts.
  EXPECT_EQ(d.call("secrets_native_recover", {{"revision", revision}}),
            "error: " + std::string(edge::native_vault_messages::kCleanupPending));
  EXPECT_EQ(edge::keychain_testing::keychain_accounts(service).size(), 2u);

  // With the flags cleared, recover deletes the old entry. Only the account for the current
  // locator remains, named from its tenth character on.
  fake.set_flags({});
  auto recovered = d.reply("secrets_native_recover", {{"revision", revision}});
  EXPECT_EQ(recovered["cleanup_pending"], false) << recovered;
  const std::string locator = recovered["aliases"][0]["locator"];
  EXPECT_EQ(edge::keychain_testing::keychain_accounts(service),
            std::set<std::string>{"native_secret." + locator.substr(9)});
  EXPECT_EQ(active_names(), std::vector<std::string>{"gh"});
  // Disabling clears the active catalog, so nothing from this test stays installed for later ones.
  ASSERT_EQ(d.call("secrets_set_catalog", {{"enabled", false}}), "null");
}

// A loopback HTTPS destination that answers 200 when the request carries "Authorization:
// Bearer <expected>", 401 otherwise, and keeps nothing.
class BearerCheckingServer {
 public:
  // Starts a python HTTPS server on a free loopback port. It prints the chosen port as one line,
  // which the constructor reads byte by byte up to the newline.
  BearerCheckingServer(const edge::ws::testing::TestCertificates& certs, const std::string& expected) {
    ChildCommand command;
    command.program = "/usr/bin/python3";
    command.args = {"-c",
                    "import http.server, ssl, sys\n"
                    "want = 'Bearer ' + sys.argv[3]\n"
                    "class H(http.server.BaseHTTPRequestHandler):\n"
                    "    protocol_version = 'HTTP/1.1'\n"
                    "    def do_GET(self):\n"
                    "        ok = self.headers.get('Authorization') == want\n"
                    "        self.send_response(200 if ok else 401); self.send_header('Content-Length', '0')\n"
                    "        self.end_headers()\n"
                    "    def log_message(self, *a): pass\n"
                    "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                    "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])\n"
                    "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
                    "print(s.server_address[1], flush=True)\n"
                    "s.serve_forever()\n",
                    certs.cert_file, certs.key_file, expected};
    command.stdout_mode = Stdio::Pipe;
    auto child = spawn_child(command);
    // A failed spawn becomes an exception, so the test aborts before using a port.
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    std::string line;
    char c = 0;
    while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    // stoi throws if the child closed its output before printing a port.
    port_ = std::stoi(line);
  }
  int port() const { return port_; }

 private:
  std::optional<Child> child_;
  int port_ = 0;
};

// The whole path through the real vault: the value goes into the session's keychain with
// `secrets_native_store`, the catalog is enabled, and a `secret_http_request` over the link
// reaches a loopback HTTPS server carrying the value read back from the keychain.
TEST(SecretCommandsRealVault, AStoredValueReachesTheDestinationOverTheLink) {
  Desk d;
  edge::ws::testing::TestCertificates certs;
  // The process id makes the value unique to this run, so finding it elsewhere cannot come from an
  // earlier run.
  const std::string value = "vault-value-" + std::to_string(::getpid());
  BearerCheckingServer server(certs, value);
  std::string revision = d.revision();
  auto stored = d.reply("secrets_native_store", {{"revision", revision}, {"alias", "api"}, {"values", {{"token", value}}}});
  // A reply without `aliases` is an error reply, so the test stops here.
  ASSERT_TRUE(stored.contains("aliases")) << stored;
  std::ifstream ca(certs.ca_file);
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  // Adds a bearer grant for the stored `token` field on the server's origin. `allow_private`
  // admits the loopback address, and `ca_pem` makes the test CA trusted for this grant.
  Json alias = stored["aliases"][0];
  alias["usages"] = Json::array({Json{{"kind", "http"},
                                      {"origin", origin},
                                      {"methods", {"GET"}},
                                      {"paths", {"/ok"}},
                                      {"auth", {{"mode", "bearer"}, {"field", "token"}}},
                                      {"allow_private", true},
                                      {"ca_pem", std::string(std::istreambuf_iterator<char>(ca), {})}}});
  auto saved = d.reply("secrets_catalog_save", {{"revision", stored["revision"]}, {"aliases", Json::array({alias})}});
  ASSERT_TRUE(saved.contains("revision")) << saved;
  // The link is opened only after the enable, so the tools are already present when the service
  // connects.
  ASSERT_EQ(d.call("secrets_set_catalog", {{"enabled", true}}), "null");
  ServiceSide service(d.data());
  ASSERT_TRUE(service.opened());
  auto [text, error] = service.call("secret_http_request", {{"reference", "secret://api/token"}, {"url", origin + "/ok"}});
  EXPECT_FALSE(error) << text;
  EXPECT_EQ(text, R"({"status":200,"success":true})");
  // The response text reports only the status; the secret value must not appear in it.
  EXPECT_EQ(text.find(value), std::string::npos);
  ASSERT_EQ(d.call("secrets_set_catalog", {{"enabled", false}}), "null");
  const std::string service_name = *edge::native_vault_service(d.data());
  // Deletes every account under this data folder's vault service from the session's real keyring;
  // failed deletes are ignored.
  for (const auto& account : edge::keychain_testing::keychain_accounts(service_name)) {
    (void)edge::keychain_delete(service_name, account);
  }
}

// Looks up a running server by id under the tables' lock; answers nullptr when none is running.
rt::Task<std::shared_ptr<edge::mcp::RunningMcpServer>> running_task(std::string id) {
  auto& tables = edge::mcp::mcp_server_tables();
  auto guard = co_await tables.running_lock.lock();
  auto it = tables.running.find(id);
  co_return it == tables.running.end() ? nullptr : it->second;
}

TEST(SecretCommandsBrowserSession, ASaveEndsTheSessionOnlyWhenItsAliasChanges) {
  using edge::mcp::testing::live_children;
  using edge::testing::slot_reference;
  using edge::testing::wait_until;
  // Ignores SIGPIPE for the whole test.
  edge::mcp::testing::ignore_sigpipe();
  // Chromium's start on a loaded test machine may take longer than a driver call's 20 s.
  edge::testing::ScopedBrowserClock clock(std::make_shared<edge::testing::ScaledBrowserClock>(1, 3));
  edge::mcp::testing::LoginSite site;
  Desk d;

  // An empty command together with `protected_browser` settings describes the driver server for
  // the login site.
  Json config = {{"id", "pb-admin"}, {"name", "protected browser"}, {"command", ""}, {"enabled", true},
                 {"protected_browser", edge::mcp::testing::driver_settings(site)}};
  edge::mcp::McpSyncOptions options;
  options.launch = edge::mcp::default_launch_environment("dorv-test");
  // Children get a fixed tool path rather than one built from the environment.
  options.launch.tool_path = [] { return std::string("/usr/bin:/bin"); };
  options.initialize_limit = 60s;
  rt::block_on(edge::mcp::mcp_sync_servers({edge::McpServerConfig::from_json(config).value()}, options));
  // `server` is reset once the driver's process group id is read, so the test holds no reference
  // to the running server.
  auto server = rt::block_on(running_task("pb-admin"));
  ASSERT_TRUE(server);
  const pid_t driver_pid = server->generation->child->group.load();
  server.reset();

  auto site_alias = edge::testing::test_alias("pb-admin", site.origin());
  // The grant trusts the login site's certificate through its `ca_pem`.
  std::get<edge::BrowserGrant>(site_alias.usages.front().grant).ca_pem = site.cert_pem();
  Json aliases = aliases_json({site_alias});
  // A second alias lets a save change something other than the session's alias.
  aliases.push_back(op_alias("other"));
  auto loaded = d.reply("secrets_catalog_load", {{"initial", aliases}});
  ASSERT_EQ(d.call("secrets_set_catalog", {{"enabled", true}}), "null");

  edge::BrowserProviderContext context;
  context.data_dir = d.data();
  // Resolves only the login site's host name, to loopback at the site's port. Any other host is an
  // error.
  context.resolve = [port = site.port()](const std::string& host, std::uint16_t) -> Result<edge::CheckedAddressList> {
    if (host != "login.example.test") return Err("unknown host");
    return edge::CheckedAddressList{{ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}};
  };
  // The fetch answers "pw" for the password field and "bob" for every other field.
  context.fetch = [](const edge::SecretAlias&, std::string field) -> rt::Task<Result<std::string>> {
    co_return field == "password" ? std::string("pw") : std::string("bob");
  };
  auto browser = [&](Json arguments) {
    auto result = rt::block_on(edge::secret_browser_call(std::move(arguments), context));
    return result ? result->dump() : "error: " + result.error();
  };
  const std::string reference = "secret://site/login";
  // Opens the protected session and submits the login. The driver's process group must then have
  // live children, namely the browser.
  ASSERT_EQ(browser({{"reference", reference}}), R"({"submitted":true,"status":200})");
  ASSERT_FALSE(live_children(driver_pid).empty());

  // Another alias's label changes: the session stays.
  aliases[1]["label"] = "Other";
  // A label change on the other alias leaves the session's slot, status and browser as they were.
  auto saved = d.reply("secrets_catalog_save", {{"revision", loaded["revision"]}, {"aliases", aliases}});
  ASSERT_EQ(stored_names(saved), (std::vector<std::string>{"site", "other"}));
  EXPECT_EQ(slot_reference(), reference);
  EXPECT_EQ(browser({{"reference", reference}, {"operation", "status"}}), R"({"active":true,"submitted":true})");

  // Only the session alias's label changes: the session ends, its browser closes, the gate
  // admits ordinary calls again.
  aliases[0]["label"] = "Site, renamed";
  // Changing the session alias's own label ends the session. The waits cover the slot being
  // cleared, the browser's processes going away and the tool gate being free again.
  saved = d.reply("secrets_catalog_save", {{"revision", saved["revision"]}, {"aliases", aliases}});
  ASSERT_EQ(saved["aliases"][0]["label"], "Site, renamed");
  EXPECT_TRUE(wait_until([] { return !slot_reference(); }, 60s));
  EXPECT_TRUE(wait_until([&] { return live_children(driver_pid).empty(); }, 60s));
  EXPECT_TRUE(wait_until([] { return edge::mcp::acquire_tool_gate().has_value(); }, 60s));
  // Once the session has ended, a status call finds no session for the reference.
  EXPECT_EQ(browser({{"reference", reference}, {"operation", "status"}}),
            "error: no protected session for this reference");
  // Only the session ends: the driver server itself is still running.
  EXPECT_TRUE(rt::block_on(running_task("pb-admin")));  // the driver itself stays

  ASSERT_EQ(d.call("secrets_set_catalog", {{"enabled", false}}), "null");
  // Disables the catalog and stops every MCP server, so no driver or browser outlives the test.
  rt::block_on(edge::mcp::stop_all_mcp_servers());
}

}  // namespace
}  // namespace dorv::app
