#include <dorv/common/child_keeper.hpp>

#include <dorv/common/child_process.hpp>
#include <dorv/common/log.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace dorv {
namespace {

// The keeper's whole program. It reads "+<pgid>" and "-<pgid>" lines from its standard input
// until the end of file, which comes when the program has ended and the kernel closed our end
// of the socket; then each group still listed gets SIGKILL. Group 0 or 1 would mean "our own
// group" or "every process": never sent, and refused here once more.
constexpr const char* kKeeperScript = R"(trap '' INT TERM HUP QUIT
groups=' '
while IFS= read -r line; do
  case $line in
    +[1-9]*) groups="$groups${line#+} " ;;
    -[1-9]*)
      g=${line#-}
      case $groups in *" $g "*) groups="${groups%%" $g "*} ${groups#*" $g "}" ;; esac ;;
  esac
done
for g in $groups; do
  case $g in 0|1|*[!0-9]*) ;; *) kill -KILL -"$g" 2>/dev/null ;; esac
done
)";

// Set on the thread that starts a keeper: the keeper's own start and reaping pass through the
// child helper, which announces and forgets groups here, and must not count the keeper.
thread_local bool t_starting_keeper = false;

class Keeper {
 public:
  void watch(pid_t pgid) {
    if (pgid <= 1 || t_starting_keeper) return;
    std::lock_guard lock(mutex_);
    groups_.insert(pgid);
    send(fmt::format("+{}\n", pgid));
  }

  void forget(pid_t pgid) {
    if (t_starting_keeper) return;
    std::lock_guard lock(mutex_);
    if (groups_.erase(pgid) == 0) return;
    send(fmt::format("-{}\n", pgid));
  }

  std::optional<pid_t> pid() {
    std::lock_guard lock(mutex_);
    if (!running()) start();
    return pid_;
  }

 private:
  // A keeper that died is noticed at the next write, which fails.
  bool running() const { return bool(socket_); }

  // Starts a keeper and tells it every group watched so far. Called with the mutex held.
  void start() {
    socket_.reset();
    pid_.reset();
    // A socket rather than a pipe: a write to a keeper that died fails with EPIPE instead of
    // raising SIGPIPE, in a process that did not ignore it as well.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      complain(fmt::format("socketpair: {}", std::strerror(errno)));
      return;
    }
    UniqueFd ours(ends[0]), theirs(ends[1]);
    ::shutdown(ours.get(), SHUT_RD);
    ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", kKeeperScript, "dorv-child-keeper"};
    command.argv0 = "dorv-child-keeper";
    command.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    command.cwd = "/";
    command.extra_fds = {{theirs.get(), 0}};
    t_starting_keeper = true;  // the keeper is not its own charge
    auto child = spawn_child(command);
    if (!child) {
      t_starting_keeper = false;
      complain(child.error());
      return;
    }
    pid_ = child->pid();
    // The keeper must outlive every object of ours, static ones included: a thread reaps it
    // whenever it ends, and no destructor kills it.
    std::move(*child).reap_in_background();
    t_starting_keeper = false;
    socket_ = std::move(ours);
    std::string all;
    for (pid_t group : groups_) all += fmt::format("+{}\n", group);
    if (!all.empty()) write_all(all);
  }

  // Sends one change. A keeper started here learns the whole list instead (which already
  // holds the change), so no group is listed twice.
  void send(const std::string& line) {
    if (running() && write_all(line)) return;
    start();
  }

  bool write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(socket_.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        socket_.reset();
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void complain(const std::string& why) {
    if (complained_) return;
    complained_ = true;
    log::logger("dorv_common::child_keeper")
        ->warn("child keeper unavailable, children may outlive the program: {}", why);
  }

  std::mutex mutex_;
  std::set<pid_t> groups_;
  UniqueFd socket_;
  std::optional<pid_t> pid_;
  bool complained_ = false;
};

// Never destroyed: a group may be announced or forgotten by a static object's destructor.
Keeper& keeper() {
  static Keeper* instance = new Keeper();
  return *instance;
}

}  // namespace

void keeper_watch_group(pid_t pgid) { keeper().watch(pgid); }
void keeper_forget_group(pid_t pgid) { keeper().forget(pgid); }
std::optional<pid_t> keeper_pid() { return keeper().pid(); }

}  // namespace dorv
