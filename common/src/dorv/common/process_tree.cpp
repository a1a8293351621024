#include <dorv/common/process_tree.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace dorv {
namespace {

// The write end of the child-event pipe (set while SIGCHLD is blocked or not yet handled).
int g_child_events = -1;

void note_child_end(int) {
  const int saved = errno;
  const char byte = 0;
  (void)!::write(g_child_events, &byte, 1);  // a full pipe already says "look"
  errno = saved;
}

struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

// A process's state letter, parent and group from /proc/PID/stat; nullopt when it is gone.
std::optional<ProcessStat> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  // The command name may hold anything, parentheses too: fields count from the last ")".
  const char* close = std::strrchr(buffer, ')');
  if (!close || close[1] != ' ' || close[2] == '\0') return std::nullopt;
  ProcessStat stat;
  stat.state = close[2];
  char* end = nullptr;
  stat.parent = static_cast<pid_t>(std::strtol(close + 3, &end, 10));
  stat.group = static_cast<pid_t>(std::strtol(end, &end, 10));
  // A leader whose main thread ended shows "Z" while its other threads run: it still counts.
  // Its thread count is the 20th field (the 5th was the group).
  if (stat.state == 'Z') {
    for (int field = 6; field < 20 && end && *end; ++field) std::strtol(end, &end, 10);
    if (end && std::strtol(end, nullptr, 10) > 1) stat.state = 'R';
  }
  return stat;
}

bool is_live(char state) { return state != 'Z' && state != 'X'; }

// Adds the pids listed in one kernel list of children.
void read_children_file(const char* path, std::vector<pid_t>& out) {
  FILE* list = std::fopen(path, "re");
  if (!list) return;  // the thread or the process is gone
  long pid;
  while (std::fscanf(list, "%ld", &pid) == 1) out.push_back(static_cast<pid_t>(pid));
  std::fclose(list);
}

// The children of `pid` from the kernel's lists, one per thread (a child belongs to the thread
// that started it).
void children_from_kernel(pid_t pid, std::vector<pid_t>& out) {
  char path[320];  // room for any name readdir gives
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(path);
  if (!tasks) return;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%s/children", static_cast<int>(pid), entry->d_name);
    read_children_file(path, out);
  }
  ::closedir(tasks);
}

// Whether this kernel keeps lists of children (CONFIG_PROC_CHILDREN).
bool kernel_lists_children() {
  static const bool lists = [] {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
    return ::access(path, R_OK) == 0;
  }();
  return lists;
}

// Every process of the system, from /proc.
std::map<pid_t, ProcessStat> process_table() {
  std::map<pid_t, ProcessStat> table;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      if (auto stat = read_stat(static_cast<pid_t>(pid))) table[static_cast<pid_t>(pid)] = *stat;
    }
    ::closedir(proc);
  }
  return table;
}

// Every live process below `root` in `table`.
std::set<pid_t> descendants_in(const std::map<pid_t, ProcessStat>& table, pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, stat] : table) {
    if (is_live(stat.state)) children.emplace(stat.parent, pid);
  }
  std::set<pid_t> found;
  std::vector<pid_t> queue = {root};
  while (!queue.empty()) {
    pid_t parent = queue.back();
    queue.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (found.insert(it->second).second) queue.push_back(it->second);
    }
  }
  return found;
}

// Walks the kernel's children lists below `root`, deepest first: `visit` is told of each child
// that still has a stat line and says whether its own children are walked too.
template <class Visit>
void walk_kernel_children(pid_t root, Visit visit) {
  std::vector<pid_t> queue = {root};
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    std::vector<pid_t> children;
    children_from_kernel(parent, children);
    for (pid_t child : children) {
      auto stat = read_stat(child);
      if (stat && visit(child, *stat)) queue.push_back(child);
    }
  }
}

// Ends what is below the calling process, one round at a time. Besides each live process it
// signals whole process groups: a group signal reaches every member at once, a process being
// forked included, so a helper that forks as fast as it can (its pid changing all the time,
// often missed by a look at the lists) is still caught once its group has been seen, in a
// look that met it or only the zombie of its last copy. A group is signalled only when every
// live member of it was below us when first seen (never ours, never the program's), and is
// forgotten once empty.
class TreeEnder {
 public:
  // Sends `sig` (0: only asks) to everything below; answers whether this look met a live
  // process (a group may hold only zombies we keep, so its signal alone says nothing).
  bool round(int sig) {
    std::vector<pid_t> live;
    std::set<pid_t> seen_groups;
    look(live, seen_groups);
    vet(seen_groups);
    for (auto it = groups_.begin(); it != groups_.end();) {
      if (::kill(-*it, sig) == 0) {
        ++it;
      } else {
        it = groups_.erase(it);  // empty: its id may be given out again
      }
    }
    bool any = false;
    for (pid_t pid : live) {
      if (::kill(pid, sig) == 0) any = true;
    }
    return any;
  }

 private:
  // Every live process below us, and the groups of everything below (zombies included).
  void look(std::vector<pid_t>& live, std::set<pid_t>& seen_groups) {
    if (!kernel_lists_children()) {
      const auto table = process_table();
      for (pid_t pid : descendants_in(table, self_)) {
        live.push_back(pid);
        seen_groups.insert(table.at(pid).group);
      }
      return;
    }
    walk_kernel_children(self_, [&](pid_t child, const ProcessStat& stat) {
      seen_groups.insert(stat.group);
      if (!is_live(stat.state)) return false;
      live.push_back(child);
      return true;
    });
  }

  // Takes on the groups not met before whose live members are all below us.
  void vet(const std::set<pid_t>& seen_groups) {
    std::set<pid_t> fresh;
    for (pid_t group : seen_groups) {
      if (group > 1 && group != own_group_ && !groups_.contains(group) && !refused_.contains(group)) fresh.insert(group);
    }
    if (fresh.empty()) return;
    const auto table = process_table();
    const std::set<pid_t> below = descendants_in(table, self_);
    for (const auto& [pid, stat] : table) {
      if (is_live(stat.state) && fresh.contains(stat.group) && !below.contains(pid)) {
        fresh.erase(stat.group);
        refused_.insert(stat.group);
      }
    }
    groups_.insert(fresh.begin(), fresh.end());
  }

  const pid_t self_ = ::getpid();
  const pid_t own_group_ = ::getpgid(0);
  std::set<pid_t> groups_;
  std::set<pid_t> refused_;
};

}  // namespace

int notice_child_ends() {
  int events[2] = {-1, -1};
  if (::pipe2(events, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_child_events = events[1];
    struct sigaction action {};
    action.sa_handler = note_child_end;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &action, nullptr);
  } else {
    // An inherited handler would write to a descriptor number that is not its pipe here.
    ::signal(SIGCHLD, SIG_DFL);
  }
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_UNBLOCK, &child_signal, nullptr);  // a start may hand us a mask with it blocked
  return events[0];
}

void drain_child_ends(int events) {
  char drained[64];
  while (events >= 0 && ::read(events, drained, sizeof drained) > 0) {
  }
}

int raw_wait_status(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return info.si_status & 0x7f;
  }
}

std::vector<pid_t> live_descendants(pid_t root) {
  if (!kernel_lists_children()) {
    const auto below = descendants_in(process_table(), root);
    return {below.begin(), below.end()};
  }
  std::vector<pid_t> found;
  walk_kernel_children(root, [&](pid_t child, const ProcessStat& stat) {
    if (!is_live(stat.state)) return false;
    found.push_back(child);
    return true;
  });
  return found;
}

std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  if (kernel_lists_children()) {
    children_from_kernel(self, out);
    return out;
  }
  for (const auto& [pid, stat] : process_table()) {
    if (stat.parent == self) out.push_back(pid);
  }
  return out;
}

void end_everything_below(std::chrono::milliseconds grace, const std::function<bool(int)>& extra,
                          const std::function<void()>& reap) {
  using Clock = std::chrono::steady_clock;
  TreeEnder below;
  auto any_left = [&](int sig) {
    const bool others = extra(sig);
    return below.round(sig) || others;
  };
  // "None left" is believed only after several looks a moment apart: one look can miss a
  // process in the middle of a fork or an exit (its child not yet handed to us).
  constexpr int kEmptyLooks = 3;
  auto none_left = [&](int sig) {
    for (int look = 0; look < kEmptyLooks; ++look) {
      if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      reap();
      if (any_left(sig)) return false;
    }
    return true;
  };
  if (none_left(SIGTERM)) return reap();
  const auto patience_ends = Clock::now() + grace;
  while (Clock::now() < patience_ends && !none_left(0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Then SIGKILL, also to the groups seen, which a look may have missed a member of. Rounds
  // follow each other at once while they meet something, for a while: a process that forks
  // as fast as it can gets no pause to fork in. One stuck in the kernel is then looked at
  // every few milliseconds, until the bound.
  const auto started = Clock::now();
  const auto give_up = started + std::chrono::seconds(30);
  while (Clock::now() < give_up) {
    reap();
    if (!any_left(SIGKILL)) {
      if (none_left(SIGKILL)) break;
      continue;
    }
    if (Clock::now() < started + std::chrono::milliseconds(200)) {
      ::sched_yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  reap();
}

}  // namespace dorv
