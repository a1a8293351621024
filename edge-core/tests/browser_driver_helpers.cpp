/*
 * Test helpers that start the login site and the protected-browser driver as `node` children and
 * talk to them over pipes, reading newline-ended JSON with deadlines. `DriverProcess` sends
 * JSON-RPC lines on standard input, reads one answer line per request from standard output, and
 * keeps the write end of a second pipe whose read end the child gets as descriptor 2. The browser
 * is tracked through `/proc`: `note_browser_groups` records the process groups of the driver's
 * children while the driver is unreaped, and the destructor and `browser_left` later use those
 * records, checking each for pid reuse. Groups must be noted before the driver is reaped, because
 * afterwards no process has it as parent.
 */
#include "browser_driver_helpers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "dorv/edge/mcp/launch.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::mcp::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Reads from `fd` into `pending` until it holds a line or `limit` passes.
std::optional<std::string> read_line(int fd, std::string& pending, std::string* seen,
                                     std::chrono::milliseconds limit) {
  // The deadline is fixed once, so all the polls of one call share a single `limit` instead of
  // each getting a fresh one.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A line already buffered by an earlier call is returned without touching `fd`: with pending
    // "a\nb" this returns "a" and leaves "b".
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    // Recomputed every round; truncating to milliseconds means less than 1 ms left counts as
    // expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A time-out or a poll error, EINTR included, ends the call; bytes already in `pending` stay
    // there for the next call.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of output (0) or a read error returns nullopt, so a last line without a newline is never
    // returned.
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
    // `seen` gets every raw byte, including parts of lines not yet returned.
    if (seen) seen->append(buffer, static_cast<std::size_t>(n));
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is retried; any other failure or a zero count stops below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone (SIGPIPE is ignored)
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  unsigned long long start = 0;  // clock ticks after boot: tells a reused pid from the first owner
};

std::optional<ProcStat> read_stat(pid_t pid) {
  // Read with read(2): a process that ends between open and read makes the read fail with
  // ESRCH, which a std::ifstream turns into an exception.
  UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[1024];
  // One read of at most 1024 bytes; if the line were longer, the start time could be cut off and
  // the parse below would fail.
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  const std::string text(buffer, static_cast<std::size_t>(n));
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice threads itrealvalue starttime ...": the command may hold
  // blanks and parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat stat;
  stat.pid = pid;
  // After the ')' come field 3 (state), 4 (parent pid) and 5 (process group).
  rest >> stat.state >> stat.parent >> stat.group;
  std::string skipped;
  // Skips fields 6 through 21, so the next read is field 22, the start time.
  for (int field = 6; field < 22 && rest; ++field) rest >> skipped;
  rest >> stat.start;
  // Any field that was missing or not a number sets the stream's fail state, which gives nullopt
  // here.
  if (!rest) return std::nullopt;
  return stat;
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  std::error_code ec;
  // Incremented with an error code: processes come and go while /proc is read, and a throwing
  // increment would end a test (or a destructor) for no fault of the code under test.
  for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Only pid directories count: names of 1 to 9 digits, so `stol` cannot overflow and entries
    // such as "self" are skipped.
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the listing and the read makes `read_stat` fail and is simply
    // left out.
    if (auto stat = read_stat(static_cast<pid_t>(std::stol(name)))) out.push_back(*stat);
  }
  return out;
}

}  // namespace

stdfs::path playwright_shim_path() { return stdfs::path(::dorv::build_tree::source_dir()) / "tests/peers/browser/playwright_shim.cjs"; }

std::vector<pid_t> live_children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& p : all_processes()) {
    // Zombies have ended but are not yet reaped, so they do not count as live.
    if (p.parent == parent && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& p : all_processes()) {
    if (p.group == group && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

LoginSite::LoginSite() {
  ChildCommand command;
  command.program = "node";
  // The site gets its own temporary folder, where `requests.jsonl` and `site-cert.pem` are read
  // later.
  command.args = {(stdfs::path(::dorv::build_tree::source_dir()) / "tests/peers/browser/login_site.mjs").string(), dir_.path().string()};
  command.stdout_mode = Stdio::Pipe;
  auto child = spawn_child(command);
  if (!child) throw std::runtime_error("login site: " + child.error());
  child_.emplace(std::move(*child));
  std::string pending;
  // The site's first output line is a JSON object with "port", "other_port" and "spki"; no line
  // within 60 s is an error.
  auto line = read_line(child_->stdout_pipe().get(), pending, nullptr, 60s);
  if (!line) throw std::runtime_error("login site did not start");
  const Json ready = Json::parse(*line);
  port_ = ready["port"].get<int>();
  other_port_ = ready["other_port"].get<int>();
  spki_ = ready["spki"].get<std::string>();
}

std::string LoginSite::origin() const { return fmt::format("https://login.example.test:{}", port_); }
std::string LoginSite::url(std::string_view path) const { return origin() + std::string(path); }
std::string LoginSite::other_origin() const { return fmt::format("https://127.0.0.1:{}", other_port_); }

std::vector<Json> LoginSite::requests() const {
  std::vector<Json> out;
  std::ifstream in(dir_.path() / "requests.jsonl");
  // The file is read again on every call; if it does not exist yet, the result is empty.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

std::vector<Json> LoginSite::requests_of(std::string_view server) const {
  std::vector<Json> out;
  for (auto& request : requests()) {
    if (request["server"] == server) out.push_back(std::move(request));
  }
  return out;
}

std::string LoginSite::cert_pem() const {
  std::ifstream in(dir_.path() / "site-cert.pem");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json driver_settings(const LoginSite& site) {
  return {{"playwright_module", playwright_shim_path().string()},
          {"headless", true},
          {"certificate_spki", Json::array({site.spki()})}};
}

Json login_policy(const LoginSite& site, std::string_view page, std::string_view submit) {
  return {{"server", "browser"},
          {"field", "login"},
          {"origin", site.origin()},
          {"page_url", site.url(page)},
          {"submit_url", site.url(submit)},
          {"form_selector", "#login"},
          {"bindings", Json::array({{{"selector", "#user"}, {"field", "user"}},
                                    {{"selector", "#pass"}, {"field", "password"}}})},
          {"actions", Json::array({{{"selector", "#next"}, {"name", "next"}},
                                   {{"selector", ".twin"}, {"name", "twin"}}})},
          {"allow_private", true},
          {"ca_pem", nullptr},
          {"address", "127.0.0.1"}};
}

DriverProcess::DriverProcess(Json settings, std::string prefix) {
  ::signal(SIGPIPE, SIG_IGN);
  auto pipe = make_pipe();
  if (!pipe) throw std::runtime_error("pipe: " + pipe.error());
  ChildCommand command;
  command.program = "node";
  // The prefix is joined to the source with nothing between them; the settings travel as one
  // argument after "--".
  command.args = {"-e", prefix + std::string(protected_browser_driver_source()), "--", settings.dump()};
  command.stdin_mode = Stdio::Pipe;
  command.stdout_mode = Stdio::Pipe;
  command.extra_fds = {{pipe->read.get(), 2}};
  auto child = spawn_child(command);
  if (!child) throw std::runtime_error("driver: " + child.error());
  child_.emplace(std::move(*child));
  // The pipes are moved out of the child so that each one can be closed on its own, as
  // `close_stdin` does.
  stdin_ = std::move(child_->stdin_pipe());
  stdout_ = std::move(child_->stdout_pipe());
  private_ = std::move(pipe->write);
}

DriverProcess::~DriverProcess() {
  try {
    // Noted first, while the driver may still be unreaped and its children can still be found.
    note_browser_groups();
  } catch (const std::exception&) {
    // Noting is best effort; the driver is still ended below.
  }
  stdin_.reset();
  private_.reset();
  // Closing both inputs comes before the wait, giving the driver up to 20 s to end before it is
  // killed.
  if (child_ && !child_->reaped() && !child_->wait_for(20s)) child_->kill_and_reap();
  for (const auto& group : groups_) {
    // A negative pid sends SIGKILL to every member of the group.
    if (group_is_ours(group)) ::kill(-group.id, SIGKILL);
  }
}

bool DriverProcess::group_is_ours(const NotedGroup& group) {
  // While any member lives the id cannot be given to a new group; once all are gone it can,
  // to a new process with that pid. So: a leader that is not the one we saw means the id
  // was reused, and no leader means any members left are still the browser's.
  const auto leader = read_stat(group.id);
  if (!leader || leader->state == 'Z') return true;
  // A `leader_start` of 0 means the leader was gone when noted, so a leader seen now must be a
  // later process.
  return group.leader_start != 0 && leader->start == group.leader_start;
}

void DriverProcess::send_raw(std::string_view bytes) {
  if (stdin_) write_all(stdin_.get(), bytes);
}

void DriverProcess::send(const Json& message) { send_raw(message.dump() + "\n"); }

std::optional<Json> DriverProcess::read(std::chrono::milliseconds limit) {
  auto line = read_line(stdout_.get(), pending_, &output_, limit);
  if (!line) return std::nullopt;
  return Json::parse(*line);
}

Json DriverProcess::request(const std::string& method, Json params) {
  // The id advances even when no answer comes, so ids are never reused.
  const int id = next_id_++;
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  send(message);
  auto answer = read();
  // A line with another id is consumed and lost; the caller only sees null.
  if (!answer || (*answer)["id"] != id) return nullptr;
  return (*answer)["result"];
}

std::optional<Json> DriverProcess::call(const std::string& tool, Json arguments) {
  Json result = request("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
  if (!result.is_object()) throw std::runtime_error("no answer to " + tool);
  // An error is accepted only as the exact fixed generic result; any other error content throws
  // and ends the test.
  if (result["isError"] == true) {
    if (result != Json{{"content", Json::array({{{"type", "text"}, {"text", "protected browser operation failed"}}})},
                       {"isError", true}}) {
      throw std::runtime_error("unexpected failure result: " + result.dump());
    }
    return std::nullopt;
  }
  // On success the first content item's text is itself JSON and is parsed.
  return Json::parse(result["content"][0]["text"].get<std::string>());
}

void DriverProcess::write_private(std::string_view bytes) {
  if (private_) write_all(private_.get(), bytes);
}

void DriverProcess::close_stdin() { stdin_.reset(); }
void DriverProcess::close_private() { private_.reset(); }

std::optional<ExitStatus> DriverProcess::wait_exit(std::chrono::milliseconds limit) {
  // Noted before waiting, because once the driver is reaped its children can no longer be found by
  // parent.
  note_browser_groups();
  if (child_->reaped()) return child_->status();
  return child_->wait_for(limit);
}

bool DriverProcess::alive() { return !child_->reaped() && !child_->try_wait(); }

void DriverProcess::kill(int sig) {
  note_browser_groups();
  child_->kill(sig);
}

std::vector<pid_t> DriverProcess::note_browser_groups() {
  // Children are looked up only while the driver is unreaped; afterwards the call just returns the
  // groups already noted.
  if (child_ && !child_->reaped()) {
    for (pid_t pid : live_children(child_->pid())) {
      const auto child = read_stat(pid);
      if (!child || child->group <= 0) continue;
      const bool known = std::any_of(groups_.begin(), groups_.end(), [&](const NotedGroup& g) { return g.id == child->group; });
      if (known) continue;
      const auto leader = read_stat(child->group);
      // The leader's start time is kept for the reuse check in `group_is_ours`; 0 when the leader
      // is missing or a zombie.
      groups_.push_back({child->group, leader && leader->state != 'Z' ? leader->start : 0});
    }
  }
  std::vector<pid_t> ids;
  for (const auto& group : groups_) ids.push_back(group.id);
  return ids;
}

bool DriverProcess::browser_left(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The driver's own children count only while it is unreaped; after that, only the noted groups
    // are checked.
    bool left = child_ && !child_->reaped() && !live_children(child_->pid()).empty();
    for (const auto& group : groups_) left = left || (group_is_ours(group) && !live_members(group.id).empty());
    if (!left) return false;
    // Checked every 100 ms: false as soon as nothing is left, true only once the deadline has
    // passed with something still alive.
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace dorv::edge::mcp::testing
