// Whole-file replacement that survives crashes: a reader, or the file after a power cut or a
// kill, sees either the old content or the new one, never a mix.
//
// How: the bytes go to a sibling temporary file (the target's last extension replaced by
// "tmp"; a stale one from a crashed write is removed first), created exclusively with mode
// 0600, flushed to the device, renamed over the target, and then the folder is flushed so the
// rename itself is durable. Each write therefore costs two fsyncs.
//
// What it does not do:
// - It takes no lock. Two writers of the same target can collide on the temporary file; the
//   exclusive create makes the later one fail instead of interleaving. Callers that can race
//   guard the target with a lock file (see journal_lock.hpp).
// - A failure before the rename leaves the old target intact and removes the temporary file
//   it created (a kill can still leave one behind; the next write of the target removes it).
//   A failure while flushing the folder comes after the new content is already in place.
// - A nearly full disk: the file a write replaces is freed after the write returns (see
//   replaced_file_release.hpp), so writes back to back may find the room of earlier copies
//   still held. A write that runs out of room (ENOSPC, or EDQUOT for a quota) frees every
//   replaced file still waiting, on its own thread, and is tried once more; writes therefore
//   succeed while the disk has room for the target's new content beside its current one.
// - A created or replaced target has mode 0600 and the writer's ownership.
//
// Blocking: returns once data and folder are flushed; call it from the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "dorv/common/result.hpp"

namespace dorv::edge {

// Replaces `target` with `bytes`. Errors, byte for byte:
//   "remove {tmp}: {cause}"           the stale temporary file could not be removed
//   "write {target}: {cause}"         create, mode, write, flush or rename failed; also a target
//                                     whose own name ends in ".tmp" (it would be its own
//                                     temporary file) is refused this way
//   "atomic write requires a parent directory"   the target names no file in a folder
//   "sync directory {folder}: {cause}"           the folder could not be flushed
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The step that flushes a file, or a folder, to the storage device: given an open descriptor,
// 0 or the errno of the failure. A write calls it for the temporary file before the rename and
// for the folder after it.
using SyncStep = std::function<int(int fd)>;

// The writer's own sync step: fsync, repeated when interrupted.
int sync_to_device(int fd);

// The same with the content given in pieces, written in order with gathered writes: a large
// document made of kept parts is never joined into one buffer first. `sync` replaces the
// writer's flush, for a test that watches the order of the steps or makes one fail.
Status write_file_atomically(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                             const SyncStep& sync = sync_to_device);

// The texts of a caller that names the failing step itself: each holds one "{}" for the
// cause. `write` covers removing a stale temporary file, creating and writing it; `sync` the
// file's flush; `commit` the rename and the folder's flush.
struct AtomicWriteSteps {
  std::string_view write;
  std::string_view sync;
  std::string_view commit;
};

// The same replacement, failing with the caller's text of the failing step.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const AtomicWriteSteps& steps);

// The temporary sibling used for `target`: its last extension replaced by "tmp"
// ("a/b.json" -> "a/b.tmp", "a/b" -> "a/b.tmp").
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target);

}  // namespace dorv::edge
