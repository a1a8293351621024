// The files of a front-end folder, as the embedded table keys them: every regular file below
// the folder under "/" + its path relative to the folder ("/" as separator), sorted by key.
//
// Links are followed only while they stay inside the folder; a link that leaves it, a link
// loop, anything that is neither file nor folder, an unreadable folder, an empty folder and a
// folder without "index.html" are refused with a message that names the culprit.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv::embed {

struct SourceFile {
  std::string key;              // "/assets/app.js"
  std::filesystem::path path;   // where its bytes are read from
};

Result<std::vector<SourceFile>> collect_front_end(const std::filesystem::path& folder);

// The whole content of a file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace dorv::embed
