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
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/secret_string.hpp"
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

constexpr unsigned char kMask = 0x5a;
constexpr std::size_t kSecretSize = 40;  // beyond any short-string buffer

// The secret, masked; made once per process.
const std::vector<unsigned char>& masked_secret() {
  static const std::vector<unsigned char> masked = [] {
    std::vector<unsigned char> random(kSecretSize);
    RAND_bytes(random.data(), static_cast<int>(random.size()));
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<unsigned char> out;
    for (unsigned char r : random) out.push_back(static_cast<unsigned char>(kAlphabet[r % 62]) ^ kMask);
    return out;
  }();
  return masked;
}

SecretString secret() {
  SecretString out;
  out.reserve(kSecretSize);
  for (unsigned char m : masked_secret()) out += static_cast<char>(m ^ kMask);
  return out;
}

bool is_secret(const SecretString& text) {
  if (text.size() != kSecretSize) return false;
  for (std::size_t i = 0; i < kSecretSize; ++i) {
    if ((static_cast<unsigned char>(text.data()[i]) ^ kMask) != masked_secret()[i]) return false;
  }
  return true;
}

// The vault stand-in behind the reader seam: the secret, made when asked for.
rt::Task<Result<std::string>> secret_reader(std::filesystem::path, std::string, std::string) {
  std::string value;
  value.reserve(kSecretSize);
  for (unsigned char m : masked_secret()) value += static_cast<char>(m ^ kMask);
  co_return value;
}

struct Hit {
  std::string where;
  bool libcurl_request = false;
};

// AddressSanitizer's shadow memory (its x86-64 layout): terabytes of mostly untouched pages that
// describe the program's memory and hold none of its data. Reading them through /proc/self/mem
// would take hours.
bool is_sanitizer_shadow([[maybe_unused]] std::uintptr_t start, [[maybe_unused]] std::uintptr_t end) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uintptr_t kShadowBegin = 0x00007fff8000, kShadowEnd = 0x10007fff8000;
  return start >= kShadowBegin && end <= kShadowEnd;
#else
  return false;
#endif
}

// Every place in this process's readable and writable memory where the secret is, except
// inside `skip` (the scanner's own buffer).
std::vector<Hit> find_secret_in_memory(const void* skip) {
  std::vector<Hit> hits;
  const auto& masked = masked_secret();
  constexpr std::size_t kChunk = 1 << 20;
  // The scan buffer is a mapping of its own, skipped by the scan.
  auto* buffer = static_cast<unsigned char*>(
      mmap(nullptr, kChunk + kSecretSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (buffer == MAP_FAILED) return {Hit{"mmap failed"}};
  int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> lines;
  for (std::string line; std::getline(maps, line);) lines.push_back(line);
  for (const auto& line : lines) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields, path);
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (path.find("[vvar]") != std::string::npos || path.find("[vsyscall]") != std::string::npos) continue;
    const auto dash = range.find('-');
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (start == reinterpret_cast<std::uintptr_t>(buffer) || start == reinterpret_cast<std::uintptr_t>(skip)) continue;
    if (is_sanitizer_shadow(start, end)) continue;
    std::size_t carried = 0;
    for (std::uintptr_t at = start; at < end; at += kChunk) {
      const std::size_t want = std::min<std::uintptr_t>(kChunk, end - at);
      ssize_t got = pread(mem, buffer + carried, want, static_cast<off_t>(at));
      if (got <= 0) break;
      const std::size_t filled = carried + static_cast<std::size_t>(got);
      for (std::size_t i = 0; i + kSecretSize <= filled; ++i) {
        if ((buffer[i] ^ kMask) != masked[0]) continue;
        std::size_t k = 1;
        while (k < kSecretSize && (buffer[i + k] ^ kMask) == masked[k]) ++k;
        if (k != kSecretSize) continue;
        Hit hit;
        std::ostringstream where;
        where << path << " +0x" << std::hex << (at - carried + i - start);
        hit.where = where.str();
        const bool bearer_before = i >= 7 && std::memcmp(buffer + i - 7, "Bearer ", 7) == 0;
        const bool line_end_after = i + kSecretSize + 2 <= filled && buffer[i + kSecretSize] == '\r' &&
                                    buffer[i + kSecretSize + 1] == '\n';
        hit.libcurl_request = bearer_before && line_end_after;
        hits.push_back(hit);
      }
      // The last bytes go again at the front, for a secret across two chunks.
      carried = std::min<std::size_t>(filled, kSecretSize - 1);
      std::memmove(buffer, buffer + filled - carried, carried);
    }
  }
  close(mem);
  wipe_bytes(buffer, kChunk + kSecretSize);
  munmap(buffer, kChunk + kSecretSize);
  return hits;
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
      for (unsigned char m : masked_secret()) value += static_cast<char>(m ^ kMask);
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
