/*
 * Implements the detector debug log's switch, path, line format and append. detector_debug_log
 * uses them in that order: it checks the switch, builds the path, creates the directory, then
 * appends one formatted line. Each call opens and closes the file again.
 */
#include "detector/debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "dorv/common/utf8.hpp"
#include "dorv/config/context.hpp"

namespace dorv::app {

bool detector_debug_enabled() {
  const char* value = std::getenv(kDetectorDebugVariable);
  if (!value) return false;
  std::string_view text(value);
  // Only exact matches count, so "TRUE", "yes" or "1 " leave the log off.
  return text == "true" || text == "on" || text == "1";
}

std::optional<std::filesystem::path> detector_debug_log_path() {
  const char* home = std::getenv("HOME");
  if (!home || !is_valid_utf8(home)) return std::nullopt;
  // For example, HOME=/home/u gives /home/u/.local/share/<identifier>/detector-debug.log.
  return std::filesystem::path(home) / ".local/share" / config::kIdentifier / "detector-debug.log";
}

std::string detector_debug_line(std::chrono::system_clock::time_point when, std::string_view message) {
  const auto since_epoch = when.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  // Floor keeps the milliseconds in 0..999, even for times before the epoch. For example, 12.345 s
  // past a second boundary gives seconds 12 and millis 345.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  std::time_t time = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&time, &local);
  return fmt::format("{:02}:{:02}:{:02}.{:03} {}\n", local.tm_hour, local.tm_min, local.tm_sec, millis, message);
}

void detector_debug_log(std::string_view message) {
  if (!detector_debug_enabled()) return;
  auto path = detector_debug_log_path();
  if (!path) return;
  std::error_code ignored;
  // A directory that cannot be created is ignored here; the open below then fails and the line is
  // lost.
  std::filesystem::create_directories(path->parent_path(), ignored);
  // The 0666 mode applies only when the file is created, and the process umask narrows it.
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write: O_APPEND places the whole line at the end at once, whoever else appends.
  const std::string line = detector_debug_line(std::chrono::system_clock::now(), message);
  std::size_t written = 0;
  // A short write continues from where it stopped and EINTR is retried. Any other error, or a
  // write of zero bytes, drops the rest of the line.
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace dorv::app
