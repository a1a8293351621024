#include "dorv/edge/journal/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dorv/edge/fs/sys_error.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/snapshot.hpp"

namespace dorv::edge::journal {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLockMarker = "ACP1";

// A path as its components: whether it starts at "/", then its parts without empty ones and
// without "." (a leading "." of a relative path stays, as it changes nothing but is spelled).
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

Components components_of(const std::string& path) {
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  std::size_t at = 0;
  bool first = true;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + at, end - at);
    if (!part.empty() && (part != "." || (first && !c.absolute))) c.parts.push_back(part);
    if (!part.empty()) first = false;
    at = end + 1;
  }
  return c;
}

bool same_root(const stdfs::path& a, const stdfs::path& b) {
  return a.native() == b.native() || components_of(a.native()) == components_of(b.native());
}

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<stdfs::path, JournalHandle>> journals;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::string open_error(std::string_view cause) { return fmt::format("acp_journal_open: {}", cause); }

// Creates `root` and its missing ancestors with mode 0700; an existing directory (also one
// reached through a link) is fine. The deepest folder is tried first, so the error is the one
// of the path asked for ("Not a directory" below a file, "File exists" for a file).
int create_folders(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (::mkdir(path.c_str(), 0700) == 0) return 0;
  int e = errno;
  const auto cut = path.find_last_of('/');
  if (e == ENOENT && cut != std::string::npos) {
    const std::string parent = cut == 0 ? std::string("/") : path.substr(0, cut);
    if (parent != path) {
      if (int failed = create_folders(parent)) return failed;
      if (::mkdir(path.c_str(), 0700) == 0) return 0;
      e = errno;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e;
}

Status create_root(const stdfs::path& root) {
  if (int e = create_folders(root.native())) return Err(open_error(sys_error_text(e)));
  return {};
}

// The folder holding `root`, from its components; none for "/" itself.
std::optional<stdfs::path> parent_of(const stdfs::path& root) {
  Components c = components_of(root.native());
  if (c.parts.empty()) return std::nullopt;
  c.parts.pop_back();
  std::string parent = c.absolute ? "/" : "";
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    if (i > 0) parent += '/';
    parent += c.parts[i];
  }
  return parent.empty() ? stdfs::path(".") : stdfs::path(parent);
}

Status sync_folder(const stdfs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(sys_error_text(errno));
  int failed = 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      failed = errno;
      break;
    }
  }
  ::close(fd);
  if (failed != 0) return Err(sys_error_text(failed));
  return {};
}

Status write_marker(int fd) {
  std::size_t done = 0;
  while (done < kLockMarker.size()) {
    ssize_t n = ::pwrite(fd, kLockMarker.data() + done, kLockMarker.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("acp_journal_initialize: {}", sys_error_text(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Err(fmt::format("acp_journal_initialize: {}", sys_error_text(errno)));
  }
  return {};
}

// Ends every turn the file shows unfinished; notes the interruptions; forgets briefings that
// no running instance can still use.
void recover(State& state, std::uint64_t now_ms) {
  std::vector<std::string> unfinished;
  for (auto& e : state.entries) {
    if (e.ended) continue;
    unfinished.push_back(e.result_id);
    (void)build_terminal_record(e, TurnOutcome::failure(std::string(kRestartUncertainError)), now_ms);
  }
  for (const auto& result_id : unfinished) record_interruption(state, result_id);
  for (auto& c : state.contexts) {
    if (c.dossier.is_object() && !c.dossier.contains("instance")) drop_dossier_briefing(c.dossier);
  }
}

Result<JournalHandle> open_new(const stdfs::path& root, const JournalOpenOptions& options) {
  DORV_TRY(create_root(root));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return Err(sys_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return Err(open_error("the journal root must be a directory, not a symlink"));
  // The root of the file system has no parent: refused before its mode could be narrowed.
  auto parent = parent_of(root);
  if (!parent) return Err(open_error("missing parent"));
  if (::chmod(root.c_str(), 0700) != 0) return Err(sys_error_text(errno));
  DORV_TRY(sync_folder(*parent));

  auto outcome = journal_lock_acquire(root / "journal.lock", options.lock_timing);
  if (auto* busy = std::get_if<Busy>(&outcome)) {
    return Err(fmt::format(
        "acp_journal_busy: another node owns this profile, or locking is unavailable: {}",
        busy->error ? "lock acquisition failed due to I/O error"
                    : "lock acquisition failed because the operation would block"));
  }
  if (auto* failed = std::get_if<OpenFailed>(&outcome))
    return Err(fmt::format("acp_journal_lock: {}", sys_error_text(failed->error.value())));
  JournalLock lock = std::move(std::get<Locked>(outcome).lock);

  const stdfs::path state_path = root / "state.json";
  auto state = load_journal_snapshot(state_path, lock.fd());
  if (!state) return Err(std::move(state).error());
  recover(*state, options.clock());
  DORV_TRY(write_journal_snapshot(state_path, *state));
  DORV_TRY(write_marker(lock.fd()));
  return std::make_shared<Journal>(state_path, std::move(lock), std::move(*state), options.clock);
}

// Under the registry's mutex: the open journal of `root`, if any.
std::optional<JournalHandle> find_locked(const Registry& r, const stdfs::path& root) {
  for (const auto& [path, journal] : r.journals) {
    if (path.native() == root.native()) return journal;
  }
  for (const auto& [path, journal] : r.journals) {
    if (same_root(path, root)) return journal;
  }
  return std::nullopt;
}

}  // namespace

std::optional<JournalHandle> journal_find_open(const std::filesystem::path& root) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return find_locked(r, root);
}

Result<JournalHandle> journal_open(const std::filesystem::path& root, const JournalOpenOptions& options) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto open = find_locked(r, root)) return *open;
  std::erase_if(r.journals, [](const auto& pair) {
    struct stat st {};
    return ::stat(pair.first.c_str(), &st) != 0;
  });
  if (r.journals.size() >= kMaxOpenJournals) return Err("acp_record_capacity: too many profiles");
  auto journal = open_new(root, options);
  if (!journal) return Err(std::move(journal).error());
  r.journals.emplace_back(root, *journal);
  return *journal;
}

}  // namespace dorv::edge::journal
