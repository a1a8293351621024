/*
 * Test helpers for the protected browser: a clock the test moves by hand, a clock that scales real
 * waits, a fake driver server started through the real launch path, and builders for grants,
 * aliases, the catalog and sessions. Shared state lives in the MCP server tables, the browser
 * session slot and the secret catalog. Each is read or written under its own async lock by a small
 * coroutine run with block_on. FakeDriverServer puts its server straight into the running table,
 * and its destructor cancels that server by id.
 */
#include "browser_session_helpers.hpp"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "dorv/edge/mcp/launch.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::testing {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

rt::Task<std::shared_ptr<mcp::RunningMcpServer>> running_task(std::string id) {
  auto& tables = mcp::mcp_server_tables();
  auto guard = co_await tables.running_lock.lock();
  auto it = tables.running.find(id);
  co_return it == tables.running.end() ? nullptr : it->second;
}

// Reads the reference under the slot's lock and gives nullopt while no session is held.
rt::Task<std::optional<std::string>> slot_reference_task() {
  auto& slot = browser_session_slot();
  auto guard = co_await slot.lock.lock();
  if (!slot.session) co_return std::nullopt;
  co_return slot.session->reference;
}

rt::Task<void> install_task(std::vector<SecretAlias> aliases) {
  auto& catalog = edge_secret_catalog();
  auto guard = co_await catalog.lock.lock();
  catalog.aliases = std::move(aliases);
}

}  // namespace

std::chrono::steady_clock::time_point ManualBrowserClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

// The sleep waits on a one-slot signal that only advance sends, so real time never ends it.
// Example: a 500 ms sleep started at now_ 0 ends only once advance has brought now_ to 500 ms or
// more.
rt::Task<void> ManualBrowserClock::sleep_for(std::chrono::milliseconds duration) {
  auto wake = std::make_shared<Signal>(rt::io().get_executor(), 1);
  {
    std::lock_guard lock(mutex_);
    sleepers_.push_back(Sleeper{now_ + duration, wake});
  }
  co_await wake->async_receive(asio::use_awaitable);
}

void ManualBrowserClock::advance(std::chrono::milliseconds by) {
  std::vector<std::shared_ptr<Signal>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    // Due sleepers are taken off the list under the lock, so each one is woken once even if
    // advance is called again.
    std::erase_if(sleepers_, [&](const Sleeper& s) {
      if (s.due > now_) return false;
      due.push_back(s.wake);
      return true;
    });
  }
  // Signals are sent after the mutex is released.
  for (auto& wake : due) wake->try_send(boost::system::error_code());
}

std::size_t ManualBrowserClock::sleepers() {
  std::lock_guard lock(mutex_);
  // A cancelled sleep stays listed until its time: count only the ones still waited on.
  std::size_t n = 0;
  // The list holds one pointer and a waiting coroutine holds the other. A sleep whose coroutine is
  // gone has a use_count of 1 and is not counted.
  for (const auto& s : sleepers_) n += s.wake.use_count() > 1 ? 1 : 0;
  return n;
}

rt::Task<void> ScaledBrowserClock::sleep_for(std::chrono::milliseconds duration) {
  // The multiplication comes first, so integer division loses little. Example: multiplier_ 3 and
  // divisor_ 2 turn 20 ms into 30 ms.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration * multiplier_ / divisor_);
  co_await timer.async_wait(asio::use_awaitable);
}

// Builds node code that spawns the python fake with the script and record paths. The paths pass
// through Json dump, so quotes and backslashes come out as valid JS strings. The exit code passes
// through, a null code becomes 1, and SIGTERM is forwarded to the fake.
std::string fake_driver_text(const stdfs::path& script, const stdfs::path& record) {
  const auto driver = stdfs::path(::dorv::build_tree::source_dir()) / "tests/peers/browser/fake_driver.py";
  // The fake gets this process's standard streams and descriptor 2, as the real driver has them.
  return fmt::format(
      "const c = require('child_process').spawn('/usr/bin/python3', [{}, {}, {}], {{stdio: 'inherit'}});"
      "c.on('exit', (code) => process.exit(code ?? 1));"
      "process.on('SIGTERM', () => c.kill('SIGTERM'));",
      Json(driver.string()).dump(), Json(script.string()).dump(), Json(record.string()).dump());
}

FakeDriverServer::FakeDriverServer(std::string id, Json script) : id_(std::move(id)) {
  const auto script_path = dir_.path() / "script.json";
  std::ofstream(script_path) << script.dump();
  // The record file is created empty, so records() can read it before the fake has written
  // anything.
  std::ofstream(dir_.path() / "record.jsonl").flush();
  Json config = {{"id", id_},
                 {"name", "fake driver " + id_},
                 {"command", ""},
                 {"enabled", true},
                 {"protected_browser", {{"playwright_module", "/nonexistent/playwright"}, {"headless", true}}}};
  mcp::McpSyncOptions options;
  options.launch = mcp::default_launch_environment("dorv-test");
  options.launch.tool_path = [] { return std::string("/usr/bin:/bin"); };
  options.launch.browser_driver = fake_driver_text(script_path, dir_.path() / "record.jsonl");
  options.initialize_limit = 60s;
  auto parsed = McpServerConfig::from_json(config);
  if (!parsed) throw std::runtime_error("fake driver config: " + parsed.error());
  // Only this server: a sync with a list removes every other, so start it directly.
  auto started = rt::block_on(mcp::start_mcp_server(*parsed, options));
  if (!started) throw std::runtime_error("fake driver start: " + started.error());
  // insert_or_assign replaces any entry that already has this id.
  auto insert = [](std::string id, std::shared_ptr<mcp::RunningMcpServer> server) -> rt::Task<void> {
    auto& tables = mcp::mcp_server_tables();
    auto guard = co_await tables.running_lock.lock();
    tables.running.insert_or_assign(std::move(id), std::move(server));
  };
  rt::block_on(insert(id_, std::move(*started)));
}

// Cancels by id, so whatever server holds that id in the table at this point is the one stopped.
FakeDriverServer::~FakeDriverServer() { rt::block_on(mcp::cancel_mcp_server(id_, "test end")); }

std::shared_ptr<mcp::RunningMcpServer> FakeDriverServer::running() { return rt::block_on(running_task(id_)); }

BrowserDriverHandle FakeDriverServer::handle() {
  auto server = running();
  if (!server) throw std::runtime_error("fake driver is not running");
  // Throws once the server has left the running table, for example after a cancel.
  return BrowserDriverHandle{id_, server->service, server->private_channel, server->generation};
}

std::vector<Json> FakeDriverServer::records() {
  std::vector<Json> out;
  std::ifstream in(dir_.path() / "record.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped. Any other line must be valid JSON, or parse throws.
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Creating the file lets a scripted reply whose "hold" names this path go on.
void FakeDriverServer::release() { std::ofstream(hold_path()).flush(); }

BrowserGrant test_grant(std::string server, std::string origin) {
  BrowserGrant grant;
  grant.server = std::move(server);
  grant.field = "login";
  grant.origin = origin;
  grant.page_url = origin + "/good";
  grant.submit_url = origin + "/session";
  grant.form_selector = "#login";
  grant.bindings = {BrowserBinding{"login", "#user"}, BrowserBinding{"password", "#pass"}};
  grant.actions = {BrowserAction{"next", "#next"}};
  grant.allow_private = true;
  return grant;
}

SecretAlias test_alias(std::string server, std::string origin) {
  SecretAlias alias;
  alias.alias = "site";
  alias.provider = SecretProviderValue{SecretProvider::Native};
  alias.locator = "native://0123456789abcdef0123456789abcdef";
  alias.fields = {"login", "password"};
  alias.usages = {SecretUsage{test_grant(std::move(server), std::move(origin))}};
  alias.label = "Site";
  return alias;
}

void install_catalog(std::vector<SecretAlias> aliases) { rt::block_on(install_task(std::move(aliases))); }

BrowserSession test_session(std::string reference, SecretAlias alias, BrowserDriverHandle driver) {
  // Takes the tool gate for writing and throws if anything holds it. The session keeps the write
  // lock, so forwarded tools stay shut for as long as the session lives.
  auto gate = mcp::tool_gate().try_write();
  if (!gate) throw std::runtime_error("the tool gate is not free");
  BrowserSession session;
  session.reference = std::move(reference);
  session.grant = std::get<BrowserGrant>(alias.usages.front().grant);
  session.alias = std::move(alias);
  session.driver = std::move(driver);
  session.driver_session = "0b6f3f0e-0000-4000-8000-000000000001";
  session.last_used = browser_clock()->now();
  session.gate = std::move(*gate);
  return session;
}

std::optional<std::string> slot_reference() { return rt::block_on(slot_reference_task()); }

// Polls every 10 ms until the condition holds or the limit passes, and returns whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return ::dorv::testing::eventually(condition, limit, 10ms);
}

}  // namespace dorv::edge::testing
