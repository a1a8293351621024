/*
 * Starts the two test agents as real children through start_child_with_channel, each with its own
 * temp directory holding a record file of what the agent received, and reads that file back as
 * complete lines or parsed JSON. Other helpers poll /proc to list the members of a process group
 * and to hold another write end of a process's standard output. The runtime's awaitables become
 * blocking calls, either through block_on or through a coroutine that races a steady_timer on a
 * strand while the test thread waits on its future. Every wait is bounded, and on timeout it
 * returns false or nothing rather than throwing.
 */
#include "acp_test_helpers.hpp"

#include "dorv/edge/acp/process_group.hpp"
#include "dorv/edge/fs/read_bounded.hpp"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::acp::testing {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Both paths sit under the source tree, so the agents run from their checked-in scripts and not
// from the build output.
stdfs::path fault_agent_path() { return stdfs::path(::dorv::build_tree::source_dir()) / "tests/peers/acp/fault_agent.py"; }
stdfs::path conformance_agent_path() { return stdfs::path(::dorv::build_tree::source_dir()) / "tests/peers/acp/conformance_agent.mjs"; }

// The setting covers the whole process: a write to a pipe whose reader has exited then fails with
// EPIPE instead of killing the test runner.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

UniqueFd hold_output_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/1";
  // O_CLOEXEC keeps children started later from inheriting this write end, which would keep the
  // output open longer than the returned handle does.
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
}

std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Skips entries such as "self" or "sys"; std::stoi below then only ever sees an all-digit
    // name.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may go between the listing and the read: a failed open or read skips it.
    UniqueFd fd(::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    auto text = read_small_file_capped(fd.get(), 4097);
    if (!text) continue;
    auto stat = parse_process_stat(*text);
    // The pid comes from the directory name, so a process counts only if its stat line was read
    // and parsed.
    if (stat && static_cast<pid_t>(stat->group) == group) members.push_back(std::stoi(name));
  }
  return members;
}

bool wait_group_vanished(pid_t group) {
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!group_members(group).empty()) {
    // The deadline is checked only after a scan, so a group found empty on the last scan still
    // counts as vanished.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TestAgent::~TestAgent() = default;

TestAgent TestAgent::fault(Json script, bool answer_all, ChannelOptions options, std::shared_ptr<AgentCallbacks> callbacks) {
  ignore_sigpipe();
  TestAgent agent;
  // Members are destroyed in reverse order, so the agent child and its channel go before this
  // directory and its record are removed.
  agent.dir_ = std::make_unique<dorv::testing::TempDir>("dorv-acp-agent");
  agent.record_ = agent.dir_->path() / "record";
  ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {fault_agent_path().string(), "--record", agent.record_.string()};
  // A null script passes no --script at all, leaving the fault agent to its own defaults.
  if (!script.is_null()) {
    command.args.push_back("--script");
    command.args.push_back(to_compact(script));
  }
  if (answer_all) command.args.push_back("--answer-all");
  command.stderr_mode = Stdio::Inherit;
  auto started = start_child_with_channel(command, options, std::move(callbacks));
  if (!started) throw std::runtime_error("fault agent: " + started.error());
  agent.agent_.emplace(std::move(*started));
  return agent;
}

TestAgent TestAgent::conformance(Json script, ChannelOptions options, std::shared_ptr<AgentCallbacks> callbacks) {
  ignore_sigpipe();
  TestAgent agent;
  agent.dir_ = std::make_unique<dorv::testing::TempDir>("dorv-acp-agent");
  agent.record_ = agent.dir_->path() / "record";
  ChildCommand command;
  command.program = "node";
  // The conformance agent always gets --script, an empty object by default.
  command.args = {conformance_agent_path().string(), "--script", to_compact(script), "--record", agent.record_.string()};
  command.stderr_mode = Stdio::Inherit;
  auto started = start_child_with_channel(command, options, std::move(callbacks));
  if (!started) throw std::runtime_error("conformance agent: " + started.error());
  agent.agent_.emplace(std::move(*started));
  return agent;
}

std::vector<std::string> TestAgent::lines() {
  std::ifstream in(record_, std::ios::binary);
  std::stringstream all;
  // If the record does not exist yet, nothing is read and the result is an empty list.
  all << in.rdbuf();
  std::string text = all.str();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    // Each line keeps its '\n' (end - start + 1). For example, "a\nb" gives only "a\n", while "b"
    // waits for its newline.
    out.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> TestAgent::wait_for_lines(std::size_t count) {
  auto until = std::chrono::steady_clock::now() + kHangBound;
  for (;;) {
    auto got = lines();
    // At the deadline it returns whatever has arrived, possibly fewer than `count`, so callers
    // must check the size.
    if (got.size() >= count || std::chrono::steady_clock::now() > until) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<Json> TestAgent::records() {
  std::vector<Json> out;
  // Json::parse throws on a malformed line. Only newline-terminated lines reach it.
  for (const auto& line : lines()) out.push_back(Json::parse(line));
  return out;
}

std::vector<Json> TestAgent::wait_for_records(std::size_t count) {
  std::vector<Json> out;
  for (const auto& line : wait_for_lines(count)) out.push_back(Json::parse(line));
  return out;
}

// The temporary stream closes at the end of the statement, so the file exists and is flushed when
// this returns.
void AnswerGate::open() const { std::ofstream(dir_.path() / "open") << "open"; }

Status fault_do(const AgentConnection& connection, Json actions) {
  Json message = {{"jsonrpc", "2.0"}, {"method", "fault/do"}, {"params", {{"actions", std::move(actions)}}}};
  return connection_send(connection, to_compact(message));
}

std::optional<std::vector<std::string>> lines_before_marker(const AgentConnection& connection,
                                                            const std::function<std::vector<std::string>()>& lines) {
  // The shared counter gives every call a distinct marker, starting at 1, so a marker left by an
  // earlier call never matches.
  static std::atomic<int> markers{0};
  const std::string marker =
      to_compact(Json{{"jsonrpc", "2.0"}, {"method", "test/marker"}, {"params", {{"n", ++markers}}}});
  if (!connection_send(connection, marker)) return std::nullopt;
  std::vector<std::string> seen;
  auto at = seen.end();
  // Both `at` and `seen` are set on every poll, so `at` always points into the current `seen`.
  const bool arrived = wait_until([&] {
    seen = lines();
    at = std::find_if(seen.begin(), seen.end(), [&](const std::string& line) {
      return line == marker || line == marker + "\n";  // with or without its newline
    });
    return at != seen.end();
  });
  if (!arrived) return std::nullopt;
  // Drops the marker and anything recorded after it.
  seen.erase(at, seen.end());
  return seen;
}

Result<Json> request(const AgentConnection& connection, const std::string& method, const Json& params) {
  auto waiter = start_request(connection, method, params);
  // A failure to start the request is returned without any waiting.
  if (!waiter) return Err(waiter.error());
  return await_blocking(*waiter);
}

Result<Json> await_blocking(ResponseWaiter& waiter) {
  return rt::block_on(await_response(waiter));
}

std::optional<Result<Json>> await_within(ResponseWaiter& waiter, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto wait = [&waiter, limit]() -> rt::Task<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (waiter.ready() || timer.async_wait(asio::use_awaitable));
    // Index 0 means the waiter became ready before the timer fired.
    co_return first.index() == 0;
  };
  // On a strand: `||` cancels the loser from the winner's thread.
  if (!asio::co_spawn(asio::make_strand(rt::io()), wait(), asio::use_future).get()) return std::nullopt;
  // Reached only after ready() won, so an outcome is there to take.
  return waiter.take();
}

bool wait_task_finished(const AgentConnection& connection) {
  using namespace asio::experimental::awaitable_operators;
  auto wait = [&connection]() -> rt::Task<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, kHangBound);
    auto first = co_await (connection.task_finished() || limit.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
  };
  // On a strand: `||` cancels the loser from the winner's thread.
  return asio::co_spawn(asio::make_strand(rt::io()), wait(), asio::use_future).get();
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // `done` is checked before the deadline, so a condition that holds on the final poll still
  // yields true.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace dorv::edge::acp::testing
