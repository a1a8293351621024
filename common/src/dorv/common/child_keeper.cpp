#include <dorv/common/child_keeper.hpp>

#include <dorv/common/child_reaper.hpp>
#include <dorv/common/child_spawn.hpp>
#include <dorv/common/log.hpp>
#include <dorv/common/process_tree.hpp>
#include <dorv/common/secret_string.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>
#include <thread>
#include <utility>

namespace dorv {
namespace {

// How the keeper is told apart from a normal start of the executable: its argv[0] and this
// variable, which names its socket's descriptor.
constexpr const char* kKeeperName = "dorv-child-keeper";
constexpr const char* kKeeperEnv = "DORV_CHILD_KEEPER=3";
constexpr int kKeeperSocket = 3;
// What a new keeper writes first, so that the program knows the executable really became one.
constexpr char kHello = 'K';
constexpr std::chrono::seconds kHelloLimit{10};
// How long the keeper waits for a reaper's report on a child that has ended.
constexpr std::chrono::milliseconds kReportLimit{2000};

// The wire between the program and its keeper: a request is a header, optionally carrying
// descriptors, then `body` bytes; requests that answer get one Reply.
enum class Op : std::uint32_t { Spawn = 1, Reap, Peek, Release, Watch, Forget };
struct Header {
  Op op;
  std::int32_t arg;  // Spawn: the group to join (0: its own); otherwise a pid or group
  std::uint32_t body;
  std::uint32_t fds;
};
struct Reply {
  std::int32_t a;  // Spawn: the pid, or -errno. Reap/Peek: 0 running, 1 exited, 2 unknown
  std::int32_t b;  // Reap/Peek: the raw wait status
};
constexpr std::uint32_t kMaxBody = 64u << 20;
constexpr std::uint32_t kMaxFds = 250;  // below the kernel's SCM_MAX_FD

using WipedBytes = SecretString::Buffer;

bool write_all(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends a header with `fds` attached, then the body.
bool send_request(int socket, const Header& header, const std::vector<int>& fds, std::string_view body) {
  iovec part{const_cast<Header*>(&header), sizeof header};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  std::vector<char> control;
  if (!fds.empty()) {
    control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&message);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent <= 0) return false;
  if (static_cast<std::size_t>(sent) < sizeof header &&
      !write_all(socket, reinterpret_cast<const char*>(&header) + sent, sizeof header - static_cast<std::size_t>(sent))) {
    return false;
  }
  return write_all(socket, body.data(), body.size());
}

void put_u32(WipedBytes& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }
void put_text(WipedBytes& out, const char* text) { out.append(text, std::strlen(text) + 1); }

// ---------------------------------------------------------------------------------------------
// The keeper's side.

class KeeperProcess {
 public:
  explicit KeeperProcess(int socket) : socket_(socket) {}

  [[noreturn]] void run() {
    const int child_events = notice_child_ends();
    (void)write_all(socket_, &kHello, 1);
    std::vector<pollfd> watched;
    std::vector<pid_t> reported;  // the child whose reaper each report socket belongs to
    while (true) {
      const bool notified = child_events >= 0;
      watched = {{socket_, POLLIN, 0}, {child_events, POLLIN, 0}};
      reported.clear();
      for (const auto& [child, report] : reports_) {
        watched.push_back({report, POLLIN, 0});
        reported.push_back(child);
      }
      if (::poll(watched.data(), watched.size(), notified ? -1 : 100) < 0 && errno != EINTR) break;
      for (std::size_t i = 0; i < reported.size(); ++i) {
        if (watched[i + 2].revents) take_report(reported[i]);
      }
      if (!notified || (watched[1].revents & POLLIN)) {
        drain_child_ends(child_events);
        reap_strays();
      }
      if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) && !serve_one()) break;
    }
    end_everything();
    ::_exit(0);
  }

 private:
  // One request; false when the program is gone (or spoke nonsense, which only it could).
  bool serve_one() {
    Header header{};
    std::vector<int> fds;
    if (!receive_header(header, fds)) return false;
    WipedBytes body;
    bool ok = header.body <= kMaxBody;
    if (ok) {
      body.resize(header.body);
      ok = read_all(socket_, body.data(), body.size());
    }
    if (ok) {
      switch (header.op) {
        case Op::Spawn: ok = reply(start(header.arg, body, fds)); break;
        case Op::Reap: ok = reply(wait(header.arg, true)); break;
        case Op::Peek: ok = reply(wait(header.arg, false)); break;
        case Op::Release: release(header.arg); break;
        case Op::Watch: if (header.arg > 1) groups_.insert(header.arg); break;
        case Op::Forget: groups_.erase(header.arg); break;
        default: ok = false;
      }
    }
    for (int fd : fds) ::close(fd);
    wipe_bytes(body.data(), body.size());
    return ok;
  }

  bool receive_header(Header& header, std::vector<int>& fds) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    iovec part{&header, sizeof header};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
      got = ::recvmsg(socket_, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&message); cm; cm = CMSG_NXTHDR(&message, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    if (static_cast<std::size_t>(got) < sizeof header &&
        !read_all(socket_, reinterpret_cast<char*>(&header) + got, sizeof header - static_cast<std::size_t>(got))) {
      return false;
    }
    return fds.size() == header.fds;
  }

  bool reply(Reply answer) { return write_all(socket_, &answer, sizeof answer); }

  // The body: the child numbers of the descriptors, then counts and NUL-ended texts: program,
  // working folder ("" for none), the arguments, the environment.
  Reply start(pid_t group, WipedBytes& body, const std::vector<int>& fds) {
    const std::span<char> request(body.data(), body.size());
    const char* at = body.data();
    const char* end = body.data() + body.size();
    auto take_u32 = [&](std::uint32_t& value) {
      if (static_cast<std::size_t>(end - at) < sizeof value) return false;
      std::memcpy(&value, at, sizeof value);
      at += sizeof value;
      return true;
    };
    auto take_text = [&](const char*& text) {
      const void* nul = std::memchr(at, '\0', static_cast<std::size_t>(end - at));
      if (!nul) return false;
      text = at;
      at = static_cast<const char*>(nul) + 1;
      return true;
    };
    ProcessLaunch launch;
    launch.group = group;
    for (int fd : fds) {
      std::uint32_t target;
      if (!take_u32(target)) return {-EINVAL, 0};
      launch.fds.emplace_back(fd, static_cast<int>(target));
    }
    std::uint32_t argc = 0, envc = 0;
    const char* cwd = nullptr;
    if (!take_u32(argc) || !take_u32(envc) || !take_text(launch.program) || !take_text(cwd)) return {-EINVAL, 0};
    if (*cwd) launch.cwd = cwd;
    std::vector<char*> argv, envp;
    for (std::uint32_t i = 0; i < argc + envc; ++i) {
      const char* text;
      if (!take_text(text)) return {-EINVAL, 0};
      (i < argc ? argv : envp).push_back(const_cast<char*>(text));
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    launch.argv = argv.data();
    launch.envp = envp.data();
    auto started = start_reaped(launch, request);
    if (!started) return {-started.error(), 0};
    const pid_t child = started->child;
    reports_[child] = started->report;
    owned_.insert(child);
    if (group == 0) groups_.insert(child);
    return {child, 0};
  }

  // A child still under its reaper is not ours to wait for: its status is what the reaper
  // reported. Once the reaper is gone the child (a zombie, or one whose reaper was killed)
  // is ours.
  Reply wait(pid_t pid, bool reap) {
    if (!owned_.contains(pid)) return {2, 0};
    siginfo_t info{};
    int flags = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags)) < 0 && errno == EINTR) {
    }
    std::optional<int> status;
    if (rc == 0) {
      if (info.si_pid == 0) return {0, 0};
      status = raw_wait_status(info);
    } else {
      status = reported_end(pid);
      if (!status) {
        if (reports_.contains(pid)) return {0, 0};
        owned_.erase(pid);
        return {2, 0};
      }
    }
    if (reap) {
      owned_.erase(pid);
      groups_.erase(pid);
      ended_.erase(pid);
    }
    return {1, *status};
  }

  // The status the child's reaper reported. The program asks once the child has ended, and
  // the report is then moments away: for a child that ended it is waited for, briefly.
  std::optional<int> reported_end(pid_t pid) {
    if (auto known = ended_.find(pid); known != ended_.end()) return known->second;
    auto report = reports_.find(pid);
    if (report == reports_.end() || !has_ended(pid)) return std::nullopt;
    pollfd ready{report->second, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(kReportLimit.count())) > 0) take_report(pid);
    if (auto known = ended_.find(pid); known != ended_.end()) return known->second;
    return std::nullopt;
  }

  static bool has_ended(pid_t pid) {
    for (pid_t live : live_descendants(::getpid())) {
      if (live == pid) return false;
    }
    return true;
  }

  // What the reaper of `child` says: its status, or its end.
  void take_report(pid_t child) {
    auto report = reports_.find(child);
    if (report == reports_.end()) return;
    ReaperReport said = read_reaper_report(report->second);
    if (said.kind == ReaperReport::Kind::Status) {
      if (owned_.contains(child)) ended_[child] = said.status;
    } else if (said.kind == ReaperReport::Kind::End) {
      ::close(report->second);
      reports_.erase(report);
      reap_strays();  // the reaper, and the child when the program has let it go
    }
  }

  void release(pid_t pid) {
    owned_.erase(pid);
    groups_.erase(pid);
    ended_.erase(pid);
    reap_strays();
  }

  // Orphans re-parented to us and children the program let go are reaped as they end; a
  // child of the program's waits for the program to ask.
  void reap_strays() {
    for (pid_t pid : own_children()) {
      if (owned_.contains(pid)) continue;
      int status;
      while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
      }
    }
  }

  void reap_all() {
    int status;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }

  // Every watched group, every process below us (reapers and what is below them included).
  void end_everything() {
    auto signal_groups = [this](int sig) {
      bool any = false;
      for (pid_t group : groups_) {
        if (group > 1 && ::kill(-group, sig) == 0) any = true;
      }
      return any;
    };
    end_everything_below(kKeeperGrace, signal_groups, [this] { reap_all(); });
  }

  int socket_;
  std::set<pid_t> owned_;   // started for the program and not reaped at its request yet
  std::set<pid_t> groups_;  // groups to end with the program
  std::map<pid_t, int> reports_;  // a child's reaper's report socket, while the reaper lives
  std::map<pid_t, int> ended_;    // statuses reported for children the program has not reaped
};

[[noreturn]] void run_keeper() {
  ::prctl(PR_SET_NAME, "dorv-keeper", 0, 0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // it handles the children's environments
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
  KeeperProcess(kKeeperSocket).run();
}

// Runs before main (and before the executable's own static objects are built) in a process
// started as the keeper; every other start goes on untouched.
__attribute__((constructor(101))) void become_keeper_when_asked(int argc, char** argv, char** envp) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr || std::strcmp(argv[0], kKeeperName) != 0) return;
  for (char** entry = envp; entry && *entry; ++entry) {
    if (std::strcmp(*entry, kKeeperEnv) == 0) run_keeper();
  }
}

// ---------------------------------------------------------------------------------------------
// The program's side.

// A sanitizer build's keeper is an instrumented copy of the program: it runs with the program's
// sanitizer options, or the runtime's defaults would change what its children inherit (they
// turn core dumps off, for one). An ordinary build passes the keeper nothing of the kind.
std::vector<std::string> sanitizer_environment() {
  std::vector<std::string> entries;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) entries.push_back(fmt::format("{}={}", name, value));
  }
#endif
  return entries;
}

class Keeper {
 public:
  std::optional<std::expected<KeeperChild, int>> spawn(const KeeperSpawn& request) {
    WipedBytes body;
    std::vector<int> fds;
    for (const auto& [ours, theirs] : request.fds) {
      fds.push_back(ours);
      put_u32(body, static_cast<std::uint32_t>(theirs));
    }
    std::uint32_t argc = 0, envc = 0;
    for (char* const* arg = request.argv; *arg; ++arg) ++argc;
    for (char* const* entry = request.envp; *entry; ++entry) ++envc;
    put_u32(body, argc);
    put_u32(body, envc);
    put_text(body, request.program);
    // A child without a folder of its own starts in ours, as if we had started it (the keeper
    // itself runs in "/"); a folder we cannot name leaves it in the keeper's.
    std::string here;
    if (!request.cwd) {
      std::error_code ec;
      here = std::filesystem::current_path(ec).string();
    }
    put_text(body, request.cwd ? request.cwd : here.c_str());
    for (char* const* arg = request.argv; *arg; ++arg) put_text(body, *arg);
    for (char* const* entry = request.envp; *entry; ++entry) put_text(body, *entry);
    if (fds.size() > kMaxFds || body.size() > kMaxBody) return std::unexpected(E2BIG);

    const pid_t group = request.own_group ? 0 : ::getpgid(0);
    Header header{Op::Spawn, static_cast<std::int32_t>(group), static_cast<std::uint32_t>(body.size()),
                  static_cast<std::uint32_t>(fds.size())};
    std::lock_guard lock(mutex_);
    // A keeper that died is found out here; its successor gets the request. One that dies
    // while it is told the groups counts as one of the three, as one dying under the start.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!running() && !start()) break;
      Reply answer{};
      if (!running() || !exchange(header, fds, {body.data(), body.size()}, &answer)) continue;
      if (answer.a <= 0) return std::unexpected(-answer.a);
      if (request.own_group) groups_.insert(answer.a);
      return KeeperChild{answer.a, generation_};
    }
    // Where keepers have run, one that cannot be had now (killed again and again) refuses the
    // start: a child started without one could leave helpers behind. Only where none ever ran
    // (the executable cannot become one) does the caller start children itself.
    if (generation_ > 0 && owner_ == ::getpid()) return std::unexpected(EAGAIN);
    return std::nullopt;
  }

  KeeperExit wait(const KeeperChild& child, bool reap) {
    std::lock_guard lock(mutex_);
    if (!running() || child.keeper != generation_) return {KeeperExit::Kind::Unknown, 0};
    Reply answer{};
    if (!exchange({reap ? Op::Reap : Op::Peek, child.pid, 0, 0}, {}, {}, &answer) || answer.a == 2) {
      return {KeeperExit::Kind::Unknown, 0};
    }
    return {answer.a == 1 ? KeeperExit::Kind::Exited : KeeperExit::Kind::Running, answer.b};
  }

  void release(const KeeperChild& child) {
    std::lock_guard lock(mutex_);
    groups_.erase(child.pid);
    if (running() && child.keeper == generation_) exchange({Op::Release, child.pid, 0, 0}, {}, {}, nullptr);
  }

  void forget(pid_t pgid) {
    std::lock_guard lock(mutex_);
    if (groups_.erase(pgid) == 0) return;
    if (running()) exchange({Op::Forget, pgid, 0, 0}, {}, {}, nullptr);
  }

  std::optional<pid_t> pid() {
    std::lock_guard lock(mutex_);
    if (!running()) start();
    return running() ? std::optional<pid_t>(pid_) : std::nullopt;
  }

  std::uint64_t ends_seen() {
    std::lock_guard lock(mutex_);
    return ends_seen_;
  }

  KeeperExchangeHook set_hook(KeeperExchangeHook hook) {
    std::lock_guard lock(mutex_);
    if (!hook) hook = [](pid_t) {};
    return std::exchange(hook_, std::move(hook));
  }

 private:
  // A forked copy of the program (a test's fork without exec) must not talk on its parent's
  // socket: it starts a keeper of its own.
  bool running() {
    if (socket_ >= 0 && owner_ != ::getpid()) {
      drop();
      groups_.clear();
      taken_on_.clear();  // their ends are noticed by the threads of the process that started them
    }
    return socket_ >= 0;
  }

  // One request, and its reply when `answer` is given; false (the keeper is taken for dead)
  // when the socket fails.
  bool exchange(const Header& header, const std::vector<int>& fds, std::string_view body, Reply* answer) {
    if (send_request(socket_, header, fds, body)) {
      hook_(pid_);
      if (!answer || read_all(socket_, answer, sizeof *answer)) return true;
    }
    drop();
    return false;
  }

  void drop() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

  // Starts a keeper and tells it every group still watched. False when none could be started;
  // true when one greeted us, even if it died while told the groups (`running()` says). Called
  // with the mutex held.
  bool start() {
    drop();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      complain(fmt::format("socketpair: {}", std::strerror(errno)));
      return false;
    }
    const int ours = ends[0], theirs = ends[1];
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    char name[] = "dorv-child-keeper";
    char env[] = "DORV_CHILD_KEEPER=3";
    char* argv[] = {name, nullptr};
    std::vector<std::string> sanitizer_options = sanitizer_environment();
    std::vector<char*> envp = {env};
    for (auto& entry : sanitizer_options) envp.push_back(entry.data());
    envp.push_back(nullptr);
    ProcessLaunch launch;
    launch.program = "/proc/self/exe";
    launch.argv = argv;
    launch.envp = envp.data();
    launch.cwd = "/";
    launch.group = 0;
    launch.fds = {{null_in, 0}, {null_out, 1}, {null_out, 2}, {theirs, kKeeperSocket}};
    auto started = spawn_process(launch);
    ::close(theirs);
    ::close(null_in);
    ::close(null_out);
    if (!started) {
      ::close(ours);
      complain(fmt::format("cannot start: {}", std::strerror(started.error())));
      return false;
    }
    const pid_t pid = *started;
    // Told apart by the number of its start, not by its pid, which the system may give again
    // once it has been reaped.
    const std::uint64_t number = ++launches_;
    // The keeper must outlive every object of ours, static ones included: a thread reaps it
    // whenever it ends, and no destructor kills it. Its end is noticed there and then.
    std::thread([this, pid, number] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ended(number, pid, status);
    }).detach();
    pollfd hello{ours, POLLIN, 0};
    char greeting = 0;
    if (::poll(&hello, 1, static_cast<int>(std::chrono::milliseconds(kHelloLimit).count())) != 1 ||
        ::recv(ours, &greeting, 1, 0) != 1 || greeting != kHello) {
      ::kill(pid, SIGKILL);
      ::close(ours);
      complain("the executable did not become a keeper");
      return false;
    }
    socket_ = ours;
    owner_ = ::getpid();
    pid_ = pid;
    ++generation_;
    current_ = number;
    taken_on_.insert(number);
    for (pid_t group : groups_) {
      if (!exchange({Op::Watch, group, 0, 0}, {}, {}, nullptr)) break;
    }
    return true;
  }

  // The keeper `pid`, of start `number`, ended while the program runs (killed: it never ends on
  // its own before the program). Its reapers are ending the children it kept. Every keeper we
  // took on is logged here, once, whoever noticed its end first: a request may have found it
  // gone and started its successor already. Else a new keeper takes over the groups still
  // watched, and the next start.
  void ended(std::uint64_t number, pid_t pid, int status) {
    std::lock_guard lock(mutex_);
    const bool greeted = taken_on_.erase(number) != 0;
    if (greeted) {
      log::logger("dorv_common::child_keeper")
          ->warn("child keeper {} ended ({}); the children it started are ended with it; a new one takes its place",
                 pid,
                 WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                     : fmt::format("exit status {}", WEXITSTATUS(status)));
    }
    ++ends_seen_;
    if (!greeted) return;
    if (number != current_ || owner_ != ::getpid()) return;  // already replaced
    start();
  }

  void complain(const std::string& why) {
    if (complained_) return;
    complained_ = true;
    log::logger("dorv_common::child_keeper")
        ->warn("child keeper unavailable, children may outlive the program: {}", why);
  }

  std::mutex mutex_;
  int socket_ = -1;
  pid_t owner_ = -1;  // the process that started the keeper
  pid_t pid_ = -1;
  std::uint64_t generation_ = 0;
  std::uint64_t launches_ = 0;  // keepers started, greeting or not
  std::uint64_t current_ = 0;   // the start of the last keeper that greeted us
  std::set<std::uint64_t> taken_on_;  // starts of keepers that greeted us and have not ended
  std::set<pid_t> groups_;  // groups of unreaped children of ours, of any keeper
  std::uint64_t ends_seen_ = 0;  // keepers' ends their waiting threads have dealt with
  bool complained_ = false;
  KeeperExchangeHook hook_ = [](pid_t) {};
};

// Never destroyed: a child may be waited for or dropped by a static object's destructor.
Keeper& keeper() {
  static Keeper* instance = new Keeper();
  return *instance;
}

}  // namespace

std::optional<std::expected<KeeperChild, int>> keeper_spawn(const KeeperSpawn& spawn) { return keeper().spawn(spawn); }
// A reaped child must be gone, as a child reaped with waitid is: callers check it with kill(pid, 0)
// and rely on the pid being free. The keeper answers a reap with the status the child's reaper
// reported while the reaper, which holds the child unreaped so that its group id stays reserved,
// is still ending what the child left behind; the zombie goes once that is done (moments after
// the child ended, `kKeeperGrace` and the SIGKILL rounds at most for helpers that ignore
// SIGTERM). The wait is here, in the caller's thread, so the keeper never blocks on it.
static void wait_until_gone(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + kKeeperGrace + std::chrono::seconds(5);
  auto pause = std::chrono::microseconds(200);
  while (::kill(pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() >= give_up) {
      log::logger("dorv_common::child_keeper")->warn("child {} was reaped but is still listed", pid);
      return;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

KeeperExit keeper_wait(const KeeperChild& child, bool reap) {
  KeeperExit exit = keeper().wait(child, reap);
  if (reap && exit.kind == KeeperExit::Kind::Exited) wait_until_gone(child.pid);
  return exit;
}
void keeper_release(const KeeperChild& child) { keeper().release(child); }
void keeper_forget_group(pid_t pgid) { keeper().forget(pgid); }
std::optional<pid_t> keeper_pid() { return keeper().pid(); }
std::uint64_t keeper_ends_seen() { return keeper().ends_seen(); }
KeeperExchangeHook set_keeper_exchange_hook(KeeperExchangeHook hook) { return keeper().set_hook(std::move(hook)); }

}  // namespace dorv
