// Where brand downloads land and how their bytes get there: the file-name cleaner, the
// free-name search of the download folder, and the three body sinks of download, save and
// fetch. Bodies are streamed, never held whole, except by fetch (bounded).
//
// - Download: the file under a free name is created only once the final status is known
//   (a refused or failed request leaves nothing), and removed again if the body fails.
// - Save: the body goes to an unnamed temporary file in the chosen folder and is copied over
//   the chosen path only when complete, so a failed fetch leaves that path as it was.
// - Fetch: Content-Length first, then the running total, against the memory cap.
//
// The functions block (network and disk): run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "dorv/common/json_read.hpp"
#include "dorv/common/result.hpp"

namespace dorv::app {

// The last path component of a suggested name, with characters that are unsafe or invisible
// in file names replaced by "_", trailing dots and spaces removed, "download" for nothing
// left, and reserved device names ("CON", "com1", …) given a "_" after their stem.
std::string sanitize_download_name(std::string_view suggested);

// The n-th candidate for `name` in `folder`: the name itself, then "stem (n).ext".
std::filesystem::path free_name_candidate(const std::filesystem::path& folder, const std::string& name, int n);

// Creates the first free candidate with an atomic create-new open (mode 0666 before the
// umask) and answers its open descriptor and path. Errors: "create {}: {}",
// "no free name for "{}" in {} after 1000 candidates".
struct CreatedFile {
  int fd = -1;
  std::filesystem::path path;
};
Result<CreatedFile> create_free_name(const std::filesystem::path& folder, const std::string& name);

// GET `url` into a free name in `folder`; the written path, or the request's text unchanged,
// or "brand_download_url: {}" around a file error.
Result<std::filesystem::path> download_to_free_name(const std::filesystem::path& folder, const std::string& name,
                                                    std::string_view url, const json_read::SecretMap& headers,
                                                    std::chrono::milliseconds time_limit);

// GET `url` and replace the contents of `path` with the body once it is complete (create or
// truncate, mode 0666 before the umask). File errors: "brand_save_url: write {}: {}".
Status save_to_path(const std::filesystem::path& path, std::string_view url, const json_read::SecretMap& headers,
                    std::chrono::milliseconds time_limit);

// GET `url` into memory, at most `cap` bytes ("brand_net: read body: body exceeds the
// {cap}-byte limit").
Result<std::string> fetch_bounded(std::string_view url, const json_read::SecretMap& headers,
                                  std::chrono::milliseconds time_limit, std::uint64_t cap);

}  // namespace dorv::app
