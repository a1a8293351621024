// The cookbook store on disk: one private folder per identity and execution under
// "cookbooks" in the application's data folder, the admission lock, and compact JSON files
// written atomically.
//
// Every failure here is a bare reply code: "storage_unavailable" for folders and writes,
// "admission_busy" for a lock held elsewhere. All of it blocks: call it on the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/journal_lock.hpp"
#include "dorv/edge/ws/cookbook/request.hpp"

namespace dorv::edge::ws::cookbook {

inline constexpr std::string_view kStoreFolder = "cookbooks";
inline constexpr std::string_view kAdmissionLockFile = "admission.lock";
inline constexpr std::string_view kReceiptFile = "receipt.json";
inline constexpr std::string_view kCancelFile = "cancel";
inline constexpr std::string_view kCancelMarker = "cancel";

// The store root: data folder / "cookbooks".
std::filesystem::path store_root(const std::filesystem::path& data_dir);

// The identity folder's name: SHA-256 of the compact JSON of `expected` (keys api_url,
// user_id, tenant_id, device_id), as 64 lower-case hex digits.
std::string identity_folder_name(const Identity& expected);

// Creates `path` and its missing parents with mode 0700; then `path` itself, not followed if
// it is a symbolic link, must be a folder, and gets mode 0700.
Status ensure_private_dir(const std::filesystem::path& path);

// Takes root/admission.lock (waiting as `journal_lock_acquire` does).
Result<JournalLock> cookbook_admission_lock(const std::filesystem::path& root,
                                            JournalLockTiming timing = {});

// Serializes `value` compactly and writes it with `write_file_atomically`.
Status write_json_file(const std::filesystem::path& path, const Json& value);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace dorv::edge::ws::cookbook
