// Reading an open file to its end in 64 KiB chunks, retrying interrupted reads.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "dorv/common/result.hpp"

namespace dorv {

// Hands every chunk of `fd` to `each` until end of file. A failed read answers
// "read {path}: {reason}". The descriptor stays open: the caller owns it.
Status read_chunks(int fd, const std::filesystem::path& path, const std::function<void(std::string_view)>& each);

}  // namespace dorv
