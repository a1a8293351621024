// The registry of files the front end may read or upload through the brand bridge: the
// paths the user picked or dropped and the recordings the upload queue released. Paths are
// kept in canonical form (absolute, no "." or "..", symbolic links resolved) and only grow
// for the life of the process. The shell keeps the one registry as managed state; every
// method is safe from any thread.
//
// The gate admits a path when its canonical form is registered, so a registered file is
// reachable through any link or spelling that resolves to it, and a registered path later
// replaced by a link to elsewhere is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::app {

class PickedPaths {
 public:
  // Adds a canonical path; false when it was there already.
  bool add(const std::filesystem::path& canonical);
  // Whether this canonical path was registered.
  bool contains(const std::filesystem::path& canonical) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

// A registered file as the front end sees it (both texts with non-UTF-8 bytes as U+FFFD).
struct PickedFile {
  std::string path;  // the canonical path
  std::string name;  // its file name, or the whole path when it has none
};

// Canonicalises `path` and registers it. Error: "register {}: canonicalize: {}".
Result<PickedFile> pick_registry_register(PickedPaths& registry, const std::filesystem::path& path);

// The canonical path of `path` when it is registered. Errors (for every caller, also the
// read command): "brand_upload: canonicalize {}: {}", "brand_upload: path not picked via
// brand_pick_files: {}", naming the path as the caller wrote it.
Result<std::filesystem::path> picked_path_gate(const PickedPaths& registry, std::string_view path);

// [{"path","name"}, …] in list order.
Json picked_files_json(const std::vector<PickedFile>& files);
// The compact JSON text of `picked_files_json`.
std::string write_picked_files(const std::vector<PickedFile>& files);

// A picked file opened when the gate admitted it: whatever happens to its path afterwards
// (replaced by a link, renamed), the bytes read are the admitted file's.
struct OpenedPickedFile {
  std::filesystem::path canonical;
  UniqueFd fd;
  std::uint64_t size = 0;  // by fstat at opening
  // Which file it is, whatever path named it (by fstat at opening).
  dev_t device = 0;
  ino_t inode = 0;
};
// Why `open_picked_file` failed: the gate's own text (complete, as `picked_path_gate`
// words it), or the OS's description of an open or fstat failure (the caller words it).
struct PickedOpenError {
  enum class Kind {
    Refused,     // `text` is the gate's complete text
    Open,        // `text` is the OS's description of the failed open
    Stat,        // `text` is the OS's description of the failed fstat
    NotRegular,  // `text` is "not a regular file"
  };
  Kind kind = Kind::Refused;
  std::string text;
  std::filesystem::path canonical;  // empty for Refused
};
// The gate, then the canonical path opened without following a final link (non-blocking,
// close-on-exec), and the descriptor's own path compared with the canonical one: a path
// swapped for a link, or a directory on the way swapped, between the gate and the open is
// refused with the not-picked text, as the gate refuses a registered path now a link.
// Anything but a regular file is refused as "not a regular file".
std::expected<OpenedPickedFile, PickedOpenError> open_picked_file(const PickedPaths& registry, std::string_view path);
// The same after the gate: `canonical` is what `picked_path_gate` admitted for `path`.
std::expected<OpenedPickedFile, PickedOpenError> open_admitted_file(const std::filesystem::path& canonical,
                                                                    std::string_view path);
// A file admitted earlier, opened again: as `open_admitted_file`, and it must still be the
// file (`device`, `inode`) that was opened then; another file in its place (renamed over it,
// or a link put there) is refused with the not-picked text. For callers that keep a file's
// identity rather than its descriptor while they wait.
std::expected<OpenedPickedFile, PickedOpenError> reopen_admitted_file(const std::filesystem::path& canonical,
                                                                      std::string_view path, dev_t device,
                                                                      ino_t inode);

// Reads from an open regular file (from its current offset), at most `max_bytes + 1` bytes,
// so a caller tells "over its cap" from "at the cap" without holding more. The file was
// opened non-blocking and checked to be regular, so a FIFO or a device never gets here.
// Errors are the OS's description alone; callers put it in their own text.
Result<std::string> read_descriptor_bounded(int fd, std::uint64_t size_hint, std::uint64_t max_bytes);

// The most `brand_read_picked_file` answers: 100 MiB.
inline constexpr std::uint64_t kPickedReadCap = 104'857'600;



}  // namespace dorv::app
