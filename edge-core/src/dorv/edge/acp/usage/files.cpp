/*
 * Reads the token usage of one prompt turn from an agent's own session log under its state root,
 * and answers only when the log leaves no doubt. read_native_session_usage holds a reader permit
 * and retries read_once. read_once checks the request, walks the projects or sessions tree without
 * following symbolic links, and demands exactly one matching log. It then splits that log into
 * JSON lines and hands them to the rule for the agent kind (claude_usage, codex_usage or
 * kimi_usage), each of which returns nothing on any inconsistency. NativeUsageReaders limits how
 * many reads run at once with one atomic count, which every permit shares through its pointer's
 * deleter.
 */
#include "dorv/edge/acp/usage/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json_untrusted.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/edge/acp/rfc3339.hpp"
#include "dorv/edge/fs/read_bounded.hpp"

namespace dorv::edge::acp {

namespace fs = std::filesystem;

// ---- reader places ----

struct NativeUsageReaders::State {
  explicit State(std::size_t n) : free(n) {}
  // The number of places not taken yet: try_acquire lowers it, and a permit's deleter raises it
  // again when the last copy of the permit's pointer is dropped.
  std::atomic<std::size_t> free;
};

// The state sits behind a shared_ptr so that a permit can outlive this object and still give its
// place back to the same counter.
NativeUsageReaders::NativeUsageReaders(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

std::optional<NativeUsagePermit> NativeUsageReaders::try_acquire() {
  // On failure, compare_exchange_weak reloads `free`, so the loop retries with the current value
  // and never takes a place from a count of 0; if two callers both see 1, one wins and the other
  // sees 0 and gets nothing.
  std::size_t free = state_->free.load();
  do {
    if (free == 0) return std::nullopt;
  } while (!state_->free.compare_exchange_weak(free, free - 1));
  NativeUsagePermit permit;
  auto state = state_;
  // The null pointer carries only the deleter, which holds its own copy of the state. Moving the
  // permit moves ownership, so the place comes back exactly once, when the last owner drops it.
  permit.held_ = std::shared_ptr<void>(nullptr, [state](void*) { state->free.fetch_add(1); });
  return permit;
}

// A snapshot only; other threads may change the count right after the load.
std::size_t NativeUsageReaders::available() const { return state_->free.load(); }

NativeUsageReaders& native_usage_readers() {
  // A function-local static is built once, thread-safely, on the first call, and gives the whole
  // process four places.
  static NativeUsageReaders readers(4);
  return readers;
}

namespace {

// The nesting depth allowed when parsing each log line or a state.json as untrusted JSON.
constexpr std::size_t kLineDepth = 128;
using Counts = std::array<std::uint64_t, 4>;  // uncached input, output, cache read, cache write

// ---- small readers ----

std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  // Accepts unsigned JSON integers and signed ones that are not negative; a missing value, a
  // float, a string or a value such as -1 gives nothing.
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// Follows the keys one level at a time; an empty key list returns the value itself, and any
// missing step gives null.
const Json* path_member(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* current = &value;
  for (auto key : keys) {
    current = json_member(*current, key);
    if (!current) return nullptr;
  }
  return current;
}

std::optional<std::string_view> string_at(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* member = path_member(value, keys);
  if (!member || !member->is_string()) return std::nullopt;
  // The view points into the Json value, so it is valid only while that value lives.
  return member->get_ref<const std::string&>();
}

// Two required counts, two optional ones (absent: 0).
std::optional<Counts> read_usage_fields(const Json* value, std::string_view a, std::string_view b, std::string_view c,
                                        std::string_view d) {
  // Fills the slots in the order a, b, c, d. An optional field that is present but not a valid
  // count rejects the whole record rather than counting as 0.
  if (!value || !value->is_object()) return std::nullopt;
  Counts out{};
  std::size_t i = 0;
  for (auto key : {a, b}) {
    auto n = non_negative_integer(json_member(*value, key));
    if (!n) return std::nullopt;
    out[i++] = *n;
  }
  for (auto key : {c, d}) {
    const Json* member = json_member(*value, key);
    if (member) {
      auto n = non_negative_integer(member);
      if (!n) return std::nullopt;
      out[i] = *n;
    }
    // The index moves on even when the key is absent, so c always lands in slot 2 and d in slot 3.
    ++i;
  }
  return out;
}

// On overflow this returns false with `sums` partly updated; every caller then gives up the whole
// result.
bool add_to(Counts& sums, const Counts& more) {
  for (std::size_t i = 0; i < 4; ++i)
    if (__builtin_add_overflow(sums[i], more[i], &sums[i])) return false;
  return true;
}

// The total covers all four slots, cache reads and writes included: {10, 5, 3, 2} gives
// totalTokens 20. A total that overflows gives nothing.
std::optional<Json> usage_object(const Counts& c) {
  std::uint64_t total = 0;
  for (auto n : c)
    if (__builtin_add_overflow(total, n, &total)) return std::nullopt;
  Json out = Json::object();
  out["inputTokens"] = c[0];
  out["outputTokens"] = c[1];
  out["totalTokens"] = total;
  out["cachedReadTokens"] = c[2];
  out["cachedWriteTokens"] = c[3];
  return out;
}

// Allows only ASCII letters, digits, '_' and '-', from 1 to 256 characters, so the id cannot carry
// '/' into the file names matched during the walk.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '-';
    if (!ok) return false;
  }
  return true;
}

// Splits on '/' and drops empty parts and '.', so "a//b/./c/" gives {a, b, c}; ".." is kept as it
// stands. The loop runs up to i == size so that the last part is taken.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

// A purely lexical comparison that never touches the file system: "/a/./b/" equals "/a/b", but
// "a/b" never equals "/a/b".
bool same_components(std::string_view a, std::string_view b) {
  const bool a_abs = !a.empty() && a.front() == '/';
  const bool b_abs = !b.empty() && b.front() == '/';
  return a_abs == b_abs && components(a) == components(b);
}

std::optional<std::string> canonical_path(const fs::path& path) {
  // realpath resolves every symbolic link and ".." and fails when the path does not exist; the
  // buffer it allocates is freed once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// A prefix test on whole components, so "/r/ab" is not under "/r/a"; a path equal to the root
// counts as lying under it.
bool lies_under(std::string_view path, std::string_view root) {
  auto p = components(path);
  auto r = components(root);
  if (p.size() < r.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

// ---- the walk ----

struct WalkState {
  const NativeUsageRequest& request;
  const NativeUsageLimits& limits;
  std::string root;  // canonical
  // The walk stops counting as complete once steady_clock passes this point, which is now plus
  // limits.walk_time.
  std::chrono::steady_clock::time_point deadline;
  // Entries seen across the whole walk, at every depth, checked against limits.walk_entries.
  std::size_t seen = 0;
  // Files that passed is_safe_candidate; read_once needs exactly one of them.
  std::vector<fs::path> candidates;
};

// No component below the root is a symbolic link, the canonical path stays under the root, and
// the file is a regular one.
bool is_safe_candidate(const WalkState& state, const fs::path& candidate) {
  // lexically_relative gives an empty path, or one that starts with "..", when the candidate is
  // not under the root by name.
  const fs::path relative = candidate.lexically_relative(state.root);
  if (relative.empty() || *relative.begin() == "..") return false;
  fs::path prefix = state.root;
  // lstat is run on each prefix from the first component below the root down to the candidate
  // itself, so a link at any level, the file included, rejects it.
  for (const auto& part : relative) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  }
  // A second check on the fully resolved path, which must also lie under the canonical root.
  auto canonical = canonical_path(candidate);
  if (!canonical || !lies_under(*canonical, state.root)) return false;
  struct stat st {};
  // The final lstat rejects directories, FIFOs, devices and sockets.
  return ::lstat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void record(WalkState& state, fs::path candidate) {
  if (is_safe_candidate(state, candidate)) state.candidates.push_back(std::move(candidate));
}

bool kimi_state_names_session(const WalkState& state, const fs::path& directory) {
  // A Kimi session directory counts only if its state.json, within state_bytes, parses to an
  // object whose "id" equals the session id and whose "cwd" matches the request.
  auto text = read_text_file_capped(directory / "state.json", state.limits.state_bytes);
  if (!text) return false;
  auto document = parse_untrusted_json(*text, kLineDepth);
  if (!document || !document->is_object()) return false;
  auto id = json_string(*document, "id");
  return id && *id == state.request.session_id && cwd_matches(json_member(*document, "cwd"), state.request.cwd);
}

void find_session_files(WalkState& state, std::string_view name, const fs::path& path, bool is_directory) {
  // Entry names that are not valid UTF-8 are skipped.
  if (!is_valid_utf8(name)) return;
  const std::string& id = state.request.session_id;
  switch (state.request.source.kind) {
    case NativeAgentKind::Claude:
      // Claude: a file named exactly "<id>.jsonl", at any depth the walk visits.
      if (name == id + ".jsonl") record(state, path);
      break;
    case NativeAgentKind::Codex:
      // Codex: the name must be "rollout-…-<id>.jsonl"; for id abc, "rollout-x-abc.jsonl" matches.
      if (name.size() > 7 && name.starts_with("rollout-") && name.ends_with("-" + id + ".jsonl")) record(state, path);
      break;
    case NativeAgentKind::Kimi:
      // Kimi: the directory itself carries the id, and the file recorded is its
      // agents/main/wire.jsonl, which is_safe_candidate must still find as a regular file.
      if (is_directory && name == id && kimi_state_names_session(state, path))
        record(state, path / "agents" / "main" / "wire.jsonl");
      break;
  }
}

struct DirCloser {
  // closedir also closes the descriptor that fdopendir took over.
  void operator()(DIR* d) const { ::closedir(d); }
};

// Every entry of the directory open on `fd` (taken), entering directories while depth remains.
bool walk_directory(WalkState& state, int fd, const fs::path& path, int depth_left) {
  // On success fdopendir owns fd. On failure it does not, so the descriptor is closed here.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return false;
  }
  while (true) {
    // errno is cleared before readdir so that a null return can be told apart: errno 0 means the
    // end of the directory, anything else a read error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) return errno == 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Every entry counts, matched or not. Passing the entry limit or the deadline leaves the walk
    // incomplete, and read_once then answers nothing.
    if (++state.seen > state.limits.walk_entries || std::chrono::steady_clock::now() > state.deadline) return false;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats the link itself, so the next check sees links and skips them.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) continue;
    const fs::path child = path / std::string(name);
    const bool is_directory = S_ISDIR(st.st_mode);
    find_session_files(state, name, child, is_directory);
    // depth_left is the number of further levels to enter: a start depth of 1 lists the start
    // directory and its subdirectories, while 3 goes three levels down.
    if (is_directory && depth_left > 0) {
      // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry is now a link or not a
      // directory.
      const int child_fd =
          ::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd < 0) return false;
      // A failure at any depth ends the whole walk as incomplete.
      if (!walk_directory(state, child_fd, child, depth_left - 1)) return false;
    }
  }
}

// The walk from the start directory under the canonical root; false when it did not see
// every entry.
bool walk_session_tree(WalkState& state, const fs::path& start, int depth) {
  struct stat st {};
  // The start must be a real directory and not a link; a missing start also returns false.
  if (::lstat(start.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return false;
  const int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  return walk_directory(state, fd, start, depth);
}

// ---- the agents' rules ----

using Lines = std::vector<Json>;

// Claude: the turn is made of the assistant messages stamped in (start, end], closed by exactly
// one turn_duration marker inside the window.
std::optional<Json> claude_usage(const Lines& lines, const NativeUsageRequest& request) {
  const auto start = request.window_start_ms, end = request.window_end_ms;
  bool marker_seen = false;
  struct Kept {
    Counts counts;
    bool inside;
  };
  // Keyed by message id because one message can appear on several lines; the repeats must carry
  // identical counts.
  std::map<std::string, Kept> messages;
  for (const auto& line : lines) {
    auto type = string_at(line, {"type"});
    const bool marker = type == "system" && string_at(line, {"subtype"}) == "turn_duration";
    const bool assistant = type == "assistant";
    if (!marker && !assistant) continue;
    // Every assistant or marker line in the log, even one outside the window, must name this
    // session and cwd and carry a parseable timestamp, or nothing is answered.
    if (string_at(line, {"sessionId"}) != std::string_view(request.session_id)) return std::nullopt;
    if (!cwd_matches(json_member(line, "cwd"), request.cwd)) return std::nullopt;
    const Json* stamp = json_member(line, "timestamp");
    auto t = stamp ? timestamp_millis(*stamp) : std::nullopt;
    if (!t) return std::nullopt;
    if (marker) {
      // Markers outside the window are skipped. A second marker inside it would mean two turns
      // ended, so the answer is nothing.
      if (*t <= start || *t > end) continue;
      if (marker_seen) return std::nullopt;
      if (!non_negative_integer(json_member(line, "durationMs"))) return std::nullopt;
      marker_seen = true;
      continue;
    }
    if (marker_seen && *t <= end) return std::nullopt;  // the turn had already ended
    auto id = string_at(line, {"message", "id"});
    if (!id) return std::nullopt;
    // Messages after the window are skipped, but only once their id has been checked.
    if (*t > end) continue;
    auto counts = read_usage_fields(path_member(line, {"message", "usage"}), "input_tokens", "output_tokens",
                                    "cache_read_input_tokens", "cache_creation_input_tokens");
    if (!counts) return std::nullopt;
    // inside is false at or before start. Such messages are still kept, so that a later repeat
    // must agree with them, but they are not summed.
    auto [it, inserted] = messages.try_emplace(std::string(*id), Kept{*counts, *t > start});
    if (!inserted && it->second.counts != *counts) return std::nullopt;
  }
  if (!marker_seen) return std::nullopt;
  Counts sums{};
  bool any = false;
  for (const auto& [id, kept] : messages) {
    if (!kept.inside) continue;
    any = true;
    if (!add_to(sums, kept.counts)) return std::nullopt;
  }
  // A marker with no message inside the window gives nothing.
  if (!any) return std::nullopt;
  return usage_object(sums);
}

// Codex: the first line must be this session's session_meta. Usage is how much the cumulative
// total_token_usage grew, from the last count at or before start to the last count in the window,
// all within one task_started/task_complete pair.
std::optional<Json> codex_usage(const Lines& lines, const NativeUsageRequest& request) {
  const auto start = request.window_start_ms, end = request.window_end_ms;
  if (lines.empty()) return std::nullopt;
  const Json& meta = lines.front();
  if (string_at(meta, {"type"}) != "session_meta") return std::nullopt;
  if (string_at(meta, {"payload", "id"}) != std::string_view(request.session_id)) return std::nullopt;
  if (!cwd_matches(path_member(meta, {"payload", "cwd"}), request.cwd)) return std::nullopt;
  const Json* meta_stamp = json_member(meta, "timestamp");
  auto meta_time = meta_stamp ? timestamp_millis(*meta_stamp) : std::nullopt;
  if (!meta_time || *meta_time > end) return std::nullopt;

  // Timestamps of the events handled, from the session_meta onward, may not go back.
  std::uint64_t previous = *meta_time;
  std::optional<std::string> turn;
  bool completed = false;
  std::optional<Counts> last_count, baseline, latest;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const Json& line = lines[i];
    auto type = string_at(line, {"type"});
    if (type == "session_meta") return std::nullopt;
    if (type != "event_msg") continue;
    const Json* event_type = path_member(line, {"payload", "type"});
    if (!event_type || !event_type->is_string()) return std::nullopt;
    const std::string& event = event_type->get_ref<const std::string&>();
    if (event != "task_started" && event != "task_complete" && event != "token_count") continue;
    const Json* stamp = json_member(line, "timestamp");
    auto t = stamp ? timestamp_millis(*stamp) : std::nullopt;
    if (!t) return std::nullopt;
    if (*t > end) continue;
    // A stamp equal to start is neither clearly before nor inside the window, so it is refused.
    if (*t == start || *t < previous) return std::nullopt;
    previous = *t;
    const bool inside = *t > start;
    if (event == "task_started") {
      if (!inside) continue;
      if (turn) return std::nullopt;
      auto id = string_at(line, {"payload", "turn_id"});
      if (!id) return std::nullopt;
      turn = std::string(*id);
    } else if (event == "task_complete") {
      if (!inside) continue;
      if (completed || !turn) return std::nullopt;
      if (string_at(line, {"payload", "turn_id"}) != std::string_view(*turn)) return std::nullopt;
      completed = true;
    } else {
      const Json* info = path_member(line, {"payload", "info"});
      // A token_count whose info is null carries nothing and is skipped; a missing info fails just
      // below.
      if (info && info->is_null()) continue;
      // A count inside the window must fall within an open turn that has not completed.
      if (inside && (!turn || completed)) return std::nullopt;
      auto totals = info ? read_usage_fields(json_member(*info, "total_token_usage"), "input_tokens", "output_tokens",
                                             "cached_input_tokens", "cache_write_input_tokens")
                         : std::nullopt;
      if (!totals) return std::nullopt;
      const std::uint64_t input = (*totals)[0], output = (*totals)[1], cached = (*totals)[2], write = (*totals)[3];
      // input includes cached and written tokens: input 100, cached 30 and write 20 give 50
      // uncached. cached + write above input is refused.
      if (cached > input || write > input - cached) return std::nullopt;
      const Counts counts{input - cached - write, output, cached, write};
      // Cumulative counts may not shrink in any slot from one token_count to the next.
      if (last_count)
        for (std::size_t k = 0; k < 4; ++k)
          if (counts[k] < (*last_count)[k]) return std::nullopt;
      last_count = counts;
      (inside ? latest : baseline) = counts;
    }
  }
  if (!completed || !latest) return std::nullopt;
  const Counts base = baseline.value_or(Counts{});
  Counts difference{};
  bool any = false;
  for (std::size_t k = 0; k < 4; ++k) {
    // Cannot wrap below zero, since counts only grow and the latest comes after the baseline: a
    // baseline {50,10,30,0} and a latest {80,25,30,5} give {30,15,0,5}.
    difference[k] = (*latest)[k] - base[k];
    any = any || difference[k] != 0;
  }
  if (!any) return std::nullopt;
  return usage_object(difference);
}

// Kimi: only main-agent lines of three types count, with an integer "time" in (start, end]. Usage
// is the sum of the turn-scoped usage records between the single turn.prompt and its turn.ended.
std::optional<Json> kimi_usage(const Lines& lines, const NativeUsageRequest& request) {
  const auto start = request.window_start_ms, end = request.window_end_ms;
  bool open = false, ended = false, seen = false;
  Counts sums{};
  for (const auto& line : lines) {
    // Lines from another agent, or without agentId, are skipped before their type is checked.
    if (string_at(line, {"agentId"}) != "main") continue;
    const Json* type_value = json_member(line, "type");
    if (!type_value || !type_value->is_string()) return std::nullopt;
    const std::string& type = type_value->get_ref<const std::string&>();
    if (type != "turn.prompt" && type != "usage.record" && type != "turn.ended") continue;
    auto t = non_negative_integer(json_member(line, "time"));
    if (!t) return std::nullopt;
    if (*t <= start || *t > end) continue;
    if (type == "turn.prompt") {
      // A second prompt in the window is refused, even after the first turn has ended.
      if (open) return std::nullopt;
      open = true;
    } else if (type == "turn.ended") {
      // A turn.ended with no prompt before it is ignored; after it, later records are not added.
      if (open) ended = true;
    } else if (open && !ended && string_at(line, {"usageScope"}) == "turn") {
      auto counts = read_usage_fields(json_member(line, "usage"), "inputOther", "output", "inputCacheRead",
                                      "inputCacheCreation");
      if (!counts || !add_to(sums, *counts)) return std::nullopt;
      seen = true;
    }
  }
  if (!ended || !seen) return std::nullopt;
  return usage_object(sums);
}

// One full attempt: check the request, resolve the root, walk, require a single candidate, read it
// whole and split it into lines.
std::optional<Json> read_once(const NativeUsageRequest& request, const NativeUsageLimits& limits) {
  if (!valid_session_id(request.session_id) || request.window_end_ms < request.window_start_ms) return std::nullopt;
  auto root = canonical_path(request.source.directory);
  if (!root) return std::nullopt;

  WalkState state{request, limits, *root, std::chrono::steady_clock::now() + limits.walk_time, 0, {}};
  const bool claude = request.source.kind == NativeAgentKind::Claude;
  const fs::path start = fs::path(*root) / (claude ? "projects" : "sessions");
  // The Codex walk enters three levels of subdirectories below "sessions"; the others enter one.
  const int depth = request.source.kind == NativeAgentKind::Codex ? 3 : 1;
  if (!walk_session_tree(state, start, depth)) return std::nullopt;
  // Both zero matches and several matches give nothing.
  if (state.candidates.size() != 1) return std::nullopt;

  auto text = read_text_file_capped(state.candidates.front(), limits.log_bytes);
  // The log must end with a newline, so a last line that is still being written is never parsed
  // half-done; the next attempt can see it finished.
  if (!text || text->empty() || text->back() != '\n') return std::nullopt;
  Lines lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // Because the text ends in '\n', every remaining line has one, so find never gives npos here.
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped; any other line that fails to parse rejects the whole log.
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
    auto value = parse_untrusted_json(line, kLineDepth);
    if (!value) return std::nullopt;
    lines.push_back(std::move(*value));
  }
  switch (request.source.kind) {
    case NativeAgentKind::Claude: return claude_usage(lines, request);
    case NativeAgentKind::Codex: return codex_usage(lines, request);
    case NativeAgentKind::Kimi: return kimi_usage(lines, request);
  }
  // Reached only for a kind value outside the enum.
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> timestamp_millis(const Json& value) {
  // A timestamp that is not a string gives nothing; a string is parsed as RFC 3339 into Unix
  // milliseconds.
  if (!value.is_string()) return std::nullopt;
  return rfc3339_to_unix_ms(value.get_ref<const std::string&>());
}

bool cwd_matches(const Json* recorded, const fs::path& requested) {
  if (!recorded || !recorded->is_string()) return false;
  const std::string& text = recorded->get_ref<const std::string&>();
  // A lexical comparison is tried first. Only if it fails and the recorded path is absolute are
  // both sides resolved with realpath, so links and ".." can still match, while a missing
  // directory cannot match this way.
  if (same_components(text, requested.native())) return true;
  if (text.empty() || text.front() != '/') return false;
  auto a = canonical_path(text);
  auto b = canonical_path(requested);
  return a && b && *a == *b;
}

Result<std::string> read_text_file_capped(const fs::path& path, std::size_t limit) {
  struct stat st {};
  // lstat first, so a final symbolic link is refused before anything is opened.
  if (::lstat(path.c_str(), &st) != 0) return Err("not found");
  if (!S_ISREG(st.st_mode)) return Err("not a regular file");
  // O_NONBLOCK keeps open from waiting on a FIFO put in place since the lstat, and the fstat below
  // checks again that the opened object is a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Err("cannot open");
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Err("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) return Err("too large");
  // Reading up to limit + 1 bytes shows a file that grew after the fstat as too large.
  auto text = read_small_file_capped(fd.get(), limit + 1);
  if (!text) return Err(std::move(text).error());
  if (text->size() > limit) return Err("too large");
  if (!is_valid_utf8(*text)) return Err("not UTF-8");
  return std::move(*text);
}

std::optional<Json> read_native_session_usage(const NativeUsageRequest& request, NativeUsagePermit permit,
                                              const NativeUsageLimits& limits) {
  const NativeUsagePermit held = std::move(permit);  // given back on every way out
  // Runs read_once up to limits.attempts times and pauses through wait_pause only between
  // attempts; a count of 0 or less returns nothing at once.
  for (int attempt = 0; attempt < limits.attempts; ++attempt) {
    if (auto usage = read_once(request, limits)) return usage;
    if (attempt + 1 < limits.attempts) limits.wait_pause(limits.pause);
  }
  return std::nullopt;
}

}  // namespace dorv::edge::acp
