// For tests: the bytes of a binary answer (read from its file when it has one), so a test can
// compare them like any other answer.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "dorv/shell/ipc.hpp"

namespace dorv::shell::testing {

inline std::vector<std::uint8_t> bytes_of(BinaryAnswer answer) {
  if (answer.fd < 0) return std::move(answer.bytes);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  while (bytes.size() < answer.size) {
    ssize_t n = ::read(answer.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// The bytes as a JSON array of numbers.
inline Json binary_as_json(BinaryAnswer answer) {
  Json array = Json::array();
  for (auto byte : bytes_of(std::move(answer))) array.push_back(byte);
  return array;
}

}  // namespace dorv::shell::testing
