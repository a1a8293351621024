/*
 * Builds, reads and marks the receipts of executions. `receipt_create` makes the first "preparing"
 * record and stamps it with `start_fingerprint`, a hash of a canonical serialization of the start
 * fields, so the key order in the request cannot change it. `receipt_read` opens receipt.json once
 * without following links, checks that it is a regular file within the size cap, reads and parses
 * it, and passes the value through `apply_staleness`, which changes only the returned copy.
 * `receipt_write_failed` replaces state, error and updated_at and rewrites the whole file through
 * `write_json_file`.
 */
#include "dorv/edge/ws/cookbook/receipt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "dorv/edge/ws/cookbook/codes.hpp"
#include "dorv/edge/ws/cookbook/store.hpp"

namespace dorv::edge::ws::cookbook {
namespace {

namespace stdfs = std::filesystem;

// Wraps a reply code as the error side of a Result, so callers can return it directly.
std::unexpected<std::string> fail(std::string_view code) { return Err(std::string(code)); }

// Compact JSON with every object's keys in byte order, at every depth.
void write_canonical(const Json& value, std::string& out) {
  // Object members are emitted sorted by key, while arrays keep their element order because that
  // order carries meaning; for example {"b":1,"a":{"d":2,"c":3}} becomes
  // {"a":{"c":3,"d":2},"b":1}.
  if (value.is_object()) {
    std::vector<Json::const_iterator> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.key() < b.key(); });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      // The key goes through `to_compact` so it is quoted and escaped exactly like a string value.
      out += to_compact(Json(members[i].key()));
      out += ':';
      write_canonical(members[i].value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      write_canonical(value[i], out);
    }
    out += ']';
  } else {
    out += to_compact(value);
  }
}

// The age of a receipt in seconds by its "updated_at".
std::uint64_t age_of(const Json& receipt, std::uint64_t now) {
  const Json* updated = json_member(receipt, "updated_at");
  // A missing, non-integer or negative "updated_at" gives `now` itself, the largest possible age,
  // so such a receipt counts as stale once `now` exceeds 90. A timestamp at or after `now` gives 0
  // instead of wrapping the unsigned subtraction; for example updated_at 1000 with now 1100 gives
  // 100.
  if (!updated || !updated->is_number_integer()) return now;
  if (!updated->is_number_unsigned() && updated->get<std::int64_t>() < 0) return now;
  auto at = updated->get<std::uint64_t>();
  return at >= now ? 0 : now - at;
}

}  // namespace

std::uint64_t system_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch yields 0 instead of a huge value from casting a negative count to
  // unsigned.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string start_fingerprint(const Start& start) {
  Json fields = Json::object();
  fields["name"] = start.name;
  fields["version"] = start.version;
  fields["archive_sha256"] = start.archive_sha256;
  fields["action"] = start.action;
  fields["answers"] = start.answers;
  // An absent digest is hashed as null. Because `read_start` treats "digest": null as absent, both
  // spellings of a request give the same fingerprint.
  fields["digest"] = start.digest ? Json(*start.digest) : Json(nullptr);
  std::string text;
  write_canonical(fields, text);
  return sha256_hex(text);
}

Json receipt_create(const Request& request, std::uint64_t now) {
  Json receipt = Json::object();
  receipt["protocol"] = 1;
  receipt["execution_id"] = request.execution_id;
  receipt["state"] = "preparing";
  // A request without a start gets an empty fingerprint; `start_execution` only calls this when a
  // start is present.
  receipt["fingerprint"] = request.start ? start_fingerprint(*request.start) : std::string();
  receipt["updated_at"] = now;
  receipt["steps"] = Json::array();
  return receipt;
}

Json apply_staleness(Json receipt, std::uint64_t now) {
  const Json* state = json_member(receipt, "state");
  // Only in-progress states can go stale. "failed", "uncertain", and any receipt whose state is
  // missing or not a string pass through unchanged.
  if (!state || !state->is_string() || (*state != "running" && *state != "preparing")) {
    return receipt;
  }
  // The comparison is strictly greater: an age of 90 still counts as live, and 91 turns the
  // receipt "uncertain". Because `receipt` was taken by value, the file on disk is untouched.
  if (age_of(receipt, now) > kStaleAfterSeconds) {
    receipt["state"] = "uncertain";
    receipt["error"] = kProcessInterrupted;
  }
  return receipt;
}

Result<Json> receipt_read(const stdfs::path& execution_dir, std::uint64_t now) {
  const auto path = execution_dir / kReceiptFile;
  // One descriptor for every check and the read: nothing can be swapped in between. A FIFO
  // must not block the open; O_NONBLOCK changes nothing for a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // O_NOFOLLOW makes a symbolic link fail here. `lstat` then finds something at the path, so the
  // answer is receipt_unavailable; an empty path gives unknown_execution.
  if (fd < 0) {
    // Whether something is there decides between the two codes.
    struct stat info {};
    return fail(::lstat(path.c_str(), &info) == 0 ? kReceiptUnavailable : kUnknownExecution);
  }
  // Closes the descriptor on every return path below, including the early failures.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(kUnknownExecution);
  // A FIFO, directory or device is refused here, before any read, and so is a size already over
  // the cap.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kReceiptMaxBytes) {
    return fail(kReceiptUnavailable);
  }
  // Reads until the end or one byte past the limit, so a file that grew after fstat is
  // still caught.
  std::string text;
  // `st_size` is only a capacity hint; the loop below enforces the real limit.
  text.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried instead of being treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kReceiptUnavailable);
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // The check runs after each 64 KiB chunk, so at most one chunk beyond the cap is buffered
    // before the read is refused.
    if (text.size() > kReceiptMaxBytes) return fail(kReceiptUnavailable);
  }
  auto value = parse_json(text);
  if (!value) return fail(kReceiptUnavailable);
  return apply_staleness(std::move(*value), now);
}

Result<Json> receipt_write_failed(const stdfs::path& execution_dir, Json receipt,
                                  std::string_view code, std::uint64_t now) {
  receipt["state"] = "failed";
  receipt["error"] = code;
  receipt["updated_at"] = now;
  // If the write fails, its storage_unavailable code propagates and no receipt is returned, so the
  // caller sees a bare code.
  DORV_TRY(write_json_file(execution_dir / kReceiptFile, receipt));
  return receipt;
}

}  // namespace dorv::edge::ws::cookbook
