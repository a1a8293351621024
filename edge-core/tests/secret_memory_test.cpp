// No copy of a secret outlives its use in this process's memory: after an authenticated
// request, a read from the native vault (the real keychain) and a write of browser values,
// the whole of the process's writable memory (heap, stacks, anonymous mappings, data) is read
// through /proc/self/mem and searched for the secret. The one holder allowed is libcurl's own
// serialized request ("Bearer <secret>\r\n"), which libcurl frees without wiping.
//
// The secret is made at run time and the test keeps it only masked (each byte XOR 0x5a): the
// search itself never puts a plain copy in memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/common/testing/memory_scan.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/secrets/http_executor.hpp"
#include "dorv/edge/secrets/keychain.hpp"
#include "dorv/edge/secrets/native.hpp"
#include "dorv/edge/secrets/native_backend.hpp"
#include "link_test_helpers.hpp"
#include "mcp_test_helpers.hpp"
#include "secret_exec_helpers.hpp"

namespace dorv::edge {
namespace {

namespace ip = boost::asio::ip;
using ws::testing::TestCertificates;

constexpr std::size_t kSecretSize = 40;  // beyond any short-string buffer

// The secret, masked; made once per process.
const dorv::testing::MaskedMarker& masked_secret() {
  static const dorv::testing::MaskedMarker marker(kSecretSize);
  return marker;
}

SecretString secret() {
  SecretString out;
  out.reserve(kSecretSize);
  masked_secret().append_to(out);
  return out;
}

bool is_secret(const SecretString& text) { return text.size() == kSecretSize && masked_secret().found_in(text.view()); }

// The vault stand-in behind the reader seam: the secret, made when asked for.
rt::Task<Result<std::string>> secret_reader(std::filesystem::path, std::string, std::string) {
  std::string value;
  value.reserve(kSecretSize);
  masked_secret().append_to(value);
  co_return value;
}

// Every place in this process's writable memory where the secret is.
std::vector<dorv::testing::MemoryHit> find_secret_in_memory(const void* skip) {
  return dorv::testing::find_in_process_memory(masked_secret(), 0, true, skip);
}

// A loopback HTTPS server that answers 200 to every request and keeps nothing of it.
class QuietHttpsServer {
 public:
  explicit QuietHttpsServer(const TestCertificates& certs) {
    ChildCommand command;
    command.program = "/usr/bin/python3";
    command.args = {"-c",
                    "import http.server, ssl, sys\n"
                    "class H(http.server.BaseHTTPRequestHandler):\n"
                    "    protocol_version = 'HTTP/1.1'\n"
                    "    def do_GET(self):\n"
                    "        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers()\n"
                    "        self.wfile.write(b'ok')\n"
                    "    def log_message(self, *a): pass\n"
                    "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                    "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])\n"
                    "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
                    "print(s.server_address[1], flush=True)\n"
                    "s.serve_forever()\n",
                    certs.cert_file, certs.key_file};
    command.stdout_mode = Stdio::Pipe;
    auto child = spawn_child(command);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    std::string line;
    char c = 0;
    while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    port_ = std::stoi(line);
  }
  int port() const { return port_; }

 private:
  std::optional<Child> child_;
  int port_ = 0;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SecretMemory, NoCopyOfASecretOutlivesItsUse) {
  TestCertificates certs("DNS:api.test");
  QuietHttpsServer server(certs);
  dorv::testing::TempDir data("dorv-secret-memory");

  // 1. An authenticated request carrying the secret as a bearer token.
  const std::string locator = "native://" + std::string(32, 'c');
  const std::string origin = "https://api.test:" + std::to_string(server.port());
  Json grant = {{"kind", "http"},          {"origin", origin},         {"methods", {"GET"}},
                {"paths", {"/ok"}},        {"auth", {{"mode", "bearer"}, {"field", "token"}}},
                {"allow_private", true},   {"allowed_headers", Json::array()},
                {"ca_pem", slurp(certs.ca_file)}};
  secret_testing::set_active_catalog({secret_testing::alias_from(Json{{"alias", "api"},
                                                                      {"provider", "native"},
                                                                      {"locator", locator},
                                                                      {"fields", {"token"}},
                                                                      {"usages", {grant}}})});
  SecretProviderContext context;
  context.data_dir = data.path();
  context.read_native = secret_reader;
  SecretHttpExecutorOptions options;
  options.resolve = [](const std::string&, std::uint16_t port) -> Result<CheckedAddressList> {
    return CheckedAddressList{{ip::make_address("127.0.0.1"), port}};
  };
  auto answered = rt::block_on(execute_secret_http_request(
      context, Json{{"reference", "secret://api/token"}, {"url", origin + "/ok"}}, options));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_NE(answered->dump().find("\\\"status\\\":200"), std::string::npos) << answered->dump();
  secret_testing::set_active_catalog({});

  // 2. The secret stored in the real keychain and read back as the vault reads it.
  const std::string identifier(32, 'd');
  auto service = native_vault_service(data.path());
  ASSERT_TRUE(service) << service.error();
  {
    std::map<std::string, SecretString> values;
    values.emplace("token", secret());
    auto encoded = encode_native_values(values);
    ASSERT_TRUE(encoded) << encoded.error();
    ASSERT_TRUE(keychain_store(*service, native_vault_account(identifier), encoded->view()));
  }
  {
    auto read = rt::block_on(read_native_secret_field(data.path(), "native://" + identifier, "token"));
    ASSERT_TRUE(read) << read.error();
    SecretString value(std::move(*read));
    EXPECT_TRUE(is_secret(value));
  }
  (void)keychain_delete(*service, native_vault_account(identifier));

  // 3. Browser values written on a private channel (here to /dev/null).
  {
    mcp::PrivateBrowserChannel channel(UniqueFd(open("/dev/null", O_WRONLY | O_CLOEXEC)));
    std::map<std::string, SecretString> values;
    values.emplace("password", secret());
    ASSERT_TRUE(mcp::write_private_browser_values(channel, "session-1", values));
  }

  auto hits = find_secret_in_memory(nullptr);
  std::size_t ours = 0;
  for (const auto& hit : hits) {
    if (hit.libcurl_request) continue;
    ++ours;
    ADD_FAILURE() << "a copy of the secret at " << hit.where;
  }
  EXPECT_EQ(ours, 0u);
  std::printf("secret copies: %zu in libcurl's serialized request, %zu elsewhere\n", hits.size() - ours, ours);

  // The search finds what is there: a live copy is found.
  SecretString live = secret();
  auto found = find_secret_in_memory(nullptr);
  EXPECT_FALSE(found.empty()) << "the scan missed a live copy";
}

rt::Task<bool> server_running(std::string id) {
  auto& tables = mcp::mcp_server_tables();
  auto guard = co_await tables.running_lock.lock();
  co_return tables.running.contains(id);
}

// An MCP server's environment: a keychain value (a "keyring://tool_secret." reference, read
// through the launch's keychain seam as the Secret Service would give it) and a literal value,
// each in its own run. The server is started, then synced away; afterwards no copy is left:
// the configuration, the child's environment block and the start hold them as secret strings.
TEST(SecretMemory, McpServerEnvironmentLeavesNoCopy) {
  mcp::testing::ignore_sigpipe();
  for (bool from_keychain : {true, false}) {
    SCOPED_TRACE(from_keychain ? "keychain value" : "literal value");
    Json server = {{"id", "s"},
                   {"name", "s"},
                   {"command", "/usr/bin/python3"},
                   {"args", {mcp::testing::line_server_path().string()}},
                   {"enabled", true},
                   {"env", Json::object()}};
    std::string& value = (server["env"]["API_KEY"] = "").get_ref<std::string&>();
    if (from_keychain) {
      value = "keyring://tool_secret.x";
    } else {
      value.reserve(kSecretSize);
      masked_secret().append_to(value);
    }
    auto config = McpServerConfig::from_json(server);
    wipe_string(value);  // the test's own copy, as the command's arguments go after the read
    ASSERT_TRUE(config) << config.error();

    mcp::McpSyncOptions options;
    options.launch = mcp::default_launch_environment("dorv-secret-memory");
    bool asked = false;
    options.launch.read_keychain = [&](std::string_view, std::string_view account)
        -> Result<std::optional<SecretString>> {
      asked = true;
      if (account != "tool_secret.x") return std::optional<SecretString>();
      return std::optional<SecretString>(secret());
    };
    rt::block_on(mcp::mcp_sync_servers({*std::move(config)}, options));
    ASSERT_TRUE(rt::block_on(server_running("s"))) << "the server did not start";
    EXPECT_EQ(asked, from_keychain);
    rt::block_on(mcp::mcp_sync_servers({}, options));

    // (libcurl's serialized request of the test above, when it ran first, holds the same
    // secret; it is libcurl's and allowed there.)
    std::size_t ours = 0;
    for (const auto& hit : find_secret_in_memory(nullptr)) {
      if (hit.libcurl_request) continue;
      ++ours;
      ADD_FAILURE() << "a copy of the secret at " << hit.where;
    }
    EXPECT_EQ(ours, 0u);
  }
}

}  // namespace
}  // namespace dorv::edge
