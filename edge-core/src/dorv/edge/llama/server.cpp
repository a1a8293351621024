#include "dorv/edge/llama/server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "dorv/common/log.hpp"
#include "dorv/edge/llama/locate.hpp"

namespace dorv::edge {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::size_t kKeyBytes = 24;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

const std::shared_ptr<spdlog::logger>& runtime_log() {
  static const auto log = log::logger("dorv_edge_core::llama::runtime");
  return log;
}

// Every live server, so the exit path reaches children that requests still hold. Children are
// started under the same lock, so a stop never misses one that is being started.
struct ChildRegistry {
  std::mutex mutex;
  std::set<LlamaServer*> servers;
};
ChildRegistry& registry() {
  static ChildRegistry instance;
  return instance;
}
std::atomic<bool> g_stopping{false};

std::string errno_text(int error) { return std::strerror(error); }

// Binds 127.0.0.1:0, reads the port the system chose and closes the socket again, so the
// child can bind it a moment later. No listen(): a socket that listened would leave the
// port in a state another bind can share; the gap until the child binds is closed by the
// owner check after the health wait instead.
Result<std::uint16_t> reserve_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(fmt::format("reserve loopback port: {}", errno_text(errno)));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    return Err(fmt::format("reserve loopback port: {}", errno_text(error)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    ::close(fd);
    return Err(fmt::format("read reserved port: {}", errno_text(error)));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Whether the file begins as the kernel's loader would run it: an ELF header or "#!".
bool starts_like_a_program(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  char head[4] = {};
  in.read(head, sizeof head);
  const auto got = in.gcount();
  if (got >= 4 && std::string_view(head, 4) == "\x7f" "ELF") return true;
  return got >= 2 && head[0] == '#' && head[1] == '!';
}

// 24 bytes from the kernel's random source as 48 lowercase hex digits. There is no fallback:
// a guessable key would let any local program use the server.
Result<std::string> make_access_key() {
  unsigned char bytes[kKeyBytes];
  std::size_t got = 0;
  while (got < kKeyBytes) {
    ssize_t n = ::getrandom(bytes + got, kKeyBytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("llama-server access key: {}", errno_text(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string key;
  key.reserve(2 * kKeyBytes);
  for (unsigned char byte : bytes) fmt::format_to(std::back_inserter(key), "{:02x}", byte);
  return key;
}

// The inodes of the TCP sockets listening on `port` on a loopback or wildcard address, from
// the kernel's socket tables (IPv4 and IPv6). nullopt when no table can be read.
std::optional<std::set<std::string>> loopback_listeners(std::uint16_t port) {
  const std::string port_hex = fmt::format("{:04X}", port);
  bool read_any = false;
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    read_any = true;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || local.substr(colon + 1) != port_hex || state != "0A") continue;
      std::string host = local.substr(0, colon);
      bool ours_to_check = host == "0100007F" || host.find_first_not_of('0') == std::string::npos ||
                           host == "00000000000000000000000001000000" ||  // ::1
                           host == "0000000000000000FFFF00000100007F";    // ::ffff:127.0.0.1
      if (ours_to_check) inodes.insert(inode);
    }
  }
  if (!read_any) return std::nullopt;
  return inodes;
}

// Whether the loopback port the server was told to use is served by the child itself and by
// nobody else. Another local program could take the port between our reservation and the
// child's bind; the first request would then hand it the access key and the prompt.
Status check_port_owner(pid_t pid, std::uint16_t port) {
  const auto listeners = loopback_listeners(port);
  const std::string stranger = fmt::format("llama-server port {} is not held by llama-server (pid {})", port, pid);
  if (!listeners) return Err(fmt::format("llama-server port {}: cannot read the socket tables", port));
  if (listeners->empty()) return Err(stranger);
  std::set<std::string> held;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.ends_with("]")) {
      held.insert(target.substr(8, target.size() - 9));
    }
  }
  for (const auto& inode : *listeners)
    if (!held.contains(inode)) return Err(stranger);
  return {};
}

// Kills the child of a start that failed its health wait and forms the error.
std::unexpected<std::string> fail_start(LlamaServerRef& server, std::string message) {
  server->kill_and_reap();
  server.reset();
  return Err(std::move(message));
}

Status wait_until_healthy(LlamaServerRef& server, const LlamaTimings& timings) {
  const auto deadline = Clock::now() + timings.health_deadline;
  const std::string health_url = server->base_url() + "/health";
  for (;;) {
    if (g_stopping.load()) return fail_start(server, "llama-server start cancelled: the application is exiting");
    if (auto status = server->try_wait()) {
      return Err(fmt::format("llama-server exited before becoming healthy ({})", status->describe()));
    }
    auto answer = server->agent().get_status(health_url, timings.health_request_limit);
    if (answer && *answer < 400) {
      if (auto owned = check_port_owner(server->pid(), server->port()); !owned) {
        return fail_start(server, std::move(owned).error());
      }
      return {};
    }
    if (Clock::now() >= deadline) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timings.health_deadline).count();
      return fail_start(server, fmt::format("llama-server did not become healthy within {}s", seconds));
    }
    std::this_thread::sleep_for(timings.health_poll);
  }
}

}  // namespace

LlamaServer::LlamaServer(Child child, std::uint16_t port, std::string api_key, fs::path model_path, ServerOpts opts,
                         HttpAgent agent)
    : child_(std::move(child)),
      pid_(child_.pid()),
      port_(port),
      api_key_(std::move(api_key)),
      model_path_(std::move(model_path)),
      opts_(std::move(opts)),
      agent_(agent) {}

LlamaServer::~LlamaServer() {
  {
    std::lock_guard lock(registry().mutex);
    registry().servers.erase(this);
  }
  kill_and_reap();
}

std::string LlamaServer::base_url() const { return fmt::format("http://{}:{}", kLoopback, port_); }

std::optional<ExitStatus> LlamaServer::try_wait() {
  std::lock_guard lock(child_mutex_);
  return child_.reaped() ? child_.status() : child_.try_wait();
}

void LlamaServer::signal(int signal) {
  std::lock_guard lock(child_mutex_);
  child_.kill(signal);
}

std::optional<ExitStatus> LlamaServer::wait_for(std::chrono::milliseconds limit) {
  // Polled in short steps so the exit path can take the child in between.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto status = try_wait()) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void LlamaServer::kill_and_reap() {
  std::lock_guard lock(child_mutex_);
  if (!child_.reaped()) child_.kill_and_reap();
}

std::vector<std::string> llama_server_args(const fs::path& model_path, std::uint16_t port, const ServerOpts& opts) {
  const bool f16 = opts.kv_cache_type == "f16";
  std::vector<std::string> args = {
      "--model",        model_path.string(),
      "--host",         kLoopback,
      "--port",         std::to_string(port),
      "--ctx-size",     std::to_string(opts.ctx_size),
      "--flash-attn",   f16 ? opts.flash_attn : std::string("on"),
      "--jinja",        "--context-shift",
      "-lv",            "1",
  };
  if (!f16) {
    args.insert(args.end(), {"--cache-type-k", opts.kv_cache_type, "--cache-type-v", opts.kv_cache_type});
  }
  return args;
}

Result<LlamaServerRef> spawn_llama_server(const fs::path& model_path, const ServerOpts& opts,
                                          const LlamaTimings& timings) {
  // An empty path would read as "model not found: " with nothing after it.
  if (model_path.empty()) return Err(std::string(kNoModelPathGiven));
  std::error_code ec;
  auto model_status = fs::status(model_path, ec);
  if (ec || !fs::exists(model_status)) return Err(fmt::format("model not found: {}", model_path.string()));
  fs::path program = DORV_TRY(locate_llama_server());
  std::uint16_t port = DORV_TRY(reserve_loopback_port());
  std::string key = DORV_TRY(make_access_key());
  HttpAgent agent(timings.agent);

  // What the system's start would report for a file it cannot run (the wrapper below would
  // only exit): a folder or a file without execute permission.
  if (!fs::is_regular_file(program, ec)) return Err(fmt::format("spawn {}: {}", program.string(), errno_text(EACCES)));
  if (::access(program.c_str(), X_OK) != 0) return Err(fmt::format("spawn {}: {}", program.string(), errno_text(errno)));
  // The wrapper execs with a fallback to /bin/sh for a file the kernel cannot run; the server
  // is an ELF program or a "#!" script, and anything else fails as the kernel would fail it.
  if (!starts_like_a_program(program)) return Err(fmt::format("spawn {}: {}", program.string(), errno_text(ENOEXEC)));

  ChildCommand command;
  command.args = llama_server_args(model_path, port, opts);
  // setpriv (util-linux) sets PR_SET_PDEATHSIG and then execs the server in place, so the
  // server dies with the child keeper that started it even if the keeper is killed. Without
  // it the keeper, the exit path and the orphan kill of the next start still stop the child.
  if (::access(kSetpriv, X_OK) == 0) {
    command.program = kSetpriv;
    command.args.insert(command.args.begin(), {"--pdeathsig", "KILL", "--", program.string()});
  } else {
    command.program = program.string();
  }
  command.env = current_environment();
  set_env_entry(*command.env, "LLAMA_API_KEY", key);
  if (auto owner = lock_llama_paths()->owner) set_env_entry(*command.env, kLlamaOwnerEnv, *owner);
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Inherit;
  set_llama_library_path(command);

  LlamaServerRef server;
  {
    std::lock_guard lock(registry().mutex);
    if (g_stopping.load()) return Err("llama-server start cancelled: the application is exiting");
    auto child = spawn_child(command);
    if (!child) {
      // The helper's text starts with the program it ran; ours names the server instead.
      std::string_view cause = child.error();
      if (cause.starts_with(command.program + ": ")) cause.remove_prefix(command.program.size() + 2);
      return Err(fmt::format("spawn {}: {}", program.string(), cause));
    }
    server = std::make_shared<LlamaServer>(std::move(*child), port, std::move(key), model_path, opts, agent);
    registry().servers.insert(server.get());
  }
  runtime_log()->info("llama-server pid {} starting on {} for {}", server->pid(), server->base_url(),
                      model_path.string());
  DORV_TRY(wait_until_healthy(server, timings));
  return server;
}

void shutdown_llama_server(LlamaServerRef server, const LlamaTimings& timings) {
  if (!server) return;
  server->signal(SIGTERM);
  if (!server->wait_for(timings.shutdown_grace)) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timings.shutdown_grace).count();
    runtime_log()->warn("llama-server shutdown: no exit within {}s of SIGTERM (pid {}); killing it", seconds,
                        server->pid());
  }
  // Releasing the server kills (when still running) and reaps it.
  server.reset();
}

void kill_all_llama_children() {
  g_stopping.store(true);
  std::lock_guard lock(registry().mutex);
  for (LlamaServer* server : registry().servers) server->kill_and_reap();
}

void allow_llama_starts() { g_stopping.store(false); }

}  // namespace dorv::edge
