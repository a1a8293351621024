// Reading at most a given number of bytes of an open file, so a file that has grown past its
// limit costs no more than the limit to find out. Callers pass their maximum plus one and
// treat a longer result as over the limit.
#pragma once

#include <cstddef>
#include <string>

#include "dorv/common/result.hpp"

namespace dorv::edge {

// Up to `limit` bytes from `fd` (to its end when shorter), retrying interrupted reads. The
// error is the system's description of a failed read. The descriptor stays open.
Result<std::string> read_at_most(int fd, std::size_t limit);
// The same read under the name the coding-agent runtime gives it.
inline Result<std::string> read_small_file_capped(int fd, std::size_t limit) { return read_at_most(fd, limit); }

}  // namespace dorv::edge
