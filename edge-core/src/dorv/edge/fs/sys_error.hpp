// How a system error number reads inside our messages: the platform's own text
// ("No such file or directory"), the same wording every module of the edge library uses.
#pragma once

#include <string>
#include <system_error>

namespace dorv::edge {

inline std::string sys_error_text(int error_number) {
  return std::system_category().message(error_number);
}

}  // namespace dorv::edge
